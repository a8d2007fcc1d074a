#pragma once
// Downloads the files of one job, one after another, each with plain GET requests on connections of its
// own, into its local file. The bytes go to NAME.qmpart beside the file (from byte 0), and NAME appears
// only by a rename once every byte is written and flushed, so a half file never wears its final name.
// Starting a file removes the engine's resume record NAME.qmresume (it no longer describes the data).
// Every file is opened relative to the folder's descriptor with no link followed: a link under the
// partial name fails the file with its cause, one under the final name is replaced by the rename. A file's URL text may name alternatives ("a|b|c"): each is tried up
// to three times before the next; a 302 or 303 is followed with a fresh attempt count; a 416 ends the
// file as an empty one. Every request carries "Range: bytes=<offset>-", and since each attempt creates
// its file empty the offset is always 0.
//
// A file counts as done only when exactly its whole bytes were written: the answer is a 200 with a
// Content-Length, or a 206 whose Content-Range runs from the offset asked for to the last byte of the
// whole length (the HTTP layer refuses one that does not), and where the size check measured the file,
// the whole length is that measurement; nothing past it is ever written. A 416 ends the file only when
// the check found it empty. Any other answer fails the attempt. A write that fails ends the
// attempt (the retry rules apply), except on a full disk, where the job gets message 513, later data is
// discarded and the file is never done. A file that cannot be started at all (no usable name) fails
// the session before anything is fetched. Redirects are followed at most kMaxRedirectsPerFetch times per
// file and URL, and never from https down to http. A file whose name is not exactly one path component
// is left out like one without a name.
//
// Verified products (the job's records carry what the publisher signed): a file whose name the signed
// list lacks fails the session before anything is fetched; an answer whose length is not the signed size
// fails the attempt; the SHA-256 is computed as the bytes arrive, and a file that does not match is
// deleted and fetched once more, a second mismatch failing the session with the entry named. A complete
// file already on disk that matches is taken as it is, without a request.
//
// Owned by the downloader's run record; worker thread, library lock held by every caller. The owner
// stops the session (Stop) before it lets go of it, and never deletes it from inside a listener call.

#include "core/kmCString.h"
#include "core/kmSmartPtr.h"
#include "downloadlib/IFileListSession.h"
#include "engine-client/SignedDocument.h"
#include "jobs/IPlatFormSessionEventListener.h"
#include "net/nwIHttpClientExEventListener.h"
#include "platform/File.h"
#include "platform/Folder.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class kmIHttpClientExLayer;
struct JobFileRecord;

// The session's own copy of one of the job's files.
struct PlatformSessionFile {
    int32_t index = 0;
    std::string url; // the URL text, alternatives included
    std::string folder; // ends in "/"
    std::string fileName; // one path component
    char serviceName[33] = {};
    int64_t size = 0; // the bytes the current answer delivers (its Content-Length)
    int64_t checkedSize = -1; // what the size check measured; -1 when it did not
    int64_t received = 0; // written since the file was last opened
    int64_t resumeOffset = 0; // its length when it was last opened
    bool diskFull = false; // a write found no room: nothing more is written, it is never done
    // Verified products: the file is done only when its bytes match what the publisher signed.
    bool verify = false;
    std::shared_ptr<const SignedFileExpectation> expected;
    int32_t mismatches = 0; // downloads of it that did not match, here or on the engine path
    std::optional<qm::platform::FileIdentity> signedCopy; // the start found it here and as signed
};

class CPlatformSession : public nwIHttpClientExEventListener {
public:
    static constexpr int32_t kTriesPerUrl = 3;
    static constexpr int32_t kConnectTimeoutSeconds = 3;
    static constexpr int32_t kIdleLimitSeconds = 3;
    static constexpr int32_t kFastRate = 104857600; // bytes per second
    static constexpr int32_t kSlowRate = 393216;

    // listener: not owned; run: handed back on every listener call; lock: the library lock.
    CPlatformSession(IPlatFormSessionEventListener* listener, void* run, const kmSmartPtr& lock);
    CPlatformSession(const CPlatformSession&) = delete;
    CPlatformSession& operator=(const CPlatformSession&) = delete;
    ~CPlatformSession() override;

    void SetListener(IPlatFormSessionEventListener* listener, void* run);
    // 1: the fast receive limit, else the slow one; read by every new attempt.
    void SetFastRate(int32_t flag) { m_fastRate = flag; }
    int32_t FastRate() const { return m_fastRate; }

