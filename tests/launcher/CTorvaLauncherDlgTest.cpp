/*
 * Drives the launcher dialog through its states with a fake library, view and system, and checks
 * the screen, the message boxes and the library calls that result. A normal run goes from the list
 * request through the size check and the folder choice to a download job, and ends with the
 * installer's start. Tests script the fakes first and then raise the library event or press the
 * button that makes the dialog read them. The fixture's helpers build on one another, each
 * bringing a new dialog one stage further. What the installer runner posts arrives through a real
 * window, so those tests have to pump messages.
 */
#include "launcher/CTorvaLauncherDlg.h"

#include "tests/launcher/LauncherFakes.h"
#include "tests/support/LoopWait.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// The folder part of the list's URL. List entries are appended to it with backslashes turned into
// slashes, so "Data\Pack 01.bin" becomes kBase + "Data/Pack 01.bin".
const std::string kBase = "http://dl.test/Quillmark/Install/LocalInstaller/";
// The save folder expected when the user chooses none. It ends in a slash because file names are
// appended to it directly.
const std::string kSave = "/home/user/Download/Quillmark/";
// Sizes shown in MB are whole multiples of this, rounded down: 5000000 bytes are 4.77 of them and
// appear as "4MB".
constexpr int64_t kMiB = 1048576;

class LauncherTest : public ::testing::Test {
protected:
    // The dialog was given the window's handle by Initialize, so it is destroyed while that handle
    // is still valid. The window goes afterwards, if a test created one at all.
    ~LauncherTest() override
    {
        dlg_.reset();
        if (window_)
            platform::DestroyMessageWindow(window_);
    }

    // Replaces the dialog but does not initialize it, for tests that expect Initialize to fail or
    // need other options. The new dialog is constructed before the assignment destroys the
    // previous one.
    CTorvaLauncherDlg& Make(std::string listUrl = kBase + "pellam_list.txt", bool waitForInstaller = false)
    {
        dlg_ = std::make_unique<CTorvaLauncherDlg>(
            view, library, system, LauncherOptions{std::move(listUrl), waitForInstaller, checkDefaultFolderLength});
        return *dlg_;
    }

    // A real window of the test thread, for what the installer runner posts.
    platform::WindowHandle Window()
    {
        // Created on first use and then shared by the dialogs a test makes in turn. The callback
        // looks up dlg_ when a message arrives, not when the window is created, so messages reach
        // whichever dialog is current.
        if (!window_)
            window_ = platform::CreateMessageWindow(
                [](void* user, const platform::Message& m) -> intptr_t {
                    static_cast<LauncherTest*>(user)->dlg_->OnWindowMessage(m.msg, m.wparam, m.lparam);
                    return 0;
                },
                this);
        return window_;
    }

    CTorvaLauncherDlg& Initialized()
    {
        Make();
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // this function has to return a reference.
        EXPECT_TRUE(dlg_->Initialize(Window()));
        return *dlg_;
    }

    // List and size check events belong to no job and use the null default. Job events pass the
    // handle, which the dialog compares with its current job to ignore what a deleted one left
    // behind.
    void Event(int code, DownloadLibJob job = nullptr) { dlg_->OnLibraryEvent(code, job); }

    // Initialised, list delivered, sizes checked.
    CTorvaLauncherDlg& ChoosingFolder(const std::string& list = "Setup.run\r\nData\\Pack 01.bin\r\n",
                                      int64_t total = 5000000)
    {
        Initialized();
        // The list has to be in place before DLE_FILE_LIST_READY, and the total before
        // DLE_SIZE_CHECK_DONE, because the dialog fetches them while it handles those events.
        library.fileList = list;
        library.checkedTotal = total;
        Event(DLE_FILE_LIST_READY);
        Event(DLE_SIZE_CHECK_DONE);
        EXPECT_EQ(dlg_->State(), kStateChoosingFolder);
        return *dlg_;
    }

    CTorvaLauncherDlg& Downloading(const std::string& list = "Setup.run\r\nData\\Pack 01.bin\r\n")
    {
        ChoosingFolder(list);
        // With the fakes' default results the start succeeds and leaves one live job, which Job()
        // returns. A test that wants the start to fail calls ChoosingFolder and presses the button
        // itself.
        dlg_->OnStartButton();
        EXPECT_EQ(dlg_->State(), kStateDownloading);
        return *dlg_;
    }

    DownloadLibJob Job() const { return dlg_->Job(); }

    // Copied into the options by Make, so a test has to set it before it calls Initialized,
    // ChoosingFolder or Downloading. Changing it later has no effect on the dialog already made.
    bool checkDefaultFolderLength = false;
    // The fakes are declared before dlg_. Members are destroyed in reverse order, so the fakes
    // outlive the dialog that was constructed with them.
    FakeLibrary library;
    FakeView view;
    FakeSystem system;
    std::unique_ptr<CTorvaLauncherDlg> dlg_;
    // Zero means that no window has been created yet; Window() and the destructor both test for
    // it.
    platform::WindowHandle window_ = 0;
};

TEST_F(LauncherTest, InitializationFetchesTheListWithTheTimersRunning)
{
    CTorvaLauncherDlg& dlg = Initialized();
    // The library has to be initialized before the list is requested, so the order of the two
    // calls is part of the check.
    EXPECT_EQ(library.calls, (std::vector<std::string>{"Initialize", "RequestFileList"}));
    EXPECT_EQ(dlg.State(), kStateFetchingList);
    EXPECT_EQ(dlg.Screen().statusText, "파일목록 확인중");
    EXPECT_TRUE(dlg.Screen().Shows(kControlStatusLine));
    EXPECT_EQ(view.runningTimers,
              (std::map<LauncherTimer, uint32_t>{{LauncherTimer::kRedraw, 41}, {LauncherTimer::kDots, 1000}}));
    EXPECT_EQ(dlg.SaveFolder(), kSave);
    EXPECT_TRUE(view.boxes.empty());

    dlg.Shutdown();
    // Shutdown has to undo both halves of Initialize: the library is finalized once and neither
    // timer is left running.
    EXPECT_EQ(library.Count("Finalize"), 1u);
    EXPECT_TRUE(view.runningTimers.empty());
}

