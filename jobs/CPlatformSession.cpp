#include "jobs/CPlatformSession.h"

#include "core/cpCMutex.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "downloadlib/CJob.h"
#include "downloadlib/FileSystemUtil.h"
#include "downloadlib/ServiceLog.h"
#include "downloadlib/TessloadLib.h"
#include "jobs/FailureCause.h"
#include "jobs/HttpRedirect.h"
#include "jobs/PlatformReportRecord.h"
#include "net/kmIHttpClientExLayer.h"
#include "net/nwHttpAttempt.h"
#include "net/nwHttpResponseRules.h"
#include "net/utText.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The connection's strategy while it opens, and the receive-only one with a budget of its own that
// limits the session's rate.
constexpr int32_t kOpenStrategy = 5;
constexpr int32_t kReceiveOnlyStrategy = 6;
constexpr int32_t kHttpEventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;
constexpr int32_t kReceiveLimitKind = 0;

} // namespace

CPlatformSession::CPlatformSession(IPlatFormSessionEventListener* listener, void* run, const kmSmartPtr& lock)
    : m_listener(listener), m_run(run), m_lock(lock)
{
}

CPlatformSession::~CPlatformSession()
{
    Stop();
}

void CPlatformSession::SetListener(IPlatFormSessionEventListener* listener, void* run)
{
    m_listener = listener;
    m_run = run;
}

bool CPlatformSession::IsUsableFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f)
            return false;
    }
    return true;
}

void CPlatformSession::Start(const std::vector<std::unique_ptr<JobFileRecord>>& records,
                             const std::map<int32_t, int64_t>& checkedSizes)
{
    m_files.clear();
    m_files.reserve(records.size()); // m_current points into the array: it never grows after this
    for (const auto& record : records) {
        if (!record)
            continue;
        if (record->url.empty() || record->folder.empty() || !IsUsableFileName(record->fileName)) {
            // A file that cannot be written is a failed job, never one quietly left out.
            WriteLogF("[TessloadLib] Unusable file name : %s", record->url.c_str());
            m_files.clear();
            m_current = nullptr;
            m_currentUrl.Assign(record->url.c_str());
            Fail();
            return;
        }
        if (record->verify && !record->signedFile) {
            // Nothing that the publisher did not sign is ever reported complete.
            WriteFailureCause("download " + record->url, "not in the publisher's signed list");
            m_files.clear();
            m_current = nullptr;
            m_currentUrl.Assign(record->url.c_str());
            Fail();
            return;
        }
        PlatformSessionFile file;
        file.verify = record->verify;
        file.expected = record->signedFile;
        file.mismatches = record->mismatches;
        file.signedCopy = record->signedCopy;
        if (auto checked = checkedSizes.find(record->index); checked != checkedSizes.end())
            file.checkedSize = checked->second;
        file.index = record->index;
        file.url = record->url;
        file.folder = record->folder;
        file.fileName = record->fileName;
        std::memcpy(file.serviceName, record->serviceName, sizeof file.serviceName);
        file.serviceName[sizeof file.serviceName - 1] = '\0';
        m_files.push_back(std::move(file));
    }
    m_position = 0;
    if (m_files.empty()) {
        m_current = nullptr;
        if (m_listener && !m_stopped)
            m_listener->OnSessionDone(m_run);
        return;
    }
    m_current = &m_files[0];
    m_redirects = 0;
    SetUrls(m_current->url);
    Connect(false);
}

void CPlatformSession::Stop()
{
    m_stopped = true;
    CloseAttempt();
    CloseLocalFile();
}

int32_t CPlatformSession::GetResults(uint8_t* out) const
{
    int32_t count = 0;
    for (const PlatformSessionFile& file : m_files) {
        if (file.received <= 0)
            continue;
        if (out)
            PlatformReportRecord::Write(out + size_t(count) * PlatformReportRecord::kSize, file.serviceName,
                                        file.url.c_str(), file.received);
        ++count;
    }
    return count;
}

void CPlatformSession::SetUrls(const std::string& text)
{
    m_urls.clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t bar = text.find('|', start);
        size_t end = bar == std::string::npos ? text.size() : bar;
        if (end > start)
            m_urls.push_back(text.substr(start, end - start));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    m_urlIndex = 0;
    m_currentUrl.Assign(m_urls.empty() ? "" : m_urls.front().c_str());
}

