/*
 * Lets a test drive the launcher's controller without a network, a window or a real disk. The test
 * fills public answer fields, the controller calls through the three interfaces, and the test then
 * reads what was recorded. Queued answers are taken from the front, one per call; plain fields
 * give the same answer until the test changes them. FakeLibrary also tracks which jobs are live,
 * from CreateJob to DeleteJob, and most calls on a job outside that set fail. Nothing here locks,
 * so a test must not touch a fake while another thread may be calling it.
 */
#pragma once
// Scripted stand-ins for what the launcher's controller talks to: a download library that answers from
// fields the test sets and keeps a log of the calls, a view that records boxes and answers them from a
// script, and a system with a scripted disk.

#include "launcher/ILauncherLibrary.h"
#include "launcher/ILauncherSystem.h"
#include "launcher/ILauncherView.h"

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qm::test {

class FakeLibrary final : public ILauncherLibrary {
public:
    // Answers.
    int initializeResult = DLR_OK;
    int requestFileListResult = DLR_OK;
    // Served by GetFileListSize and GetFileListData together, so change it between the two calls
    // only to provoke a size mismatch.
    std::string fileList;
    int fileListDataResult = DLR_OK;
    int addSizeCheckResult = DLR_OK;
    int startSizeCheckResult = DLR_OK;
    int64_t checkedTotal = 0;
    int startJobResult = DLR_OK;
    std::optional<size_t> refuseAddFileAt; // the AddFile call (0 the first) that answers 517
    int64_t remaining = 0;
    // Records the next read of each kind gives (queued ones are taken in order).
    std::deque<DownloadLibSizeNotice> sizeNotices;
    // Unlike the queues around it, this record isn't used up: each read on a live job copies it
    // again.
    DownloadLibJobProgress progress{};
    std::deque<std::string> fileDoneTexts;
    DownloadLibJobResult jobResult{1, 1, 0};
    struct QueuedMessage {
        int32_t code;
        std::string text;
    };
    std::deque<QueuedMessage> messages;

    // What happened.
    std::vector<std::string> calls;
    // Holds the URL of each attempt, also when addSizeCheckResult makes the call fail.
    std::vector<std::string> sizeCheckUrls;
    struct AddedFile {
        DownloadLibJob job;
        std::string url;
        std::string folder;
    };
    std::vector<AddedFile> addedFiles;
    // Keeps deleted jobs too. CreateJob derives the next handle from its size, so clearing it
    // would make handles repeat.
    std::vector<DownloadLibJob> created;
    std::vector<std::pair<DownloadLibJob, int>> resumeAnswers;
    std::set<DownloadLibJob> live;

    // Counts exact matches of the method name, failed calls included, since Log records a call
    // whatever its result.
    size_t Count(const std::string& call) const
    {
        size_t n = 0;
        for (const std::string& c : calls)
            n += c == call;
        return n;
    }
    bool Live(DownloadLibJob job) const { return live.count(job) != 0; }

    int Initialize(DownloadLibWindow) override { return Log("Initialize", initializeResult); }
    void Finalize() override { Log("Finalize", 0); }
    int RequestFileList() override { return Log("RequestFileList", requestFileListResult); }
    int GetFileListSize(int64_t* size) override
    {
        // With an empty list *size keeps the caller's value although the answer is DLR_OK.
        if (!fileList.empty())
            *size = int64_t(fileList.size());
        return Log("GetFileListSize", DLR_OK);
    }
    int GetFileListData(DownloadLibFileListData* data) override
    {
        // The caller must pass exactly the size of the list; otherwise nothing is copied. The copy
        // has no terminating null, so the size is the only mark of its end.
        if (fileListDataResult != DLR_OK || data->size != int64_t(fileList.size()))
            return Log("GetFileListData", DLR_FAILED);
        std::memcpy(data->buffer, fileList.data(), fileList.size());
        return Log("GetFileListData", DLR_OK);
    }
    int AddSizeCheckUrl(const char* url) override
    {
        sizeCheckUrls.push_back(url);
        return Log("AddSizeCheckUrl", addSizeCheckResult);
    }
    int StartSizeCheck() override { return Log("StartSizeCheck", startSizeCheckResult); }
    int64_t GetCheckedTotalSize() override
    {
        // Logged for the call list only; the total is 64 bits wide and can't go through Log's int
        // result.
        Log("GetCheckedTotalSize", 0);
        return checkedTotal;
    }
    int ApplyServiceName() override { return Log("ApplyServiceName", DLR_OK); }
    int CreateJob(DownloadLibJob* job) override
    {
        // Handles are never reused, as in the library.
        *job = reinterpret_cast<DownloadLibJob>(uintptr_t(0x1000 + 0x10 * (created.size() + 1)));
        created.push_back(*job);
        live.insert(*job);
        return Log("CreateJob", DLR_OK);
    }
    int AddFile(DownloadLibJob job, const char* url, const char* folder) override
    {
        addedFiles.push_back({job, url, folder});
        // The attempt is already in addedFiles here, hence the + 1: refuseAddFileAt = 1 refuses
        // when the size is 2, the second call. The count runs over all jobs, and the refused file
        // stays recorded.
        bool refused = refuseAddFileAt && addedFiles.size() == *refuseAddFileAt + 1;
        return Log("AddFile", Live(job) && !refused ? DLR_OK : DLR_FAILED);
    }
    int StartJob(DownloadLibJob job) override { return Log("StartJob", Live(job) ? startJobResult : DLR_FAILED); }
    int StopJob(DownloadLibJob job) override { return Log("StopJob", Live(job) ? DLR_OK : DLR_FAILED); }
    // erase returns how many handles it removed, so deleting the same job twice fails the second
    // time.
    int DeleteJob(DownloadLibJob job) override { return Log("DeleteJob", live.erase(job) ? DLR_OK : DLR_FAILED); }
    int MarkFirstStart(DownloadLibJob job) override { return Log("MarkFirstStart", Live(job) ? DLR_OK : DLR_FAILED); }
    int SetResume(DownloadLibJob job, int resume) override
    {
        // The job isn't looked up in live, so an answer for a deleted job is recorded and accepted
        // too.
        resumeAnswers.emplace_back(job, resume);
        return Log("SetResume", DLR_OK);
    }
    int GetRemainingSize(DownloadLibJob job, int64_t* bytes) override
    {
        *bytes = remaining;
        // *bytes has been written by now even if the job is gone; only the result tells the two
        // apart.
        return Log("GetRemainingSize", Live(job) ? DLR_OK : DLR_FAILED);
    }
    int GetSizeNotice(DownloadLibJob job, DownloadLibSizeNotice* notice) override
    {
        if (!Live(job))
            return Log("GetSizeNotice", DLR_FAILED);
        // With no notice queued, the caller's record stays as it was and the answer is still
        // DLR_OK.
        if (!sizeNotices.empty()) {
            *notice = sizeNotices.front();
            sizeNotices.pop_front();
        }
        return Log("GetSizeNotice", DLR_OK);
    }
    int GetJobProgress(DownloadLibJob job, DownloadLibJobProgress* record) override
    {
        if (!Live(job))
            return Log("GetJobProgress", DLR_FAILED);
        *record = progress;
        return Log("GetJobProgress", DLR_OK);
    }
    int GetFileDone(DownloadLibJob job, DownloadLibFileDone* record) override
    {
        if (!Live(job))
            return Log("GetFileDone", DLR_FAILED);
        if (!fileDoneTexts.empty()) {
            // Cut to leave one byte for the terminator, which the copy of size() + 1 bytes below
            // brings along. The cut counts bytes, so it can split a UTF-8 character.
            std::string text = fileDoneTexts.front().substr(0, sizeof record->text - 1);
            fileDoneTexts.pop_front();
            std::memcpy(record->text, text.c_str(), text.size() + 1);
        }
        return Log("GetFileDone", DLR_OK);
    }
    int GetJobResult(DownloadLibJob job, DownloadLibJobResult* result) override
    {
        if (!Live(job))
            return Log("GetJobResult", DLR_FAILED);
        *result = jobResult;
        return Log("GetJobResult", DLR_OK);
    }
    // Looks at the front message without taking it. The length includes the terminator, so "abc"
    // gives 4; 0 means no message or one without text.
    int GetMessageLength(DownloadLibJob job, int32_t* length) override
    {
        if (!Live(job))
            return Log("GetMessageLength", DLR_FAILED);
        *length = messages.empty() || messages.front().text.empty() ? 0 : int32_t(messages.front().text.size() + 1);
        return Log("GetMessageLength", DLR_OK);
    }
    // Takes the front message off the queue, so its length has to be asked for first. An empty
    // queue is no failure: it answers DLR_OK with DLM_NONE.
    int GetMessage(DownloadLibJob job, DownloadLibJobMessage* message) override
    {
        if (!Live(job))
            return Log("GetMessage", DLR_FAILED);
        if (messages.empty()) {
            message->code = DLM_NONE;
            return Log("GetMessage", DLR_OK);
        }
        message->code = messages.front().code;
        // The buffer must hold the length GetMessageLength gave, as strcpy checks no bounds.
        // Without a buffer the text is skipped, yet the message is still used up.
        if (message->text && !messages.front().text.empty())
            std::strcpy(message->text, messages.front().text.c_str());
        messages.pop_front();
        return Log("GetMessage", DLR_OK);
    }

private:
    // Passes the result through, so a fake call can record itself and answer in one return
    // statement.
    int Log(const char* call, int result)
    {
        calls.push_back(call);
        return result;
    }
};

class FakeView final : public ILauncherView {
public:
    // Answers the boxes in order; without a scripted answer a box takes its negative answer (OK for an
    // OK box). A scripted function may do anything a host's loop would do meanwhile (deliver events).
    std::deque<std::function<MessageAnswer(const MessageBoxRequest&)>> answers;
    std::optional<std::string> pickedFolder;

    std::vector<MessageBoxRequest> boxes;
    std::vector<int> states;
    std::vector<std::string> debugLines;
    std::vector<std::string> downloaded; // FileDownloaded, in order
    // Only timers started and not yet stopped, with their period. They don't fire by themselves;
    // starting one again replaces its period.
    std::map<LauncherTimer, uint32_t> runningTimers;
    size_t closedBoxes = 0;
    size_t endRequests = 0;
    size_t repaints = 0;

    void Answer(MessageAnswer answer)
    {
        answers.push_back([answer](const MessageBoxRequest&) { return answer; });
    }
    void Answer(std::function<MessageAnswer(const MessageBoxRequest&)> answer) { answers.push_back(std::move(answer)); }

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const MessageBoxRequest& box : boxes)
            texts.push_back(box.text);
        return texts;
    }

    MessageAnswer ShowMessage(const MessageBoxRequest& box) override
    {
        // Recorded before the answer runs, so a scripted function already finds its own box at the
        // end of the list.
        boxes.push_back(box);
        if (!answers.empty()) {
            // Moved out and popped before the call, because the function may lead to another box.
            // That nested ShowMessage must get the next answer, and its pop must not destroy the
            // function still running.
            auto answer = std::move(answers.front());
            answers.pop_front();
            return answer(box);
        }
        switch (box.buttons) {
        case MessageButtons::kOk:
            return MessageAnswer::kOk;
        case MessageButtons::kYesNo:
            return MessageAnswer::kNo;
        case MessageButtons::kRetryCancel:
            return MessageAnswer::kCancel;
        }
        return MessageAnswer::kClosed;
    }
    void CloseOpenMessage() override { ++closedBoxes; }
    std::optional<std::string> PickFolder(const std::string&, const std::string&,
                                          const std::function<std::string(const std::string&)>&) override
    {
        // The arguments are ignored, and the function passed in is never called.
        return pickedFolder;
    }
    void Repaint() override { ++repaints; }
    void StateEntered(int state) override { states.push_back(state); }
    void StartTimer(LauncherTimer id, uint32_t periodMs) override { runningTimers[id] = periodMs; }
    void StopTimer(LauncherTimer id) override { runningTimers.erase(id); }
    void EndApplication() override { ++endRequests; }
    void DebugOutput(const std::string& text) override { debugLines.push_back(text); }
    void FileDownloaded(const std::string& path) override { downloaded.push_back(path); }
};