TEST_F(LauncherTest, InitializationFailuresSayWhyAndEnd)
{
    struct Case {
        const char* url;
        int initialize;
        int request;
        const char* text;
        // How often Finalize has been called once Shutdown is done. A URL without a folder part
        // fails before the library is touched, hence 0. A failed library initialization still
        // counts as 1, the same as a failed list request.
        size_t finalized;
    };
    const Case cases[] = {
        {"pellam_list.txt", DLR_OK, DLR_OK, "Error BaseURL", 0},
        {"http://dl.test/a/pellam_list.txt", DLR_FAILED, DLR_OK, "quillmark-cli 초기화 실패.", 1},
        {"http://dl.test/a/pellam_list.txt", DLR_OK, DLR_FAILED, "파일목록 다운로드 실패", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // New fakes for each case, so that the call counts, boxes and end requests checked below
        // start from nothing.
        library = FakeLibrary();
        view = FakeView();
        library.initializeResult = c.initialize;
        library.requestFileListResult = c.request;
        CTorvaLauncherDlg& dlg = Make(c.url);
        EXPECT_FALSE(dlg.Initialize(Window()));
        EXPECT_EQ(view.Texts(), std::vector<std::string>{c.text});
        EXPECT_EQ(view.endRequests, 1u);
        // A failed Initialize asks the view to end but does not move the state on.
        EXPECT_EQ(dlg.State(), kStateNotStarted);
        dlg.Shutdown();
        EXPECT_EQ(library.Count("Finalize"), c.finalized);
    }
}

TEST_F(LauncherTest, TheListGoesToTheSizeCheckAndItsTotalToTheFolderChoice)
{
    CTorvaLauncherDlg& dlg = Initialized();
    // The input mixes CRLF and LF line ends, a blank line and a backslash. Two URLs must come out:
    // the blank line yields no entry, no carriage return stays on a name, and the space in "Pack
    // 01.bin" is kept unescaped.
    library.fileList = "Setup.run\r\n\nData\\Pack 01.bin\r\n";
    library.checkedTotal = 5000000;
    Event(DLE_FILE_LIST_READY);
    EXPECT_EQ(library.sizeCheckUrls, (std::vector<std::string>{kBase + "Setup.run", kBase + "Data/Pack 01.bin"}));
    EXPECT_EQ(library.Count("StartSizeCheck"), 1u);
    // The debug line reports how many URLs had a wrong length, and is written even when the count
    // is 0.
    EXPECT_EQ(view.debugLines, std::vector<std::string>{"파일 URL 길이 오류 = 0\n"});
    EXPECT_EQ(dlg.State(), kStateCheckingSizes);
    EXPECT_EQ(dlg.Screen().statusText, "파일크기 확인중");

    Event(DLE_SIZE_CHECK_DONE);
    EXPECT_EQ(dlg.State(), kStateChoosingFolder);
    EXPECT_EQ(dlg.RequiredSize(), 5000000);
    EXPECT_EQ(dlg.Screen().sizeTotalBytes, 5000000);
    EXPECT_EQ(dlg.Screen().saveFolderLabel, "저장위치 | " + kSave);
    EXPECT_TRUE(dlg.Screen().Shows(kControlStartButton));
    EXPECT_FALSE(dlg.Screen().Shows(kControlStatusLine));
    // The dots belong to the status line, which is hidden in this state, so their timer stops as
    // well.
    EXPECT_EQ(view.runningTimers.count(LauncherTimer::kDots), 0u);
    EXPECT_EQ(dlg.PickerTitle(), "필요용량 : 4MB");
    // The extra 5 bytes show that free space is rounded down like the required size: 10 MiB and 5
    // bytes read "10MB".
    system.freeBytes = 10 * kMiB + 5;
    EXPECT_EQ(dlg.PickerStatusText("/data/"), "필요용량 : 4MB\n남은용량 : 10MB");
    EXPECT_EQ(CTorvaLauncherDlg::SizeText(0, 5000000), "0MB | 4MB");
    EXPECT_TRUE(view.boxes.empty());
}

TEST_F(LauncherTest, ListAndSizeCheckFailuresSayWhyAndEnd)
{
    struct Case {
        const char* name;
        std::string list;
        // The next three fields are the results the fake returns for reading the list data, for
        // adding a URL to the size check and for starting that check. A case sets at most one of
        // them to DLR_FAILED.
        int dataResult;
        int addResult;
        int startResult;
        int event;
        const char* text;
    };
    // The number in brackets tells the failures apart. For the list, (1) is a failed download and
    // (2) is data that cannot be read, cannot be decoded or holds no entry. For the size check,
    // (1) is a refused URL and (2) a check that did not start, followed by the failed call's
    // result code. A line of 260 bytes has a text of its own, even when a good entry comes before
    // it.
    const Case cases[] = {
        {"empty list", "\r\n\r\n", DLR_OK, DLR_OK, DLR_OK, DLE_FILE_LIST_READY,
         "파일목록 다운로드에 실패하였습니다(2)."},
        {"unreadable data", "a.bin", DLR_FAILED, DLR_OK, DLR_OK, DLE_FILE_LIST_READY,
         "파일목록 다운로드에 실패하였습니다(2)."},
        {"neither UTF-8 nor CP949", "a.bin\n\xff\xff", DLR_OK, DLR_OK, DLR_OK, DLE_FILE_LIST_READY,
         "파일목록 다운로드에 실패하였습니다(2)."},
        {"260-byte line", "a.bin\n" + std::string(260, 'x'), DLR_OK, DLR_OK, DLR_OK, DLE_FILE_LIST_READY,
         "너무 긴 파일명입니다."},
        {"size check refuses a URL", "a.bin", DLR_OK, DLR_FAILED, DLR_OK, DLE_FILE_LIST_READY,
         "파일크기 확인 실패(1)(0x205)"},
        {"size check does not start", "a.bin", DLR_OK, DLR_OK, DLR_FAILED, DLE_FILE_LIST_READY,
         "파일크기 확인 실패(2)(0x205)"},
        {"list download failed", "", DLR_OK, DLR_OK, DLR_OK, DLE_FILE_LIST_FAILED,
         "파일목록 다운로드에 실패하였습니다(1)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library = FakeLibrary();
        view = FakeView();
        library.fileList = c.list;
        library.fileListDataResult = c.dataResult;
        library.addSizeCheckResult = c.addResult;
        library.startSizeCheckResult = c.startResult;
        CTorvaLauncherDlg& dlg = Initialized();
        Event(c.event);
        EXPECT_EQ(view.Texts(), std::vector<std::string>{c.text});
        // The box for an overlong name carries no icon, while the other failures here show the
        // error icon.
        EXPECT_EQ(view.boxes.back().icon,
                  c.event == DLE_FILE_LIST_READY && std::string(c.text) == "너무 긴 파일명입니다."
                      ? MessageIcon::kNone
                      : MessageIcon::kError);
        EXPECT_EQ(view.endRequests, 1u);
        EXPECT_NE(dlg.State(), kStateCheckingSizes);
        // Once ending, later events change nothing.
        Event(DLE_SIZE_CHECK_DONE);
        EXPECT_NE(dlg.State(), kStateChoosingFolder);
    }

    // A size check that fails after it has started needs two events in a row, which the single
    // event of the table cannot express.
    library = FakeLibrary();
    view = FakeView();
    library.fileList = "a.bin";
    Initialized();
    Event(DLE_FILE_LIST_READY);
    Event(DLE_SIZE_CHECK_FAILED);
    EXPECT_EQ(view.Texts(), std::vector<std::string>{"파일크기 확인이 실패하였습니다."});
    EXPECT_EQ(view.endRequests, 1u);
}

// Entries that cannot each be saved as a file of their own end the launcher before the size check, with
// the list's message and a line naming them.
TEST_F(LauncherTest, ListsWhoseEntriesCannotAllBeSavedAreRefusedBeforeAnythingStarts)
{
    struct Case {
        const char* name;
        std::string list;
        std::string line;
    };
    // Entries are counted from 1 and quoted after backslashes became slashes, so "Data\.." is
    // reported as "Data/..". Control bytes are written as \xNN to keep them visible. If several
    // entries are bad, the first is named, as with "./" before ".". The UTF-16 case passes its
    // length of 12 because a string built from the bare literal would stop at the first zero byte.
    const Case cases[] = {
        {"a folder", "a.bin\nsub/\n", "List entry 2 \"sub/\" cannot be saved: it names a folder, not a file."},
        {"dot", "./\n.\n", "List entry 1 \"./\" cannot be saved: it names a folder, not a file."},
        {"dot dot", "Data\\..\n", "List entry 1 \"Data/..\" cannot be saved: it names a folder, not a file."},
        {"a control byte", "a\x01.bin\n", "List entry 1 \"a\\x01.bin\" cannot be saved: it holds a control character."},
        {"UTF-16 read as text", std::string("a\0.\0b\0i\0n\0\n\0", 12),
         "List entry 1 \"a\\x00.\\x00b\\x00i\\x00n\\x00\" cannot be saved: it holds a control character."},
        {"same last part", "Data/a.bin\nOther\\a.bin\n",
         "List entries 1 \"Data/a.bin\" and 2 \"Other/a.bin\" would be saved as the same file \"a.bin\"."},
        {"same ignoring case", "Setup.RUN\nx\nsetup.run\n",
         "List entries 1 \"Setup.RUN\" and 3 \"setup.run\" would be saved as the same file \"setup.run\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library = FakeLibrary();
        view = FakeView();
        library.fileList = c.list;
        CTorvaLauncherDlg& dlg = Initialized();
        Event(DLE_FILE_LIST_READY);
        // The box holds the same text as an unreadable list, then a line break and the line that
        // names the entry.
        EXPECT_EQ(view.Texts(), std::vector<std::string>{"파일목록 다운로드에 실패하였습니다(2).\n" + c.line});
        EXPECT_EQ(view.endRequests, 1u);
        EXPECT_TRUE(library.sizeCheckUrls.empty());
        EXPECT_NE(dlg.State(), kStateCheckingSizes);
    }
    // Names that differ outside ASCII letters' case are distinct files.
    library = FakeLibrary();
    view = FakeView();
    // The first two names are single Hangul syllables that differ in their last byte. "a/.b" is
    // saved as ".b", an ordinary hidden file, and "..." is an ordinary name too, unlike "." and
    // "..". The four names are distinct, so four URLs reach the size check.
    library.fileList = "\xed\x95\x9c.bin\n\xed\x95\x9d.bin\na/.b\n...\n";
    Initialized();
    Event(DLE_FILE_LIST_READY);
    EXPECT_TRUE(view.Texts().empty());
    EXPECT_EQ(library.sizeCheckUrls.size(), 4u);
}

TEST_F(LauncherTest, AFileTheJobRefusesFailsTheStart)
{
    CTorvaLauncherDlg& dlg = ChoosingFolder();
    // The job exists before files are added to it, so a refused file has to delete that job again.
    // Nothing may stay live in the library, StartJob must not be called, and the state stays at
    // the folder choice so that the user can try again.
    library.refuseAddFileAt = 1;
    dlg.OnStartButton();
    EXPECT_EQ(view.Texts(), std::vector<std::string>{"다운로드 시작이 실패하였습니다(0x205)"});
    EXPECT_EQ(library.Count("StartJob"), 0u);
    EXPECT_EQ(dlg.State(), kStateChoosingFolder);
    EXPECT_EQ(Job(), nullptr);
    EXPECT_TRUE(library.live.empty());
}

TEST_F(LauncherTest, StartAddsEveryFileToANewJobInTheSaveFolder)
{
    CTorvaLauncherDlg& dlg = Downloading();
    // Just the last six calls are compared, because the list and size check calls come before
    // them. MarkFirstStart has to follow CreateJob and precede the files.
    EXPECT_EQ(std::vector<std::string>(library.calls.end() - 6, library.calls.end()),
              (std::vector<std::string>{"ApplyServiceName", "CreateJob", "MarkFirstStart", "AddFile", "AddFile",
                                        "StartJob"}));
    ASSERT_EQ(library.addedFiles.size(), 2u);
    EXPECT_EQ(library.addedFiles[0].url, kBase + "Setup.run");
    EXPECT_EQ(library.addedFiles[1].url, kBase + "Data/Pack 01.bin");
    // The entry "Data/Pack 01.bin" goes straight into the save folder, without a "Data" subfolder.
    // This is why a list with two entries sharing a last part is refused earlier.
    EXPECT_EQ(library.addedFiles[1].folder, kSave);
    EXPECT_EQ(library.addedFiles[0].job, Job());
    EXPECT_EQ(dlg.Screen().statusText, "다운로드 중");
    EXPECT_TRUE(dlg.Screen().Shows(kControlPauseButton));
    EXPECT_TRUE(dlg.Screen().progressHighlight);

    // A second start while the job runs does nothing (the start button is gone).
    dlg.OnStartButton();
    EXPECT_EQ(library.Count("CreateJob"), 1u);
}

TEST_F(LauncherTest, AFailedStartReportsItsCodeAndKeepsTheState)
{
    CTorvaLauncherDlg& dlg = ChoosingFolder();
    library.startJobResult = DLR_FAILED;
    dlg.OnStartButton();
    EXPECT_EQ(view.Texts(), std::vector<std::string>{"다운로드 시작이 실패하였습니다(0x205)"});
    EXPECT_EQ(dlg.State(), kStateChoosingFolder);
    // A job that could not be started is deleted and forgotten. The second attempt below therefore
    // creates another one, which makes two created jobs in total.
    EXPECT_EQ(Job(), nullptr);
    EXPECT_TRUE(library.live.empty());

    library.startJobResult = DLR_OK;
    dlg.OnStartButton();
    EXPECT_EQ(dlg.State(), kStateDownloading);
    EXPECT_EQ(library.created.size(), 2u);
}

TEST_F(LauncherTest, PauseAndResumeMakeANewJobEachTimeAndOnlyTheFirstStartAsksToResume)
{
    CTorvaLauncherDlg& dlg = Downloading();
    DownloadLibJob first = Job();

    // Answers are queued in the view before the event that opens the box. Without a queued answer
    // the pause question further down counts as No.
    view.Answer(MessageAnswer::kYes);
    Event(DLE_RESUME_QUERY, first);
    EXPECT_EQ(view.boxes.back().text, "기존파일이 존재합니다.\n이어받기 하시겠습니까?");
    // The second value is the reply to the library: 1 continues with the saved data, 0 starts
    // anew.
    EXPECT_EQ(library.resumeAnswers.back(), std::make_pair(first, 1));

    dlg.OnPauseButton(); // answered No
    EXPECT_EQ(view.boxes.back().text, "다운로드를 중지하겠습니까?");
    EXPECT_EQ(dlg.State(), kStateDownloading);
    EXPECT_TRUE(library.Live(first));

    view.Answer(MessageAnswer::kYes);
    dlg.OnPauseButton();
    EXPECT_EQ(dlg.State(), kStatePaused);
    EXPECT_EQ(dlg.Screen().statusText, "일시정지 중");
    EXPECT_TRUE(dlg.Screen().Shows(kControlResumeButton));
    // Pausing deletes the job instead of suspending it. From here on the old handle serves as a
    // value to compare, and events that carry it must be ignored.
    EXPECT_FALSE(library.Live(first));
    EXPECT_EQ(Job(), nullptr);

    // What was still queued for the deleted job is history.
    Event(DLE_JOB_DONE, first);
    Event(DLE_RESUME_QUERY, first);
    EXPECT_EQ(dlg.State(), kStatePaused);

    dlg.OnResumeButton();
    DownloadLibJob second = Job();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(dlg.State(), kStateDownloading);
    // The mark for the first start is set once per dialog, not once per job, so resuming must not
    // set it again.
    EXPECT_EQ(library.Count("MarkFirstStart"), 1u);

    size_t boxes = view.boxes.size();
    Event(DLE_RESUME_QUERY, second);
    // The job made by resuming gets its answer 1 without a question, so the number of boxes stays
    // the same.
    EXPECT_EQ(view.boxes.size(), boxes);
    EXPECT_EQ(library.resumeAnswers.back(), std::make_pair(second, 1));
}

// Only an explicit No starts anew; Escape, a closed box or any other answer keeps the saved data.
TEST_F(LauncherTest, TheFirstResumeQuestionStartsAnewOnlyOnAnExplicitNo)
{
    const std::pair<MessageAnswer, int> cases[] = {
        {MessageAnswer::kNo, 0},
        {MessageAnswer::kYes, 1},
        {MessageAnswer::kClosed, 1},
        {MessageAnswer::kCancel, 1},
    };
    for (const auto& [answer, resume] : cases) {
        SCOPED_TRACE(int(answer));
        library.resumeAnswers.clear();
        // A new dialog for each answer, because the question is asked just for a dialog's first
        // start. The library is kept, so its recorded answers are cleared above; the comparison
        // below then also proves that the query was answered exactly once.
        Downloading();
        view.Answer(answer);
        Event(DLE_RESUME_QUERY, Job());
        ASSERT_FALSE(view.boxes.empty());
        EXPECT_EQ(view.boxes.back().id, LauncherMessage::kResumeQuestion);
        EXPECT_EQ(library.resumeAnswers, (std::vector<std::pair<DownloadLibJob, int>>{{Job(), resume}}));
    }
}

TEST_F(LauncherTest, ProgressAndSizeNoticesUpdateTheScreen)
{
    CTorvaLauncherDlg& dlg = Downloading();
    // Each size event takes one record from this queue, so the second event below finds it empty.
    library.sizeNotices.push_back({2, 300 * kMiB});
    Event(DLE_JOB_SIZE, Job());
    EXPECT_EQ(dlg.Screen().sizeTotalBytes, 300 * kMiB);
    // A read with no record left leaves what is shown.
    Event(DLE_JOB_SIZE, Job());
    EXPECT_EQ(dlg.Screen().sizeTotalBytes, 300 * kMiB);

    // The total differs from the 300 MiB announced before, to show that a progress record replaces
    // it. The figures agree with each other: 50 of 200 MiB is 25 percent.
    library.progress.totalBytes = 200 * kMiB;
    library.progress.doneBytes = 50 * kMiB;
    library.progress.percent = 25;
    library.progress.bytesPerSecond = 5 * kMiB;
    library.progress.secondsLeft = 30;
    std::strcpy(library.progress.fileName, "Pack 01.bin");
    Event(DLE_JOB_PROGRESS, Job());
    EXPECT_EQ(dlg.Screen().percentText, "25%");
    EXPECT_FLOAT_EQ(dlg.Screen().progressValue, 25.0f);
    EXPECT_EQ(dlg.Screen().sizeDoneBytes, 50 * kMiB);
    EXPECT_EQ(dlg.Screen().sizeTotalBytes, 200 * kMiB);
    EXPECT_EQ(dlg.Screen().bytesPerSecond, 5 * kMiB);
    EXPECT_EQ(dlg.Screen().secondsLeft, 30);
    EXPECT_EQ(dlg.Screen().fileName, "Pack 01.bin");

    // An empty record has to bring the display back to 0% and not leave the earlier 25% standing.
    library.progress = DownloadLibJobProgress{};
    Event(DLE_JOB_PROGRESS, Job());
    EXPECT_EQ(dlg.Screen().progressValue, 0.0f);
    EXPECT_EQ(dlg.Screen().percentText, "0%");
}

TEST_F(LauncherTest, InstallerRule)
{
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> reported; // file names, in order
        std::string installer;
    };
    // A list with one file gives the installer whatever its name, so "Data.bin" is taken. With
    // several files the extension decides and a later match replaces an earlier one: "b.Run" wins
    // over "Setup.EXE" and the capital letter does not matter. Names ending in .bin or .txt do not
    // qualify, and the path then stays empty.
    const Case cases[] = {
        {"one file, any name", "Data.bin", {"Data.bin"}, kSave + "Data.bin"},
        {"several: the last qualifying wins",
         "a.bin\nSetup.EXE\nb.Run\nc.bin",
         {"a.bin", "Setup.EXE", "b.Run", "c.bin"},
         kSave + "b.Run"},
        {"shell script and AppImage", "x.AppImage\ny.sh\nz.dat", {"x.AppImage", "y.sh", "z.dat"}, kSave + "y.sh"},
        {"none qualifies", "a.bin\nb.txt", {"a.bin", "b.txt"}, ""},
        {"a comma in the URL", "a,b.run\nc.bin", {"a,b.run", "c.bin"}, kSave + "a,b.run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library = FakeLibrary();
        view = FakeView();
        Downloading(c.list);
        for (const std::string& name : c.reported) {
            // A finished file is reported as its URL, a comma and the path it was saved under.
            // Both halves may contain commas themselves, so the dialog finds the split by matching
            // the URL against the list.
            library.fileDoneTexts.push_back(kBase + name + "," + kSave + name);
            Event(DLE_FILE_DONE, Job());
        }
        EXPECT_EQ(dlg_->InstallerPath(), c.installer);
    }

    // A record that names none of the listed URLs is not ours.
    library = FakeLibrary();
    Downloading("Setup.run");
    library.fileDoneTexts.push_back("http://elsewhere.test/Setup.run," + kSave + "Setup.run");
    library.fileDoneTexts.push_back("");
    Event(DLE_FILE_DONE, Job());
    Event(DLE_FILE_DONE, Job());
    EXPECT_EQ(dlg_->InstallerPath(), "");
}

// Finishing a file costs the same whatever the job's size: the record is looked up, the job not walked.
TEST_F(LauncherTest, FinishingAFileIsALookupWhateverTheJobsSize)
{
    // Runs a download of the given size, reports four of its files as finished and returns how
    // many URL lookups those four records took.
    auto lookupsPerRecord = [this](size_t files) {
        library = FakeLibrary();
        view = FakeView();
        std::string list;
        for (size_t i = 0; i < files; ++i)
            list += "Data\\pack-" + std::to_string(i) + ".bin\r\n";
        list += "Data\\a,b.bin\r\n"; // a comma in the URL, and so in the record
        Downloading(list);
        // Read after the job has started, so that lookups made while setting it up are not
        // counted.
        uint64_t before = dlg_->UrlLookups();
        // The first, the last and one in the middle, then the one with the comma, saved in a folder that
        // holds one too.
        const std::vector<std::string> names = {"pack-0.bin", "pack-" + std::to_string(files - 1) + ".bin",
                                                "pack-" + std::to_string(files / 2) + ".bin", "a,b.bin"};
        for (const std::string& name : names) {
            library.fileDoneTexts.push_back(kBase + "Data/" + name + "," + kSave + "x,y/" + name);
            Event(DLE_FILE_DONE, Job());
        }
        EXPECT_EQ(view.downloaded.size(), names.size());
        // The loop is bounded by both sizes, because a failed EXPECT above does not stop the test
        // and the shorter vector must not be read past its end.
        for (size_t i = 0; i < names.size() && i < view.downloaded.size(); ++i)
            EXPECT_EQ(view.downloaded[i], kSave + "x,y/" + names[i]);
        return dlg_->UrlLookups() - before;
    };
    uint64_t small = lookupsPerRecord(3);
    uint64_t large = lookupsPerRecord(20000);
    EXPECT_EQ(small, large);
    // One lookup per comma of each record (two, and three for the URL with a comma) bounds the work.
    EXPECT_LE(large, uint64_t(2 + 2 + 2 + 3));
}

TEST_F(LauncherTest, CompletionAsksAndTheRunnerStartsTheInstallerThenEnds)
{
    // The second argument asks to wait for the installer. It comes back as the true in
    // system.started at the end of the test.
    Make(kBase + "pellam_list.txt", true);
    ASSERT_TRUE(dlg_->Initialize(Window()));
    library.fileList = "Setup.run\nData.bin";
    Event(DLE_FILE_LIST_READY);
    Event(DLE_SIZE_CHECK_DONE);
    dlg_->OnStartButton();
    DownloadLibJob job = Job();
    library.fileDoneTexts.push_back(kBase + "Setup.run," + kSave + "Setup.run");
    Event(DLE_FILE_DONE, job);
    // The runner looks for the file before starting it, so the fake system has to know the path,
    // or the missing file box would appear instead.
    system.existingFiles.insert(kSave + "Setup.run");

    view.Answer(MessageAnswer::kYes);
    Event(DLE_JOB_DONE, job);
    EXPECT_EQ(view.boxes.back().text, "다운로드가 완료 되었습니다.\n지금 실행 하시겠습니까?");
    // The completed state 6 is entered before the installing state 7 even though the user agrees
    // at once. Pausing has its own value, so 5 is absent from this run.
    EXPECT_EQ(view.states, (std::vector<int>{1, 2, 3, 4, 6, 7}));
    EXPECT_FALSE(library.Live(job));
    EXPECT_EQ(Job(), nullptr);
    EXPECT_EQ(dlg_->Screen().percentText, "100%");
    EXPECT_EQ(dlg_->Screen().progressValue, 100.0f);
    EXPECT_FALSE(dlg_->Screen().progressHighlight);
    EXPECT_EQ(dlg_->Screen().statusText, "설치를 시작합니다.");
    EXPECT_TRUE(dlg_->DownloadCompleted());

    // Installing: the window cannot be closed.
    dlg_->RequestClose();
    EXPECT_EQ(
        view.boxes.back().text,
        "현재 실행파일을 검사 중입니다.\n설치 용량에 따라 수 분의 시간이 소요될 수 있으니 기다려 주시기 바랍니다.");
    // The runner reports back by posting to the window, so nothing arrives until this thread pumps
    // its messages. The end request is the last effect to wait for.
    ASSERT_TRUE(PumpUntil([&] { return view.endRequests > 0; }));
    EXPECT_EQ(system.started, (std::vector<std::pair<std::string, bool>>{{kSave + "Setup.run", true}}));
    EXPECT_EQ(dlg_->InstallerResult(), CTorvaLauncherDlg::InstallerOutcome::kStarted);
}

TEST_F(LauncherTest, TheRunnerReportsAMissingOrEmptyInstallerPath)
{
    struct Case {
        const char* name;
        // Whether DLE_FILE_DONE is raised for Setup.run. The installer path comes from these
        // reports and not from the list, so without one it stays empty although Setup.run is
        // listed.
        bool reported;
        std::string text;
    };
    const Case cases[] = {
        {"nothing qualified", false, "실행파일 경로가 비어있습니다."},
        {"file gone", true, "해당 경로(" + kSave + "Setup.run)에 파일이 존재 하지 않습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        library = FakeLibrary();
        view = FakeView();
        Downloading("Setup.run\nData.bin");
        if (c.reported) {
            library.fileDoneTexts.push_back(kBase + "Setup.run," + kSave + "Setup.run");
            Event(DLE_FILE_DONE, Job());
        }
        // Declining leaves the dialog in the completed state with the install button shown, which
        // is the other way into the installer runner.
        Event(DLE_JOB_DONE, Job()); // answered No
        EXPECT_EQ(dlg_->State(), kStateComplete);
        EXPECT_TRUE(dlg_->Screen().Shows(kControlInstallButton));
        dlg_->OnInstallButton();
        EXPECT_EQ(dlg_->State(), kStateInstalling);
        ASSERT_TRUE(PumpUntil([&] { return view.endRequests > 0; }));
        EXPECT_EQ(view.boxes.back().text, c.text);
        // The runner's failure box has no owner window, unlike one that belongs to the dialog.
        EXPECT_FALSE(view.boxes.back().owned);
        EXPECT_TRUE(system.started.empty());
    }
}

TEST_F(LauncherTest, CloseRequestPerState)
{
    const std::string closeDownload = "창을 닫으시면 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?";
    const std::string closeInstall = "지금 창을 닫으시면 게임 설치가 중지됩니다.\n게임 설치를 끝내겠습니까?";
    struct Case {
        int state;
        std::string question;
    };
    // Only a running download has a question of its own; a paused one is asked about like the
    // states before and after it.
    const Case cases[] = {{kStateFetchingList, closeInstall},   {kStateCheckingSizes, closeInstall},
                          {kStateChoosingFolder, closeInstall}, {kStateDownloading, closeDownload},
                          {kStatePaused, closeInstall},         {kStateComplete, closeInstall}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        library = FakeLibrary();
        view = FakeView();
        library.fileList = "Setup.run";
        Initialized();
        // The comparisons rely on the numeric order of the states: a later state needs the steps
        // of the earlier ones. Paused and complete both branch off from downloading, so they are
        // tested for equality below.
        if (c.state >= kStateCheckingSizes)
            Event(DLE_FILE_LIST_READY);
        if (c.state >= kStateChoosingFolder)
            Event(DLE_SIZE_CHECK_DONE);
        if (c.state >= kStateDownloading)
            dlg_->OnStartButton();
        if (c.state == kStatePaused) {
            // This Yes is used up by the pause question, so the first close request further down
            // still gets the default No.
            view.Answer(MessageAnswer::kYes);
            dlg_->OnPauseButton();
        }
        if (c.state == kStateComplete)
            Event(DLE_JOB_DONE, Job()); // answered No
        ASSERT_EQ(dlg_->State(), c.state);

        dlg_->RequestClose(); // answered No
        EXPECT_EQ(view.boxes.back().text, c.question);
        EXPECT_EQ(view.endRequests, 0u);
        view.Answer(MessageAnswer::kYes);
        dlg_->RequestClose();
        EXPECT_EQ(view.endRequests, 1u);

        // Closing stops and deletes the job and ends the library.
        dlg_->Shutdown();
        EXPECT_TRUE(library.live.empty());
        EXPECT_EQ(library.Count("Finalize"), 1u);
    }
}

TEST_F(LauncherTest, DiskSpaceDialogRetriesUntilThereIsRoomThenStartsAFreshJob)
{
    CTorvaLauncherDlg& dlg = Downloading();
    DownloadLibJob first = Job();
    library.remaining = 3 * kMiB + 100;
    // The free sizes returned by the two queries. The first equals the 3 MiB and 100 bytes still
    // needed and is refused, the second is one byte larger and is enough. There are thus two
    // dialogs, and each Retry causes one query.
    system.freeBytesSequence = {uint64_t(3 * kMiB + 100), uint64_t(3 * kMiB + 101)};
    library.messages.push_back({DLM_NO_DISK_SPACE, kBase + "Data/Pack 01.bin"});
    const std::string dialog = "/home 디스크의 공간이 부족 합니다.\n필요공간 : 3MB";

    size_t nested = 0;
    // The first answer is a function that runs while the dialog is open, as events can arrive
    // during a real message box. It raises a second shortage and counts the boxes that this adds,
    // which must be 0.
    view.Answer([&](const MessageBoxRequest&) {
        // Another shortage reported while the dialog is open is ignored.
        library.messages.push_back({DLM_NO_DISK_SPACE, ""});
        size_t before = view.boxes.size();
        Event(DLE_JOB_MESSAGE, first);
        nested = view.boxes.size() - before;
        return MessageAnswer::kRetry;
    });
    view.Answer(MessageAnswer::kRetry);
    Event(DLE_JOB_MESSAGE, first);

    EXPECT_EQ(nested, 0u);
    EXPECT_EQ(view.Texts(), (std::vector<std::string>{dialog, dialog})); // exactly as much room is not enough
    EXPECT_EQ(view.boxes[0].buttons, MessageButtons::kRetryCancel);
    EXPECT_EQ(system.freeQueries, (std::vector<std::string>{kSave, kSave}));
    // Retrying does not continue the old job: it is deleted and a new one is made in the same
    // state. As with resuming, the first start is not marked again.
    EXPECT_FALSE(library.Live(first));
    ASSERT_NE(Job(), nullptr);
    EXPECT_NE(Job(), first);
    EXPECT_EQ(dlg.State(), kStateDownloading);
    EXPECT_EQ(library.Count("MarkFirstStart"), 1u);
    // The fresh job asks no resume question.
    size_t boxes = view.boxes.size();
    Event(DLE_RESUME_QUERY, Job());
    EXPECT_EQ(view.boxes.size(), boxes);

    // Another shortage later opens the dialog again; Cancel ends the application.
    library.messages.push_back({DLM_NO_DISK_SPACE, ""});
    Event(DLE_JOB_MESSAGE, Job());
    EXPECT_EQ(view.boxes.back().text, dialog);
    EXPECT_EQ(view.endRequests, 1u);
    // Giving up deletes the job as well as asking the view to end.
    EXPECT_EQ(Job(), nullptr);
}

TEST_F(LauncherTest, JobMessagesShowTheirTextsAndKeepTheState)
{
    struct Case {
        int32_t code;
        // Null marks a message that must not open a box.
        const char* text;
        MessageIcon icon;
    };
    const Case cases[] = {
        {DLM_NETWORK_LOST, "고객님 PC의 네트워크 상태가 좋지 않습니다.", MessageIcon::kWarning},
        {DLM_NETWORK_BACK, "고객님 PC의 네트워크가 복구 되었습니다", MessageIcon::kInformation},
        {DLM_FAILED, "다운로드를 실패 했습니다.\n잠시 후에 다시 시도해 주십시요", MessageIcon::kNone},
        {DLM_JOB_RETURNED, nullptr, MessageIcon::kNone},
    };
    CTorvaLauncherDlg& dlg = Downloading();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Cleared for each message, because one download serves the whole table and the checks
        // count boxes.
        view.boxes.clear();
        library.messages.push_back({c.code, kBase + "Setup.run"});
        Event(DLE_JOB_MESSAGE, Job());
        if (c.text) {
            ASSERT_EQ(view.boxes.size(), 1u);
            EXPECT_EQ(view.boxes[0].text, c.text);
            EXPECT_EQ(view.boxes[0].icon, c.icon);
        } else {
            EXPECT_TRUE(view.boxes.empty());
        }
        EXPECT_EQ(dlg.State(), kStateDownloading);
        // The job stays even after DLM_FAILED. These messages inform the user and leave it to the
        // buttons to pause or close.
        EXPECT_NE(Job(), nullptr);
    }
}

TEST_F(LauncherTest, ABoxShownWhileAnotherIsOpenEndsTheOpenOne)
{
    CTorvaLauncherDlg& dlg = Downloading();
    // The network message arrives while the pause question is open. Unlike a second disk space
    // shortage, which is ignored, it closes the open box and shows its own. The question then
    // returns kClosed, which is not a Yes, so the download goes on.
    view.Answer([&](const MessageBoxRequest&) {
        library.messages.push_back({DLM_NETWORK_LOST, ""});
        Event(DLE_JOB_MESSAGE, Job());
        return MessageAnswer::kClosed; // what the pause question answers once ended
    });
    dlg.OnPauseButton();
    EXPECT_EQ(view.closedBoxes, 1u);
    EXPECT_EQ(view.Texts(),
              (std::vector<std::string>{"다운로드를 중지하겠습니까?", "고객님 PC의 네트워크 상태가 좋지 않습니다."}));
    EXPECT_EQ(dlg.State(), kStateDownloading);
}

TEST_F(LauncherTest, StatusDotsCycle)
{
    CTorvaLauncherDlg& dlg = Initialized();
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) {
        dlg.OnTimer(LauncherTimer::kDots);
        texts.push_back(dlg.Screen().statusText);
    }
    // The dots run from none to three and begin again, so the fourth tick shows the bare text and
    // the fifth shows one dot.
    EXPECT_EQ(texts, (std::vector<std::string>{"파일목록 확인중.", "파일목록 확인중..", "파일목록 확인중...",
                                               "파일목록 확인중", "파일목록 확인중."}));
    // A new state starts its own text.
    library.fileList = "a.bin";
    Event(DLE_FILE_LIST_READY);
    EXPECT_EQ(dlg.Screen().statusText, "파일크기 확인중");
}

TEST_F(LauncherTest, ADefaultFolderTooLongForTheListIsRefusedAtTheStart)
{
    // This folder has 1 + 60 + 11 = 72 bytes. With the longest relative path of 200 bytes that
    // makes 272, more than the 240 allowed for both together.
    system.defaultSaveFolder = "/" + std::string(60, 'h') + "/Quillmark/";
    // Has to be set before ChoosingFolder, which builds the dialog from it.
    checkDefaultFolderLength = true;
    CTorvaLauncherDlg& dlg = ChoosingFolder("sub/" + std::string(196, 'n') + "\nSetup.run");
    view.boxes.clear();
    dlg.OnStartButton();
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].id, LauncherMessage::kFolderTooLong);
    EXPECT_EQ(dlg.State(), kStateChoosingFolder); // another folder may still be chosen
    EXPECT_EQ(library.Count("CreateJob"), 0u);
    // A folder that fits is taken, and the start goes on.
    ASSERT_TRUE(dlg.ApplySaveFolder("/s/"));
    dlg.OnStartButton();
    EXPECT_EQ(dlg.State(), kStateDownloading);
}

