/*
 * Keeps one download job: its files, its latest progress and the notices waiting for the host.
 * Files can be added only while the job is idle. Later reports are stored here first and then
 * announced through RaiseEvent, which passes on just a code and the job handle. For sizes,
 * finished files, messages and the final result, the host then calls the matching Read method,
 * which hands the data over and removes it. The size notice and the result have one slot each;
 * finished files and messages queue up, oldest first.
 */
#include "downloadlib/CJob.h"

#include "platform/TextConversion.h"

#include <cstring>

namespace {

constexpr const char* kServiceName = "quillmark";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string Trimmed(const char* text)
{
    std::string value(text);
    std::string::size_type first = 0;
    while (first < value.size() && IsBlank(value[first]))
        ++first;
    std::string::size_type last = value.size();
    while (last > first && IsBlank(value[last - 1]))
        --last;
    return value.substr(first, last - first);
}

// Letter case is ignored in ASCII only: the bytes of other characters are compared as they are.
std::string LowerCased(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Copies text into a fixed field of `size` bytes, cut at a character boundary, always terminated.
void CopyBounded(char* field, size_t size, std::string_view text)
{
    // One byte is kept for the terminator, so size must be at least 1.
    std::string_view cut = qm::platform::CutAtUtf8Boundary(text, size - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

} // namespace

CJob::CJob(DownloadLibJob handle, int32_t number, qm::platform::WindowHandle window, DownloadLibCallback callback,
           int32_t user)
    : m_window(window), m_callback(callback), m_user(user), m_number(number), m_handle(handle)
{
    CopyBounded(m_serviceName, sizeof m_serviceName, kServiceName);
}

CJob::~CJob() = default;

int CJob::AddFile(const char* url, const char* folder)
{
    if (m_state != kJobIdle)
        return DLR_FAILED;
    if (!url || !*url)
        return DLR_NO_URL;
    // Refusing an empty folder here also keeps the back() call below valid.
    if (!folder || !*folder)
        return DLR_BAD_PATH;
    if (std::strlen(folder) > kMaxFolderBytes)
        return DLR_BAD_PATH;
    if (std::strlen(url) > kMaxUrlBytes)
        return DLR_NO_URL;

    std::string cleanUrl = Trimmed(url);
    if (cleanUrl.empty())
        return DLR_NO_URL;
    std::string::size_type slash = cleanUrl.rfind('/');
    std::string fileName = slash == std::string::npos ? std::string() : cleanUrl.substr(slash + 1);
    if (fileName.size() > kMaxFileNameBytes)
        return DLR_NO_URL;

    std::string cleanFolder(folder);
    for (char& c : cleanFolder) {
        if (c == '\\')
            c = '/';
    }
    if (cleanFolder.back() != '/')
        cleanFolder += '/';
    CopyBounded(m_downloadFolder, sizeof m_downloadFolder, cleanFolder);

    // The key ignores letter case, so one job can't hold two files with the same target. Folder
    // "C:\Dl" with name "A.zip" gives "c:/dl/a.zip"; another url ending in "a.zip" for that folder
    // is refused.
    std::string key = LowerCased(cleanFolder + fileName);
    if (m_fileMap.count(key))
        return DLR_FAILED;

    auto record = std::make_unique<JobFileRecord>();
    record->index = static_cast<int32_t>(m_files.size());
    record->url = std::move(cleanUrl);
    record->folder = std::move(cleanFolder);
    record->fileName = std::move(fileName);
    std::memcpy(record->serviceName, m_serviceName, sizeof m_serviceName);
    // The map only borrows the record that m_files owns, so the pointer is taken before the move.
    // The record keeps its address when the list grows.
    m_fileMap.emplace(std::move(key), record.get());
    m_files.push_back(std::move(record));
    return DLR_OK;
}

// Window and callback both get the event when both are set. The callback runs at once on the
// calling thread and may read straight away, so store the data before calling this.
void CJob::RaiseEvent(int32_t code)
{
    void* object = reinterpret_cast<void*>(m_handle);
    if (m_window != 0)
        qm::platform::PostWindowMessage(m_window, WM_DOWNLOADLIB_EVENT, static_cast<uintptr_t>(code),
                                        reinterpret_cast<intptr_t>(object));
    if (m_callback)
        m_callback(code, object, m_user);
}

void CJob::OnSizeNotice(int32_t fileCount, int64_t totalBytes)
{
    // Sizes are announced only until the first bytes are counted. A newer notice replaces an
    // unread one.
    if (m_state != kJobRunning || m_progress.doneBytes != 0)
        return;
    m_sizeNotice = std::make_unique<DownloadLibSizeNotice>();
    m_sizeNotice->fileCount = fileCount;
    m_sizeNotice->totalBytes = totalBytes;
    RaiseEvent(DLE_JOB_SIZE);
}

void CJob::NotifyProgress()
{
    // Mirrors the test in OnSizeNotice: once doneBytes is no longer 0, size notices stop and
    // progress events begin.
    if (m_state == kJobRunning && m_progress.doneBytes != 0)
        RaiseEvent(DLE_JOB_PROGRESS);
}

void CJob::SetProgress(const DownloadLibJobProgress& progress)
{
    m_progress = progress;
    // Forces a terminator, in case the name fills its whole field.
    m_progress.fileName[sizeof m_progress.fileName - 1] = '\0';
}

const JobFileRecord* CJob::FileAtPath(const std::string& path) const
{
    // The map ignores letter case; the path must match exactly.
    auto found = m_fileMap.find(LowerCased(path));
    if (found == m_fileMap.end())
        return nullptr;
    const JobFileRecord& file = *found->second;
    bool exact = path.size() == file.folder.size() + file.fileName.size() &&
                 path.compare(0, file.folder.size(), file.folder) == 0 &&
                 path.compare(file.folder.size(), std::string::npos, file.fileName) == 0;
    return exact ? &file : nullptr;
}

void CJob::OnFileDone(const char* path, const char* url, const char* secondPath)
{
    if (!path)
        return;
    // Unlike FileAtPath, a path that differs only in ASCII letter case is accepted here.
    auto found = m_fileMap.find(LowerCased(path));
    // State 2 marks a file already reported, so a repeated report raises no second event.
    if (found == m_fileMap.end() || found->second->doneState == 2)
        return;
    JobFileRecord& file = *found->second;
    file.doneState = 2;

    DownloadLibFileDone record{};
    // Taken from the last progress report, whereas Complete counts m_files.
    record.fileCount = m_progress.fileCount;
    record.sequence = ++m_fileDoneCount;
    std::string text = std::string(url ? url : "") + ",";
    // Without a second path the text names the file's own target: a null url and file
    // "C:/dl/a.zip" give ",C:/dl/a.zip".
    text += secondPath && *secondPath ? std::string(secondPath) : file.folder + file.fileName;
    CopyBounded(record.text, sizeof record.text, text);
    m_fileDoneQueue.push_back(record);
    RaiseEvent(DLE_FILE_DONE);
}

void CJob::QueueMessage(int32_t code, const char* text)
{
    QueuedMessage message{code, nullptr};
    if (text && *text)
        message.text = std::make_unique<std::string>(text);
    m_messageQueue.push_back(std::move(message));
    RaiseEvent(DLE_JOB_MESSAGE);
}

void CJob::Complete(int32_t filesDone)
{
    // Must come before the state change, because NotifyProgress stays silent unless the job is
    // running.
    NotifyProgress();
    m_state = kJobFinished;
    m_jobResult = std::make_unique<DownloadLibJobResult>();
    m_jobResult->fileCount = static_cast<int32_t>(m_files.size());
    m_jobResult->filesDone = filesDone;
    m_jobResult->reserved = 0;
    RaiseEvent(DLE_JOB_DONE);
}

void CJob::ReadSizeNotice(DownloadLibSizeNotice& out)
{
    // With nothing stored, the caller's record is left untouched.
    if (m_sizeNotice) {
        out = *m_sizeNotice;
        m_sizeNotice.reset();
    }
}

void CJob::ReadFileDone(DownloadLibFileDone& out)
{
    if (m_fileDoneQueue.empty())
        return;
    const DownloadLibFileDone& oldest = m_fileDoneQueue.front();
    out.fileCount = oldest.fileCount;
    out.sequence = oldest.sequence;
    std::memcpy(out.text, oldest.text, sizeof out.text);
    m_fileDoneQueue.pop_front();
}

void CJob::ReadJobResult(DownloadLibJobResult& out)
{
    if (m_jobResult) {
        out = *m_jobResult;
        m_jobResult.reset();
    }
}

int32_t CJob::MessageLength() const
{
    if (m_messageQueue.empty() || !m_messageQueue.front().text)
        return 0;
    // Counts the terminator: "abc" gives 4, while a message without text gives 0.
    return static_cast<int32_t>(m_messageQueue.front().text->size() + 1);
}

// Reads the same oldest entry that MessageLength measured, so call that first and take no other
// message in between.
void CJob::ReadMessage(DownloadLibJobMessage& out)
{
    if (m_messageQueue.empty()) {
        out.code = DLM_NONE;
        return;
    }
    QueuedMessage& oldest = m_messageQueue.front();
    out.code = oldest.code;
    // Unbounded by contract: the caller sized its buffer with MessageLength.
    if (out.text && oldest.text)
        std::memcpy(out.text, oldest.text->c_str(), oldest.text->size() + 1);
    // The entry is dropped even when out.text is null, and its text goes with it.
    m_messageQueue.pop_front();
}