void CPlatformSession::Connect(bool resetTries)
{
    if (resetTries)
        m_tries = 0;
    // A loop, not a recursion: a long list of alternatives that all fail at once must not deepen the
    // stack.
    while (!m_stopped && m_current) {
        if (ReuseComplete())
            continue;
        if (m_stopped || !m_current)
            return;
        if (!OpenLocalFile(*m_current)) {
            WriteLogF("[TessloadLib] WriteFileOpen Failed : %s", m_currentUrl.c_str());
            Fail();
            return;
        }
        if (m_stopped)
            return;
        if (StartAttempt())
            return;
        CloseAttempt();
        CloseLocalFile();
        if (!NextUrl())
            return;
    }
}

bool CPlatformSession::OpenLocalFile(PlatformSessionFile& file)
{
    std::string folder = file.folder;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    CreatePrefixFolders(folder);
    std::string path = folder + file.fileName;

    CloseLocalFile();
    m_folder = qm::platform::Folder::Open(folder);
    if (m_folder.IsOpen()) {
        // The engine's record names ranges of data this attempt replaces from byte 0: it must not
        // survive to make a later engine run trust them.
        std::string record = file.fileName + kResumeRecordSuffix;
        if (!m_folder.Remove(record) && qm::platform::LastError() != qm::platform::kErrorNotFound)
            WriteLogF("[TessloadLib] Resume record not removed(%d) : %s%s", qm::platform::LastError(), folder.c_str(),
                      record.c_str());
        m_localFile = m_folder.OpenFile(file.fileName + kPartialSuffix, qm::platform::FileMode::Write, 0644);
    }
    if (!m_localFile.IsOpen()) {
        int error = qm::platform::LastError();
        // A folder that cannot be opened names the file; a partial file that cannot be made names itself.
        std::string failed = m_folder.IsOpen() ? path + kPartialSuffix : path;
        WriteLogF("[TessloadLib] CreateFile Failed(%d) : %s", error, failed.c_str());
        // A link refused by the sticky-folder rules answers "permission denied": name it for what it is.
        std::optional<qm::platform::FileIdentity> there;
        if (m_folder.IsOpen())
            there = m_folder.Identity(file.fileName + kPartialSuffix);
        bool link = error == qm::platform::kErrorIsLink || (there && !there->regular);
        WriteFailureCause("file " + failed, link ? "cannot be created: a link is in its place (not followed)"
                                                 : "cannot be created: " + SystemErrorText(error));
        return false;
    }
    m_localPath = path;
    m_sha.Reset();
    const int64_t end = 0; // the file was just emptied

    // What the file had counted before leaves the running count; what it has now enters it.
    if (file.received > 0 && m_runningCount > 0)
        m_runningCount -= file.resumeOffset + file.received;
    file.resumeOffset = end;
    file.received = 0;
    m_runningCount += end;

    if (m_listener && !m_stopped)
        m_listener->OnFileOpened(m_localPath.c_str(), m_run);
    return true;
}

bool CPlatformSession::StartAttempt()
{
    // Counted before anything can fail, so an attempt that cannot even start still uses up a try.
    ++m_tries;
    m_cause = "the host name could not be resolved or the URL is not usable";
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    nwHttpAttempt how;
    how.strategy = kOpenStrategy;
    how.eventMask = kHttpEventMask;
    how.connectTimeoutSeconds = kConnectTimeoutSeconds;
    how.idleLimitSeconds = kIdleLimitSeconds;
    how.action = kReceiveOnlyStrategy;
    how.actionLimitKind = kReceiveLimitKind;
    how.actionLimit = m_fastRate ? kFastRate : kSlowRate;
    char range[40];
    std::snprintf(range, sizeof range, "bytes=%lld-", static_cast<long long>(m_current->resumeOffset));
    how.headers.emplace_back("Range", range);
    if (!nwOpenHttpAttempt(m_connection, m_lock, m_currentUrl.c_str(), this, how))
        return false;
    m_cause.clear();
    return true;
}

bool CPlatformSession::NextUrl()
{
    if (m_tries < kTriesPerUrl)
        return true;
    ++m_urlIndex;
    m_tries = 0;
    m_redirects = 0;
    if (m_urlIndex >= static_cast<int32_t>(m_urls.size())) {
        WriteLogF("[TessloadLib] TryMax Over : %s", m_currentUrl.c_str());
        WriteFailureCause("download " + std::string(m_currentUrl.c_str()),
                          m_cause.empty() ? "the connection closed before the file was complete" : m_cause);
        Fail();
        return false;
    }
    m_currentUrl.Assign(m_urls[size_t(m_urlIndex)].c_str());
    return true;
}

