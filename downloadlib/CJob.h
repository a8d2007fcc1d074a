#pragma once
// One job of the host: a set of files, each a URL and a local folder, downloaded by one job downloader.
// The job keeps the records its events leave for the host: a pending size notice and job result (the
// newest replaces an unread one), and first-in-first-out queues of file-done records and messages.
//
// Not locked by itself: every caller holds the library lock. Events go to the window (and callback)
// copied from the job manager at creation, with the job's handle as their object.

#include "downloadlib/IFileListSession.h"
#include "downloadlib/TessloadLib.h"
#include "platform/Folder.h"
#include "platform/MessageLoop.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The optional notification callback: (event code, object, user data); its answer is ignored. Runs on
// the raising thread with the library lock held, right after the message was posted.
using DownloadLibCallback = int (*)(int event, void* object, int32_t user);

// Job states.
constexpr int32_t kJobIdle = 0;
constexpr int32_t kJobRunning = 1;
constexpr int32_t kJobFinished = 2;

// Fixed fields of the downloaders and the engine protocol: longer texts are refused when a file is added.
constexpr size_t kMaxFolderBytes = 258; // folder as given; with its "/" it fits 260 bytes
constexpr size_t kMaxFileNameBytes = 259;
constexpr size_t kMaxUrlBytes = 65535;

// One added file. The downloaders read it and keep their own copies of what they change.
struct JobFileRecord {
    int32_t index = 0; // number of files the job had before it
    std::string url; // white space trimmed at both ends
    std::string folder; // "/" separators, ends in "/"
    std::string fileName; // the URL's text after its last "/"; may be empty
    char serviceName[33] = {};
    int64_t size = -1; // -1 while unknown
    int64_t checkedSize = -1; // what the host's size check measured for the URL; -1 when it did not
    int64_t bytesReceived = 0;
    int64_t resumeOffset = 0;
    int32_t counters[2] = {0, 0}; // for the direct file session
    int32_t doneState = 0; // 2 once a file-done record was made
    // With the product's files verified: every file must match what the publisher signed before it
    // counts as done. signedFile is null when the signed list names no such file (it can never be done).
    bool verify = false;
    std::shared_ptr<const SignedFileExpectation> signedFile;
    int32_t mismatches = 0; // downloads that did not match, on either path
    // The local copy a start found complete and as signed (read once per start); it is taken as done
    // without any request while it keeps this identity.
    std::optional<qm::platform::FileIdentity> signedCopy;
};

// A file the direct downloader opened for writing, and whether it was finished.
struct JobWrittenFile {
    std::string path;
    int32_t done = 0;
};

class CJob {
public:
    CJob(DownloadLibJob handle, int32_t number, qm::platform::WindowHandle window, DownloadLibCallback callback,
         int32_t user);
    CJob(const CJob&) = delete;
    CJob& operator=(const CJob&) = delete;
    virtual ~CJob();

    DownloadLibJob Handle() const { return m_handle; }
    int32_t Number() const { return m_number; }
    int32_t State() const { return m_state; }
    void SetState(int32_t state) { m_state = state; }
    int32_t StartMark() const { return m_startMark; }
    void SetStartMark(int32_t mark) { m_startMark = mark; }
    uint8_t FirstStartMark() const { return m_firstStart; }
    void MarkFirstStart() { m_firstStart = 1; }
    const char* ServiceName() const { return m_serviceName; }
    // The folder of the most recently added file.
    const char* DownloadFolder() const { return m_downloadFolder; }

    const std::vector<std::unique_ptr<JobFileRecord>>& Files() const { return m_files; }
    std::vector<JobWrittenFile>& WrittenFiles() { return m_writtenFiles; }

    // The job's file whose folder and name make exactly `path`; null when none.
    const JobFileRecord* FileAtPath(const std::string& path) const;
    JobFileRecord* FileAtPath(const std::string& path)
    {
        return const_cast<JobFileRecord*>(static_cast<const CJob*>(this)->FileAtPath(path));
    }

    // Adds a file to an idle job: DLR_OK, DLR_FAILED (not idle, or the path is already in the job without
    // regard to letter case), DLR_NO_URL or DLR_BAD_PATH.
    int AddFile(const char* url, const char* folder);

    // Posts the event to the job's window, then calls the callback.
    void RaiseEvent(int32_t code);

    // Event 513, kept only while running and before any byte was counted.
    void OnSizeNotice(int32_t fileCount, int64_t totalBytes);
    // Event 514, posted only while running with bytes counted.
    void NotifyProgress();
    // Replaces the progress block (no event).
    void SetProgress(const DownloadLibJobProgress& progress);
    const DownloadLibJobProgress& Progress() const { return m_progress; }
    // Event 515 for one of the job's files not done before, found by its path without regard to letter
    // case. secondPath, when given, replaces the local path in the record's text.
    void OnFileDone(const char* path, const char* url, const char* secondPath);
    // Event 517; a null or empty text is a message without text.
    void QueueMessage(int32_t code, const char* text);
    // Event 516 (after a last 514): the job is finished.
    void Complete(int32_t filesDone);

    // The reading rules of the host's entries.
    void ReadSizeNotice(DownloadLibSizeNotice& out);
    void ReadProgress(DownloadLibJobProgress& out) const { out = m_progress; }
    void ReadFileDone(DownloadLibFileDone& out);
    void ReadJobResult(DownloadLibJobResult& out);
    int32_t MessageLength() const;
    void ReadMessage(DownloadLibJobMessage& out);

private:
    struct QueuedMessage {
        int32_t code;
        std::unique_ptr<std::string> text; // null: no text
    };

    std::vector<std::unique_ptr<JobFileRecord>> m_files;
    std::unordered_map<std::string, JobFileRecord*> m_fileMap; // lower-cased folder + name
    int32_t m_state = kJobIdle;
    int32_t m_startMark = 1;
    DownloadLibJobProgress m_progress{};
    char m_serviceName[33] = {};
    qm::platform::WindowHandle m_window;
    DownloadLibCallback m_callback;
    int32_t m_user;
    std::unique_ptr<DownloadLibSizeNotice> m_sizeNotice;
    std::unique_ptr<DownloadLibJobResult> m_jobResult;
    int32_t m_number;
    std::vector<JobWrittenFile> m_writtenFiles;
    std::deque<DownloadLibFileDone> m_fileDoneQueue;
    std::deque<QueuedMessage> m_messageQueue;
    int32_t m_fileDoneCount = 0;
    uint8_t m_firstStart = 0;
    char m_downloadFolder[260] = {};
    const DownloadLibJob m_handle;
};