class FakeSystem final : public ILauncherSystem {
public:
    std::string defaultSaveFolder = "/home/user/Download/Quillmark/";
    std::optional<uint64_t> freeBytes = uint64_t(1) << 40;
    std::deque<std::optional<uint64_t>> freeBytesSequence; // taken first, one per query
    std::optional<std::string> mountPoint = std::string("/home");
    std::map<std::string, std::string> links; // ResolvedPath answers; others resolve to themselves
    std::set<std::string> existingFiles;
    InstallerStart startResult = InstallerStart::kStarted;
    int installerExitStatus = 0;

    std::vector<std::string> freeQueries;
    std::vector<std::pair<std::string, bool>> started;

    std::string DefaultSaveFolder() override { return defaultSaveFolder; }
    std::string ExecutableBaseName() override { return "quillmark-cli"; }
    std::optional<uint64_t> FreeDiskBytes(const std::string& path) override
    {
        freeQueries.push_back(path);
        // The sequence goes first, then freeBytes answers for good: with {5, nullopt} queued, the
        // queries give 5, no value, then freeBytes. A queued nullopt is an answer, not a gap.
        if (!freeBytesSequence.empty()) {
            std::optional<uint64_t> next = freeBytesSequence.front();
            freeBytesSequence.pop_front();
            return next;
        }
        return freeBytes;
    }
    std::optional<std::string> MountPointOf(const std::string&) override { return mountPoint; }
    std::string ResolvedPath(const std::string& path) override
    {
        // Looked up once, not followed further: with a to b and b to c in links, a resolves to b.
        auto it = links.find(path);
        return it == links.end() ? path : it->second;
    }
    // Called on the installer runner's thread; the test reads the results only after the runner posted.
    bool FileExists(const std::string& path) override { return existingFiles.count(path) != 0; }
    InstallerStart StartInstaller(const std::string& path, bool waitForExit, int* exitStatus) override
    {
        // Recorded before the result is known to the caller, so a start that startResult refuses
        // counts as an attempt too.
        started.emplace_back(path, waitForExit);
        // Written whenever the caller passes a pointer, whatever waitForExit and startResult say.
        if (exitStatus)
            *exitStatus = installerExitStatus;
        return startResult;
    }
};

} // namespace qm::test