void CPlatformSession::CompleteFile()
{
    // The partial file is checked before it gets its final name: a file that is not the publisher's
    // never appears under it.
    if (!CheckSigned())
        return;
    if (FinishLocalFile()) {
        FileDone();
        return;
    }
    int error = qm::platform::LastError();
    WriteLogF("[TessloadLib] File not finished(%d) : %s", error, m_currentUrl.c_str());
    if (HandleDiskFull(error)) {
        Stop();
        return;
    }
    FailAttempt();
}

void CPlatformSession::FileDone()
{
    CloseLocalFile();
    CloseAttempt();
    PlatformSessionFile& finished = *m_current;
    ++m_position;
    m_current = m_position < static_cast<int32_t>(m_files.size()) ? &m_files[size_t(m_position)] : nullptr;
    m_redirects = 0;
    if (m_current)
        SetUrls(m_current->url);
    if (m_listener && !m_stopped)
        m_listener->OnFileDone(m_run, finished);
    if (m_stopped)
        return;
    if (m_current && m_reusing)
        m_tries = 0; // Connect's loop goes on with it
    else if (m_current)
        Connect(true);
    else if (m_listener)
        m_listener->OnSessionDone(m_run);
}

bool CPlatformSession::ReuseComplete()
{
    PlatformSessionFile& file = *m_current;
    if (!file.verify || !file.expected || !file.signedCopy)
        return false;
    std::optional<qm::platform::FileIdentity> signedCopy = file.signedCopy;
    file.signedCopy.reset(); // once: a later attempt fetches it
    std::string path = file.folder + (file.folder.empty() || file.folder.back() == '/' ? "" : "/") + file.fileName;
    qm::platform::Folder folder = qm::platform::Folder::Open(file.folder);
    // Read when the job started; any change since (size, time, inode) makes it a file to fetch.
    std::optional<qm::platform::FileIdentity> now = folder.IsOpen() ? folder.Identity(file.fileName) : std::nullopt;
    if (!now || !(*now == *signedCopy))
        return false;
    WriteLogF("[TessloadLib] Complete and as signed, not fetched again : %s", path.c_str());
    file.size = file.expected->size;
    m_reusing = true;
    FileDone();
    m_reusing = false;
    return true;
}

bool CPlatformSession::CheckSigned()
{
    PlatformSessionFile& file = *m_current;
    qm::engine::Sha256Digest digest = m_sha.Finish();
    if (!file.verify || (file.expected && file.received == file.expected->size && digest == file.expected->sha256))
        return true;
    std::string path = m_localPath + kPartialSuffix;
    CloseLocalFile();
    m_folder.Remove(file.fileName + kPartialSuffix);
    ++file.mismatches;
    std::string entry = file.expected ? file.expected->entry : file.url;
    WriteLogF("[TessloadLib] SHA-256 differs from the signed list (%d) : %s", file.mismatches, path.c_str());
    if (file.mismatches >= 2) {
        WriteFailureCause(entry, "SHA-256 differs from the publisher's list");
        Fail();
        return false;
    }
    // Once more from the start of its URLs.
    CloseAttempt();
    SetUrls(file.url);
    m_redirects = 0;
    Connect(true);
    return false;
}

void CPlatformSession::CloseAttempt()
{
    kmSmartPtr connection = std::move(m_connection);
    m_connection.Reset();
    if (!connection)
        return;
    if (kmIHttpClientExLayer* http = nwHttpLayerOf(connection))
        http->SetListener(nullptr, nullptr);
    if (auto* context = connection.As<kmIQoSContext>())
        context->Close();
    // This may run inside one of the connection's own callbacks: the collector lets go of it later.
    if (kmCGarbageCollector* collector = kmCGarbageCollector::Current())
        collector->Defer(connection);
}

void CPlatformSession::FailAttempt()
{
    kmSmartPtr connection = m_connection;
    if (auto* context = connection.As<kmIQoSContext>())
        context->Close();
    // The close normally reaches OnClosed, which makes the next attempt; a connection that was already
    // closing says nothing more, so go on here.
    if (!m_stopped && m_connection == connection)
        OnClosed(nullptr);
}