    // Copies the records and starts with the first; without any, reports OnSessionDone at once. A record
    // without a URL text, a folder or a usable name fails the session (OnSessionFailed with its URL
    // text) before anything starts. checkedSizes: the size check's measurements by file index.
    void Start(const std::vector<std::unique_ptr<JobFileRecord>>& records,
               const std::map<int32_t, int64_t>& checkedSizes = {});
    // Ends the running attempt and closes the local file; nothing reaches the listener any more.
    void Stop();

    // Report records (PlatformReportRecord) for the files that received bytes: answers their count, and
    // with `out` (count × PlatformReportRecord::kSize bytes) also writes them.
    int32_t GetResults(uint8_t* out) const;

    // The job's bytes counted so far: for every file, its length when last opened plus what came since.
    int64_t RunningCount() const { return m_runningCount; }
    // The file being transferred, or null.
    const PlatformSessionFile* CurrentFile() const { return m_current; }
    const std::vector<PlatformSessionFile>& Files() const { return m_files; }
    const char* CurrentUrl() const { return m_currentUrl.c_str(); }
    int32_t Tries() const { return m_tries; }
    bool IsStopped() const { return m_stopped; }
    bool HasConnection() const { return static_cast<bool>(m_connection); }

    // True for a name that is exactly one path component: not empty, ".", "..", and without "/" or
    // control characters.
    static bool IsUsableFileName(const std::string& name);

    // nwIHttpClientExEventListener
    void OnConnected(void* user) override;
    void OnResponseHeader(void* user) override;
    int32_t OnReceive(void* user, const uint8_t* bytes, int32_t length) override;
    void OnResponseComplete(void* user) override;
    void OnSendReady(void* user) override;
    void OnClosed(void* user) override;
    void OnConnectFailed(void* user) override;
    void OnReceiveTimeout(void* user) override;
    void OnHostUnreachable(void* user) override;

private:
    // Splits the URL text at "|" (empty pieces dropped); the first piece becomes the current URL.
    void SetUrls(const std::string& text);
    // Opens the current file and starts an attempt at the current URL; on a failed start goes on with
    // the next attempt at once.
    void Connect(bool resetTries);
    bool OpenLocalFile(PlatformSessionFile& file);
    // Builds the attempt's connection and sends the request; false when that could not be started.
    bool StartAttempt();
    // After a failed attempt: the same URL while it has tries left, else the next alternative. False
    // (after reporting the failure) when none is left.
    bool NextUrl();
    // Every byte is in: the partial file gets its final name and the file is done, else the attempt fails.
    void CompleteFile();
    void FileDone();
    // The finished download matches what was signed (or nothing is to be verified). Otherwise the file
    // is deleted and fetched once more, or the session fails; false then.
    bool CheckSigned();
    // A verified file already complete on disk: true when it was taken as done.
    bool ReuseComplete();
    // The answer to a file request is a 200 or 206: false when it cannot bring exactly the whole file.
    bool AcceptBody(kmIHttpClientExLayer& http, int32_t status);
    // Detaches from the attempt's connection, closes it and lets the collector drop it.
    void CloseAttempt();
    // Closes the attempt's connection with this session still listening: the close makes the next try.
    void FailAttempt();
    bool CloseLocalFile();
    // Flushes and closes the partial file and gives it the final name; false (with m_cause) on failure.
    bool FinishLocalFile();
    // A write (or the final close) failed: on a full disk reports 513 and marks the file; answers
    // whether that was the case.
    bool HandleDiskFull(int error);
    // Stops where it is and reports OnSessionFailed with the current URL.
    void Fail();
    kmIHttpClientExLayer* HttpLayer() const;

    std::vector<PlatformSessionFile> m_files;
    PlatformSessionFile* m_current = nullptr;
    int32_t m_position = 0;
    std::vector<std::string> m_urls;
    int32_t m_urlIndex = 0;
    kmCString m_currentUrl;
    std::string m_cause; // why the running attempt failed, for the service log
    int32_t m_tries = 0;
    int32_t m_redirects = 0;
    int64_t m_runningCount = 0;
    qm::platform::Folder m_folder; // the current file's folder
    qm::platform::File m_localFile; // its partial file
    std::string m_localPath; // the final path
    kmSmartPtr m_connection;
    int32_t m_fastRate = 1;
    IPlatFormSessionEventListener* m_listener; // not owned
    void* m_run;
    kmSmartPtr m_lock;
    bool m_stopped = false;
    bool m_reusing = false; // FileDone called from Connect's loop: the loop goes on
    qm::engine::Sha256 m_sha; // of the bytes written since the file was opened
};