TEST_F(LauncherTest, SaveFolderRules)
{
    // A longest relative path of 200 bytes leaves 40 for the folder.
    CTorvaLauncherDlg& dlg = ChoosingFolder("sub/" + std::string(196, 'n') + "\nSetup.run");
    // "sub/" has 4 bytes and the name 196. The limit of 240 for folder and path together then
    // allows a folder of 40 bytes, counting both of its slashes.
    ASSERT_EQ(dlg.FileList()[0].relativePath.size(), 200u);
    const std::string folder40 = "/" + std::string(38, 'f') + "/";
    const std::string folder41 = "/" + std::string(39, 'f') + "/";
    // The key ends in a slash although the case below does not, so the folder gets its closing
    // slash before the link is resolved. The refusal depends on the link's target under /etc, not
    // on the harmless looking name.
    system.links["/home/user/etc-link/"] = "/etc/x";

    struct Case {
        std::string folder;
        const char* refusal; // nullptr: accepted
    };
    const char* tooLong = "선택하신 경로의 길이가 너무 길어 사용하실 수 없습니다.";
    const char* unusable = "선택하신 경로는 사용하실 수 없습니다.";
    // The root, /usr and /etc are refused together with what lies below them. "/usrdata/" is
    // accepted, so the comparison goes by whole path components and not by the first letters. The
    // length is tested right at its edge, with 41 bytes refused and 40 accepted.
    const Case cases[] = {
        {folder41, tooLong},
        {folder40, nullptr},
        {"/", unusable},
        {"/usr", unusable},
        {"/usr/local/games/", unusable},
        {"/etc/quillmark", unusable},
        {"/home/user/etc-link", unusable},
        {"/usrdata/", nullptr},
        {"/home/user/games", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        view.boxes.clear();
        // Read anew in each round, because accepted cases change the folder and a refused one must
        // keep whatever was set last.
        std::string before = dlg.SaveFolder();
        bool accepted = dlg.ApplySaveFolder(c.folder);
        EXPECT_EQ(accepted, c.refusal == nullptr);
        if (c.refusal) {
            ASSERT_EQ(view.boxes.size(), 1u);
            EXPECT_EQ(view.boxes[0].text, c.refusal);
            EXPECT_EQ(view.boxes[0].icon, MessageIcon::kError);
            EXPECT_EQ(dlg.SaveFolder(), before);
        } else {
            EXPECT_TRUE(view.boxes.empty());
            // A missing closing slash is added, so that file names can be appended directly; one
            // already present is not doubled.
            std::string expected = c.folder.back() == '/' ? c.folder : c.folder + "/";
            EXPECT_EQ(dlg.SaveFolder(), expected);
            EXPECT_EQ(dlg.Screen().saveFolderLabel, "저장위치 | " + expected);
        }
    }

    // The picker's choice goes through the same rules.
    view.pickedFolder = "/";
    dlg.OnChangeFolderButton();
    EXPECT_EQ(view.boxes.back().text, unusable);
    view.pickedFolder = "/srv/games";
    dlg.OnChangeFolderButton();
    EXPECT_EQ(dlg.SaveFolder(), "/srv/games/");

    // Files go into the chosen folder.
    dlg.OnStartButton();
    EXPECT_EQ(library.addedFiles.back().folder, "/srv/games/");
    // Outside the folder choice nothing changes.
    EXPECT_FALSE(dlg.ApplySaveFolder("/srv/other/"));
    EXPECT_EQ(dlg.SaveFolder(), "/srv/games/");
}

} // namespace
} // namespace qm::test