bool CPlatformSession::CloseLocalFile()
{
    m_localPath.clear();
    if (!m_localFile.IsOpen())
        return true;
    return m_localFile.Close();
}

bool CPlatformSession::FinishLocalFile()
{
    std::string path = m_localPath;
    std::string partial = m_current->fileName + kPartialSuffix;
    bool synced = m_localFile.Sync();
    int error = synced ? 0 : qm::platform::LastError();
    // Closing reports a write error the writes could not see yet.
    if (!CloseLocalFile() && synced) {
        synced = false;
        error = qm::platform::LastError();
    }
    if (!synced) {
        errno = error;
        m_cause = "writing " + path + kPartialSuffix + " failed: " + SystemErrorText(error);
        return false;
    }
    // A link under the final name is replaced itself; its target is never written.
    if (!m_folder.Rename(partial, m_current->fileName)) {
        error = qm::platform::LastError();
        m_cause = "renaming " + path + kPartialSuffix + " to its final name failed: " + SystemErrorText(error);
        errno = error;
        return false;
    }
    return true;
}

bool CPlatformSession::HandleDiskFull(int error)
{
    uint64_t freeBytes = UINT64_MAX; // stays when the free space cannot be measured
    GetDiskFreeBytes(m_current->folder, freeBytes);
    if (error != qm::platform::kErrorDiskFull && freeBytes != 0)
        return false;
    if (!m_current->diskFull) {
        m_current->diskFull = true;
        if (m_listener && !m_stopped)
            m_listener->OnSessionMessage(m_run, DLM_NO_DISK_SPACE, m_currentUrl.c_str());
    }
    return true;
}

void CPlatformSession::Fail()
{
    Stop();
    kmCString url = m_currentUrl;
    if (m_listener)
        m_listener->OnSessionFailed(m_run, url.c_str());
}

kmIHttpClientExLayer* CPlatformSession::HttpLayer() const
{
    return nwHttpLayerOf(m_connection);
}

// --- nwIHttpClientExEventListener ---

void CPlatformSession::OnConnected(void*) {}

void CPlatformSession::OnSendReady(void*) {}

void CPlatformSession::OnHostUnreachable(void*) {}

void CPlatformSession::OnResponseHeader(void*)
{
    kmIHttpClientExLayer* http = HttpLayer();
    if (m_stopped || !m_current || !http)
        return;
    int32_t status = 0;
    int64_t contentLength = 0;
    http->GetStatusCode(&status);
    http->GetContentLength(&contentLength);

    switch (status) {
    case 200:
    case 206: {
        if (!AcceptBody(*http, status)) {
            WriteLogF("[TessloadLib] Not the whole file (status %d, Content-Length %lld, checked %lld) : %s", status,
                      static_cast<long long>(contentLength), static_cast<long long>(m_current->checkedSize),
                      m_currentUrl.c_str());
            FailAttempt();
            return;
        }
        m_current->size = contentLength;
        // The layer never completes an empty body: a file that is known to be empty is done now.
        if (contentLength == 0)
            OnResponseComplete(nullptr);
        return;
    }
    case 302:
    case 303: {
        kmCString location;
        kmCString converted;
        if (kmSucceeded(http->GetHeader("Location:", &location)))
            Utf8ToAnsi(location, converted);
        CloseAttempt();
        CloseLocalFile();
        kmCString target;
        if (m_redirects < kMaxRedirectsPerFetch && !converted.IsEmpty() &&
            ResolveRedirectLocation(m_currentUrl.c_str(), converted.c_str(), target)) {
            ++m_redirects;
            m_currentUrl = target;
            Connect(true);
        } else {
            WriteLogF("[TessloadLib] eNWHSC_HTTP_SEEOTHER  : %s", m_currentUrl.c_str());
            Fail();
        }
        return;
    }
    case 416:
        // Asked from byte 0, only an empty file has no satisfiable range; the check must agree.
        if (m_current->checkedSize == 0 && m_current->resumeOffset == 0 && m_localFile.IsOpen()) {
            CompleteFile();
            return;
        }
        WriteLogF("[TessloadLib] Range Not Satisfiable (checked %lld) : %s",
                  static_cast<long long>(m_current->checkedSize), m_currentUrl.c_str());
        FailAttempt();
        return;
    default:
        m_cause = HttpStatusText(status);
        FailAttempt();
        return;
    }
}

bool CPlatformSession::AcceptBody(kmIHttpClientExLayer& http, int32_t status)
{
    // The layer has refused a Content-Length that is no number and a 206 that is not the range asked
    // for; what is left is whether this answer brings the whole file.
    kmCString lengthText;
    if (kmFailed(http.GetHeader("Content-Length", &lengthText)))
        return false; // completion is judged by Content-Length alone: without one, never done
    std::optional<int64_t> length = nwHttpResponseRules::ParseContentLength(lengthText.c_str());
    if (!length)
        return false;
    int64_t whole = *length;
    if (status == 206) {
        kmCString rangeText;
        std::optional<nwHttpResponseRules::ContentRange> range;
        if (kmSucceeded(http.GetHeader("Content-Range", &rangeText)))
            range = nwHttpResponseRules::ParseContentRange(rangeText.c_str());
        if (!range || range->first != m_current->resumeOffset || range->last != range->complete - 1)
            return false;
        whole = range->complete;
    } else if (m_current->resumeOffset != 0) {
        return false; // a whole body where the rest was asked for
    }
    // A verified file is exactly its signed size, whatever the size check measured.
    if (m_current->verify && m_current->expected && whole != m_current->expected->size) {
        m_cause = "the server's size " + std::to_string(whole) + " differs from the publisher's list (" +
                  std::to_string(m_current->expected->size) + " bytes)";
        return false;
    }
    return m_current->checkedSize < 0 || whole == m_current->checkedSize;
}

int32_t CPlatformSession::OnReceive(void*, const uint8_t* bytes, int32_t length)
{
    if (length <= 0)
        return 0;
    if (m_stopped)
        return length;
    // Never past what the answer announced (and the check measured): the layer delivers no more, and
    // nothing else may make the file grow.
    if (m_current && m_localFile.IsOpen() && length > m_current->size - m_current->received) {
        WriteLogF("[TessloadLib] More data than announced : %s", m_currentUrl.c_str());
        FailAttempt();
        return length;
    }
    // Data without a local file, or after the disk was found full, is consumed and not counted.
    if (m_current && m_localFile.IsOpen() && !m_current->diskFull) {
        if (!m_localFile.Write(bytes, size_t(length))) {
            int error = qm::platform::LastError();
            if (HandleDiskFull(error))
                return length;
            WriteLogF("[TessloadLib] WriteFile Failed(%d) : %s", error, m_localPath.c_str());
            m_cause = "writing " + std::string(m_localPath.c_str()) + " failed: " + SystemErrorText(error);
            FailAttempt();
            return length;
        }
        m_runningCount += length;
        m_current->received += length;
        if (m_current->verify)
            m_sha.Update(bytes, size_t(length));
    }
    if (m_listener && !m_stopped)
        m_listener->OnSessionProgress(m_run);
    return length;
}

void CPlatformSession::OnResponseComplete(void*)
{
    if (m_stopped || !m_current)
        return;
    // A full disk: the job has its message 513 and the host stops it; the file is not done.
    if (m_current->diskFull) {
        Stop();
        return;
    }
    if (!m_localFile.IsOpen()) {
        FailAttempt();
        return;
    }
    if (m_current->received != m_current->size) {
        CloseLocalFile();
        m_cause = "the answer held " + std::to_string(m_current->received) + " of " + std::to_string(m_current->size) +
                  " bytes";
        FailAttempt();
        return;
    }
    CompleteFile();
}

void CPlatformSession::OnClosed(void*)
{
    if (m_stopped)
        return;
    CloseAttempt();
    CloseLocalFile();
    if (!m_current)
        return;
    if (m_current->diskFull) {
        Stop();
        return;
    }
    if (NextUrl())
        Connect(false);
}

void CPlatformSession::OnConnectFailed(void*)
{
    if (m_stopped)
        return;
    m_cause = ConnectFailureText(m_connection.As<kmIQoSContext>());
    FailAttempt();
}

void CPlatformSession::OnReceiveTimeout(void*)
{
    if (m_stopped)
        return;
    m_cause = ReceiveTimeoutText(HttpLayer(), "no data for " + std::to_string(kIdleLimitSeconds) + " s (timed out)");
    FailAttempt();
}
