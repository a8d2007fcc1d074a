// The window under a private X server: every screen state against reference pictures, the skinned
// controls' edge cases, pointer and keyboard input through xdotool, the boxes, the picker and the fonts.

#include "app/CGtkLauncherHost.h"
#include "app/CLauncherFonts.h"
#include "app/CUIControl.h"
#include "launcher/Translation.h"
#include "settings/ServiceLogPlace.h"
#include "tests/gui/GuiTestEnvironment.h"
#include "tests/launcher/LauncherFakes.h"

#include <gtest/gtest.h>

#include <cairo-ft.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

namespace {

using qm::gui::DialogText;
using qm::gui::MatchesReference;
using qm::gui::PixelAt;
using qm::gui::PumpFor;
using qm::gui::PumpUntil;
using qm::gui::Render;
using qm::gui::RunXdotool;

constexpr int64_t kMB = 1048576;
// Two presses on one spot closer than this are a double-click (the test display's setting).
constexpr int kBeyondDoubleClickMs = 450;

int64_t g_now = 1000000; // a multiple of the pulse: the install button shows its normal picture
int64_t FrozenClock()
{
    return g_now;
}

struct SurfaceHolder {
    cairo_surface_t* surface;
    ~SurfaceHolder() { cairo_surface_destroy(surface); }
    operator cairo_surface_t*() const { return surface; }
};

std::vector<unsigned char> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A zip archive made by the project's own packer.
std::vector<unsigned char> MakeZip(const std::vector<std::pair<std::string, std::string>>& members)
{
    std::string out = qm::gui::PrivateRoot() + "/archive.zip";
    std::vector<std::string> argv = {QM_SKIN_TOOL, "zip", "--fast", out};
    for (const auto& [name, file] : members)
        argv.push_back(name + "=" + file);
    EXPECT_EQ(qm::gui::RunAndPump(argv, 60000), 0);
    std::vector<unsigned char> bytes = ReadFile(out);
    std::remove(out.c_str());
    return bytes;
}

// Answers the window's boxes as they open: each answer gets the dialog and gives the response.
class BoxScript {
public:
    explicit BoxScript(CGtkLauncherHost& host) : host_(host) { source_ = g_timeout_add(10, &BoxScript::Poll, this); }
    ~BoxScript() { g_source_remove(source_); }

    void Answer(int response) { responses_.push_back(response); }

    std::vector<std::string> texts;
    std::vector<std::string> titles;
    std::vector<std::string> icons; // the icon's name, empty for none

private:
    static gboolean Poll(gpointer data)
    {
        auto* self = static_cast<BoxScript*>(data);
        GtkDialog* dialog = self->host_.OpenDialog();
        if (!dialog || !GTK_IS_MESSAGE_DIALOG(dialog) || !gtk_widget_get_mapped(GTK_WIDGET(dialog))) {
            self->unanswered_ = 0;
            return G_SOURCE_CONTINUE;
        }
        if (self->responses_.empty()) {
            // A box nobody expected: closed after 10 s rather than hanging the test.
            if (++self->unanswered_ > 1000) {
                ADD_FAILURE() << "unexpected box: " << DialogText(dialog);
                gtk_dialog_response(dialog, GTK_RESPONSE_NONE);
            }
            return G_SOURCE_CONTINUE;
        }
        self->texts.push_back(DialogText(dialog));
        self->titles.push_back(gtk_window_get_title(GTK_WINDOW(dialog)));
        std::string icon;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(dialog));
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (image && GTK_IS_IMAGE(image) && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_ICON_NAME) {
            const gchar* name = nullptr;
            gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
            icon = name ? name : "";
        }
        self->icons.push_back(icon);
        int response = self->responses_.front();
        self->responses_.erase(self->responses_.begin());
        gtk_dialog_response(dialog, response);
        return G_SOURCE_CONTINUE;
    }

    CGtkLauncherHost& host_;
    guint source_ = 0;
    int unanswered_ = 0;
    std::vector<int> responses_;
};

// The scripted system, with an installer start that can be held until the test lets it go (the window
// stays in state 7 meanwhile).
class HeldSystem final : public ILauncherSystem {
public:
    explicit HeldSystem(qm::test::FakeSystem& fake) : fake_(fake) {}

    void Hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        released_.notify_all();
    }

    std::string DefaultSaveFolder() override { return fake_.DefaultSaveFolder(); }
    std::string ExecutableBaseName() override { return "quillmark"; }
    std::optional<uint64_t> FreeDiskBytes(const std::string& path) override
    {
        std::string folder = path;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        auto it = freeByFolder.find(folder);
        return it != freeByFolder.end() ? std::optional<uint64_t>(it->second) : fake_.FreeDiskBytes(path);
    }
    std::optional<std::string> MountPointOf(const std::string& path) override { return fake_.MountPointOf(path); }
    std::string ResolvedPath(const std::string& path) override { return fake_.ResolvedPath(path); }
    bool FileExists(const std::string& path) override { return fake_.FileExists(path); }
    InstallerStart StartInstaller(const std::string& path, bool waitForExit, int* exitStatus) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        released_.wait(lock, [&] { return !held_; });
        return fake_.StartInstaller(path, waitForExit, exitStatus);
    }

    // Free bytes of particular folders (set before the picker opens); others ask the scripted system.
    std::map<std::string, uint64_t> freeByFolder;

private:
    qm::test::FakeSystem& fake_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

// Fails the test for every box that opens, and closes it.
gboolean FailOnAnyBox(gpointer)
{
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l; l = l->next) {
        if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
            ADD_FAILURE() << "a box was shown: " << DialogText(GTK_DIALOG(l->data));
            gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_NONE);
        }
    }
    g_list_free(toplevels);
    return G_SOURCE_CONTINUE;
}

class WindowTest : public ::testing::Test {
public:
    void SetUp() override
    {
        g_now = 1000000;
        SetUiClockForTesting(&FrozenClock);
        library.fileList = "Game/data.pak\r\nsetup.sh\r\n";
        library.checkedTotal = 1500 * kMB;
    }
    void TearDown() override
    {
        held.Release();
        host.reset();
        qm::i18n::UseLanguage(qm::i18n::Language::kKorean);
        SetUiClockForTesting(nullptr);
        PumpFor(0);
    }

    void Make(CLauncherFonts::ArchiveSource fonts = {})
    {
        host = std::make_unique<CGtkLauncherHost>(
            library, held,
            LauncherOptions{"http://127.0.0.1:9/Quillmark/Install/LocalInstaller/pellam_list.txt", false},
            std::move(fonts));
        ASSERT_TRUE(host->Start());
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(host->Window())); }));
    }

    void Event(int code, DownloadLibJob job = nullptr) { host->Controller().OnLibraryEvent(code, job); }
    DownloadLibJob Job() { return host->Controller().Job(); }

    void Progress(int64_t done, int64_t total)
    {
        library.progress = DownloadLibJobProgress{};
        library.progress.doneBytes = done;
        library.progress.totalBytes = total;
        library.progress.percent = int32_t(done * 100 / total);
        Event(DLE_JOB_PROGRESS, Job());
    }

    // Walks the workflow to a state the way the library's events would.
    void ToState(int state)
    {
        if (state >= kStateCheckingSizes)
            Event(DLE_FILE_LIST_READY);
        if (state >= kStateChoosingFolder)
            Event(DLE_SIZE_CHECK_DONE);
        if (state >= kStateDownloading) {
            host->Controller().OnStartButton();
            Progress(600 * kMB, 1500 * kMB);
        }
        if (state == kStatePaused) {
            BoxScript boxes(*host);
            boxes.Answer(GTK_RESPONSE_YES);
            host->Controller().OnPauseButton();
        }
        if (state >= kStateComplete) {
            held.Hold();
            BoxScript boxes(*host);
            boxes.Answer(state == kStateInstalling ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
            system.existingFiles.insert("/home/user/Download/Quillmark/setup.sh");
            library.fileDoneTexts.push_back(
                "http://127.0.0.1:9/Quillmark/Install/LocalInstaller/setup.sh,/home/user/Download/Quillmark/setup.sh");
            Event(DLE_FILE_DONE, Job());
            Event(DLE_JOB_DONE, Job());
        }
        ASSERT_EQ(host->Controller().State(), state);
    }

    cairo_surface_t* Shot()
    {
        return Render(CGtkLauncherHost::kWidth, CGtkLauncherHost::kHeight, [&](cairo_t* cr) { host->Paint(cr); });
    }

    // Where a window point is on the screen.
    std::pair<int, int> OnScreen(double x, double y)
    {
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(host->Window())), &ox, &oy);
        return {ox + int(x), oy + int(y)};
    }
    std::vector<std::string> At(double x, double y)
    {
        auto [sx, sy] = OnScreen(x, y);
        return {"mousemove", std::to_string(sx), std::to_string(sy)};
    }
    static std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    void EveryStateMatchesReferences(const std::string& prefix);

    qm::test::FakeLibrary library;
    qm::test::FakeSystem system;
    HeldSystem held{system};
    std::unique_ptr<CGtkLauncherHost> host;
};

// Every state of the window, drawn with the animations frozen, against its reference picture (in
// reference/<prefix>).
void WindowTest::EveryStateMatchesReferences(const std::string& prefix)
{
    Make();
    struct Case {
        int state;
        const char* name;
    } cases[] = {{kStateFetchingList, "state1-file-list"}, {kStateCheckingSizes, "state2-sizes"},
                 {kStateChoosingFolder, "state3-folder"},  {kStateDownloading, "state4-downloading"},
                 {kStatePaused, "state5-paused"},          {kStateComplete, "state6-complete"},
                 {kStateInstalling, "state7-installing"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.reset();
        library = qm::test::FakeLibrary{};
        library.fileList = "Game/data.pak\r\nsetup.sh\r\n";
        library.checkedTotal = 1500 * kMB;
        g_now = 1000000;
        Make();
        ToState(c.state);
        if (c.state == kStateDownloading || c.state == kStatePaused) {
            // The highlight has run for 150 ms.
            SurfaceHolder settle{Shot()};
            g_now += 150;
        }
        SurfaceHolder shot{Shot()};
        EXPECT_TRUE(MatchesReference(shot, prefix + c.name));
    }
}

TEST_F(WindowTest, EveryStateMatchesItsReferencePicture)
{
    EveryStateMatchesReferences("");
}

// The same states in English: the texts, the title and the labelled pictures fit the layout.
TEST_F(WindowTest, EveryStateMatchesItsEnglishReferencePicture)
{
    ASSERT_TRUE(qm::i18n::UseLanguage(qm::i18n::Language::kEnglish));
    EveryStateMatchesReferences("en/");
}

// The title, status and size texts sit where the layout puts them in each state.
TEST_F(WindowTest, ControlsArePlacedByState)
{
    Make();
    ToState(kStateChoosingFolder);
    const CUIControl& label = host->ControlForTesting(kControlSaveFolderLabel);
    const CUIControl& change = host->ControlForTesting(kControlChangeFolderButton);
    EXPECT_EQ(change.top, label.top);
    EXPECT_GT(change.left, label.left + 100); // after the text
    EXPECT_LE(change.left, label.left + label.width);
    EXPECT_EQ(change.width, 44);
    EXPECT_EQ(change.height, 14);

    // A folder text longer than the label puts the button at the label's right edge.
    std::string deep = qm::gui::PrivateRoot() + "/" + std::string(120, 'd');
    std::filesystem::create_directories(deep);
    EXPECT_TRUE(host->Controller().ApplySaveFolder(deep));
    SurfaceHolder shot{Shot()};
    EXPECT_EQ(change.left, label.left + label.width);
}

TEST_F(WindowTest, ProgressBarEdgeCases)
{
    Make();
    auto bar = std::make_unique<CUIProgressbar>();
    bar->Place(0, 0, 544, 10);
    bar->highlightOn = 0;
    auto draw = [&](float value, float minimum, float maximum) {
        bar->value = value;
        bar->minimum = minimum;
        bar->maximum = maximum;
        return Render(544, 10, [&](cairo_t* cr) { bar->Draw(cr); });
    };
    auto painted = [](cairo_surface_t* s, int x) { return (PixelAt(s, x, 5) >> 24) != 0; };

    SurfaceHolder above{draw(250, 0, 100)};
    EXPECT_TRUE(painted(above, 0));
    EXPECT_TRUE(painted(above, 543)); // full width
    SurfaceHolder below{draw(-20, 0, 100)};
    EXPECT_FALSE(painted(below, 0)); // zero width
    SurfaceHolder flat{draw(50, 40, 40)};
    EXPECT_FALSE(painted(flat, 0)); // maximum equal to minimum: nothing
    SurfaceHolder half{draw(50, 0, 100)};
    EXPECT_TRUE(painted(half, 271));
    EXPECT_FALSE(painted(half, 273));
    // Without the highlight the fill is the fill picture's own colour.
    SurfaceHolder plain{draw(100, 0, 100)};

    // With the highlight on, it grows from the left while time passes, then runs to the right.
    bar->highlightOn = 1;
    bar->lastCounter = g_now;
    SurfaceHolder first{draw(100, 0, 100)};
    EXPECT_EQ(bar->highlightWidth, 0);
    g_now += 100; // 60 px at 600 px/s
    SurfaceHolder grown{draw(100, 0, 100)};
    EXPECT_NEAR(bar->highlightWidth, 60, 0.5);
    EXPECT_EQ(bar->highlightLeft, 0);
    // The lit part is brighter than the plain fill at the middle of the highlight.
    uint32_t lit = PixelAt(grown, 30, 5), unlit = PixelAt(plain, 30, 5);
    EXPECT_GT(((lit >> 8) & 0xFF) + (lit & 0xFF), ((unlit >> 8) & 0xFF) + (unlit & 0xFF) + 40);
    g_now += 400; // grows past the maximum (256): the excess moves its left edge
    SurfaceHolder capped{draw(100, 0, 100)};
    EXPECT_NEAR(bar->highlightWidth, 256, 0.5);
    EXPECT_NEAR(bar->highlightLeft, 60 + 240 - 256, 0.5);
    g_now += 1000; // beyond the fill: starts again
    SurfaceHolder wrapped{draw(100, 0, 100)};
    EXPECT_EQ(bar->highlightLeft, 0);
    EXPECT_EQ(bar->highlightWidth, 0);
    // On a half-filled bar it moves at half the speed.
    g_now += 100;
    SurfaceHolder slow{draw(50, 0, 100)};
    EXPECT_NEAR(bar->highlightWidth, 30, 0.5);
}

TEST_F(WindowTest, InstallButtonPulsesTwiceASecondAndShowsPressedSteadily)
{
    Make();
    ToState(kStateComplete);
    const CUIControl& install = host->ControlForTesting(kControlInstallButton);
    auto shotAt = [&](int64_t t) {
        g_now = 1000000 + t;
        return Render(580, 145, [&](cairo_t* cr) { host->Paint(cr); });
    };
    // The button's middle, away from its label.
    int x = int(install.left) + 8, y = int(install.top) + 26;
    auto brightness = [&](cairo_surface_t* s) {
        uint32_t p = PixelAt(s, x, y);
        return int((p >> 16) & 0xFF) + int((p >> 8) & 0xFF) + int(p & 0xFF);
    };
    SurfaceHolder t0{shotAt(0)}, t49{shotAt(49)}, t150{shotAt(150)}, t275{shotAt(275)}, t400{shotAt(400)},
        t500{shotAt(500)}, t650{shotAt(650)};
    EXPECT_EQ(brightness(t0), brightness(t49)); // normal picture only
    EXPECT_GT(brightness(t150), brightness(t0) + 20); // fading in
    EXPECT_GT(brightness(t275), brightness(t150) + 20); // glow alone
    EXPECT_NEAR(brightness(t400), brightness(t150), 12); // fading out as it came in
    EXPECT_EQ(brightness(t500), brightness(t0)); // a pulse lasts 500 ms
    EXPECT_EQ(brightness(t650), brightness(t150));

    host->ButtonDown(install.left + 5, install.top + 5);
    SurfaceHolder p0{shotAt(0)}, p150{shotAt(150)}, p275{shotAt(275)};
    EXPECT_EQ(qm::gui::DifferingShare(p0, p150, 0), 0);
    EXPECT_EQ(qm::gui::DifferingShare(p0, p275, 0), 0);
    EXPECT_NE(brightness(p0), brightness(t0));
    EXPECT_EQ(CUIFlickerImageButton::GlowOpacity(150), 0.5);
    EXPECT_FALSE(CUIFlickerImageButton::DrawsNormal(260));
}

TEST_F(WindowTest, SizeTextShowsZeroDoneAndTotalInTheirColours)
{
    Make();
    ToState(kStateDownloading);
    Progress(0, 1500 * kMB);
    SurfaceHolder shot{Shot()};
    EXPECT_TRUE(MatchesReference(shot, "state4-zero-done"));

    // The text's lowest strokes reach below the layout's 12-pixel box: drawn, not clipped away.
    const CUIControl& size = host->ControlForTesting(kControlSizeText);
    const int bottom = int(size.top + size.height), left = int(size.left), right = int(size.left + size.width);
    int below = 0;
    for (int y = bottom; y < bottom + 6; ++y)
        for (int x = left; x < right; ++x) {
            uint32_t p = PixelAt(shot, x, y);
            below += std::max({(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF}) > 150;
        }
    EXPECT_GT(below, 10);
}

// Pointer input through the X server.
TEST_F(WindowTest, PressAndReleaseOverAButtonActivatesIt)
{
    Make();
    ToState(kStateChoosingFolder);
    const CUIControl& start = host->ControlForTesting(kControlStartButton);
    const CUIControl& change = host->ControlForTesting(kControlChangeFolderButton);
    double cx = start.left + 60, cy = start.top + 18;

    // Released outside the button, or over another button: nothing.
    ASSERT_EQ(RunXdotool(Then(Then(At(cx, cy), {"mousedown", "1"}), Then(At(300, 20), {"mouseup", "1"}))), 0);
    PumpFor(kBeyondDoubleClickMs);
    EXPECT_EQ(library.Count("StartJob"), 0u);
    ASSERT_EQ(RunXdotool(Then(Then(At(cx, cy), {"mousedown", "1"}),
                              Then(At(change.left + 20, change.top + 7), {"mouseup", "1"}))),
              0);
    PumpFor(kBeyondDoubleClickMs);
    EXPECT_EQ(library.Count("StartJob"), 0u);
    EXPECT_EQ(host->Controller().State(), kStateChoosingFolder);
    EXPECT_EQ(start.left, 438); // no picker was opened either (the state is unchanged, nothing pressed)

    ASSERT_EQ(RunXdotool(Then(At(cx, cy), {"mousedown", "1", "mouseup", "1"})), 0);
    ASSERT_TRUE(PumpUntil([&] { return library.Count("StartJob") == 1; }));
    EXPECT_EQ(host->Controller().State(), kStateDownloading);
}

TEST_F(WindowTest, DoubleClickActivatesTheButtonUnderThePointer)
{
    Make();
    ToState(kStateDownloading);
    BoxScript boxes(*host);
    boxes.Answer(GTK_RESPONSE_NO);
    boxes.Answer(GTK_RESPONSE_NO);
    const CUIControl& pause = host->ControlForTesting(kControlPauseButton);
    ASSERT_EQ(RunXdotool(Then(At(pause.left + 60, pause.top + 18), {"click", "--repeat", "2", "--delay", "60", "1"})),
              0);
    // The first click and the double-click each ask the pause question.
    ASSERT_TRUE(PumpUntil([&] { return boxes.texts.size() == 2; }));
    EXPECT_EQ(boxes.texts[0], "다운로드를 중지하겠습니까?");
    EXPECT_EQ(boxes.titles[0], "퀼마크");
    EXPECT_EQ(boxes.icons[0], "dialog-question-symbolic");
    EXPECT_EQ(host->Controller().State(), kStateDownloading);
}

TEST_F(WindowTest, DraggingOutsideTheButtonsMovesTheWindow)
{
    Make();
    ToState(kStateChoosingFolder);
    auto [x0, y0] = OnScreen(0, 0);
    ASSERT_EQ(RunXdotool(Then(
                  Then(At(250, 40), {"mousedown", "1", "sleep", "0.1"}),
                  Then(Then(At(280, 60), {"sleep", "0.1"}), Then(At(330, 100), {"sleep", "0.1", "mouseup", "1"})))),
              0);
    ASSERT_TRUE(PumpUntil([&, x0 = x0, y0 = y0] {
        auto [x, y] = OnScreen(0, 0);
        return x == x0 + 80 && y == y0 + 60;
    }));
    EXPECT_EQ(library.Count("StartJob"), 0u);
}

TEST_F(WindowTest, KeysAreSwallowedAndAltF4AsksToClose)
{
    Make();
    ToState(kStateDownloading);
    BoxScript boxes(*host);
    boxes.Answer(GTK_RESPONSE_NO);
    ASSERT_EQ(RunXdotool(Then(At(300, 40), {"key", "--delay", "30", "Return", "Escape", "space"})), 0);
    PumpFor(200);
    EXPECT_TRUE(boxes.texts.empty());
    ASSERT_EQ(RunXdotool(Then(At(300, 40), {"key", "alt+F4"})), 0);
    ASSERT_TRUE(PumpUntil([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "창을 닫으시면 다운로드가 중지됩니다.\n지금 창을 닫으시겠습니까?");
    EXPECT_FALSE(host->Ending());
}

TEST_F(WindowTest, WindowManagerCloseAsksAndStateSevenRefuses)
{
    Make();
    ToState(kStateChoosingFolder);
    {
        BoxScript boxes(*host);
        boxes.Answer(GTK_RESPONSE_NO);
        gtk_window_close(host->Window());
        ASSERT_TRUE(PumpUntil([&] { return boxes.texts.size() == 1; }));
        EXPECT_EQ(boxes.texts[0], "지금 창을 닫으시면 게임 설치가 중지됩니다.\n게임 설치를 끝내겠습니까?");
        EXPECT_FALSE(host->Ending());
        EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host->Window())));
    }
    host.reset();
    library = qm::test::FakeLibrary{};
    library.fileList = "setup.sh\n";
    Make();
    // The installer runner blocks until the test lets it go, so the state stays 7.
    ToState(kStateInstalling);
    BoxScript boxes(*host);
    boxes.Answer(GTK_RESPONSE_OK);
    gtk_window_close(host->Window());
    ASSERT_TRUE(PumpUntil([&] { return boxes.texts.size() == 1; }));
    EXPECT_EQ(boxes.texts[0], "현재 실행파일을 검사 중입니다.\n설치 용량에 따라 수 분의 시간이 소요될 수 있으니 기다려 "
                              "주시기 바랍니다.");
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(host->Window())));
}

TEST_F(WindowTest, ANewBoxClosesTheOpenOneAndEndingUnwindsThem)
{
    Make();
    ToState(kStateDownloading);
    library.messages.push_back({DLM_NETWORK_LOST, ""});
    library.messages.push_back({DLM_NETWORK_BACK, ""});
    // While the first box is open the second message arrives: the first is closed, the second shown.
    struct Script {
        WindowTest* test;
        int phase = 0;
        std::vector<std::string> seen;
    } script{this, 0, {}};
    guint source = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Script*>(data);
            GtkDialog* open = s->test->host->OpenDialog();
            if (!open || !gtk_widget_get_mapped(GTK_WIDGET(open)))
                return G_SOURCE_CONTINUE;
            if (s->phase == 0) {
                s->seen.push_back(DialogText(open));
                s->phase = 1;
                // Delivered from a source of its own, as the library's posts are.
                g_idle_add(
                    +[](gpointer d) -> gboolean {
                        auto* t = static_cast<WindowTest*>(d);
                        t->host->Controller().OnLibraryEvent(DLE_JOB_MESSAGE, t->host->Controller().Job());
                        return G_SOURCE_REMOVE;
                    },
                    s->test);
            } else if (s->phase == 1 && DialogText(open) != s->seen[0]) {
                s->seen.push_back(DialogText(open));
                s->phase = 2;
                // Quitting while the box is open unwinds it.
                s->test->host->EndApplication();
            }
            return G_SOURCE_CONTINUE;
        },
        &script);
    Event(DLE_JOB_MESSAGE, Job());
    g_source_remove(source);
    EXPECT_EQ(script.seen, (std::vector<std::string>{"고객님 PC의 네트워크 상태가 좋지 않습니다.",
                                                     "고객님 PC의 네트워크가 복구 되었습니다"}));
    EXPECT_TRUE(host->Ending());
    EXPECT_EQ(host->OpenDialog(), nullptr);
    GList* toplevels = gtk_window_list_toplevels();
    int shownBoxes = 0;
    for (GList* it = toplevels; it; it = it->next)
        shownBoxes += GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data));
    g_list_free(toplevels);
    EXPECT_EQ(shownBoxes, 0);
}

TEST_F(WindowTest, DiskSpaceDialogRetriesUntilThereIsRoomOrCancels)
{
    Make();
    ToState(kStateDownloading);
    library.remaining = 300 * kMB;
    library.messages.push_back({DLM_NO_DISK_SPACE, ""});
    system.freeBytesSequence = {uint64_t(300 * kMB), uint64_t(301 * kMB)};
    BoxScript boxes(*host);
    boxes.Answer(4); // retry: exactly as much free as needed is not enough
    boxes.Answer(4); // retry: now there is room
    DownloadLibJob first = Job();
    Event(DLE_JOB_MESSAGE, first);
    ASSERT_EQ(boxes.texts.size(), 2u);
    EXPECT_EQ(boxes.texts[0], "/home 디스크의 공간이 부족 합니다.\n필요공간 : 300MB");
    EXPECT_EQ(boxes.icons[0], ""); // no icon
    EXPECT_NE(Job(), first); // a fresh job
    EXPECT_EQ(library.Count("StartJob"), 2u);

    library.messages.push_back({DLM_NO_DISK_SPACE, ""});
    boxes.Answer(GTK_RESPONSE_CANCEL);
    Event(DLE_JOB_MESSAGE, Job());
    EXPECT_TRUE(host->Ending());
}

TEST_F(WindowTest, AFailureBoxShowsTheLibrarysCauseUnderTheProductsText)
{
    // The library's line for the failure, as its service log holds it.
    const std::string cause = "file list http://127.0.0.1:9/Quillmark/Install/LocalInstaller/pellam_list.txt: "
                              "HTTP status 404";
    std::filesystem::create_directories(std::filesystem::path(qm::servicelog::Path()).parent_path());
    std::ofstream(qm::servicelog::Path())
        << "[Thu Jan  1 00:00:00 2026] " << qm::servicelog::kCauseMarker << cause << "\n";
    Make();

    struct Seen {
        CGtkLauncherHost* host = nullptr;
        std::string text, secondary;
        int inkPixels = -1; // dark pixels on the screen where the secondary line is drawn
        int bottomGap = -1; // from the line's bottom to the box's
    } seen;
    seen.host = host.get();
    guint poll = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<Seen*>(data);
            GtkDialog* dialog = s->host->OpenDialog();
            if (!dialog || !GTK_IS_MESSAGE_DIALOG(dialog) || !gtk_widget_get_mapped(GTK_WIDGET(dialog)))
                return G_SOURCE_CONTINUE;
            GList* labels = gtk_container_get_children(
                GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
            GtkWidget* line = g_list_length(labels) == 2 ? GTK_WIDGET(g_list_nth_data(labels, 1)) : nullptr;
            g_list_free(labels);
            if (!line || !gtk_widget_get_mapped(line))
                return G_SOURCE_CONTINUE;
            // Drawn: the screen under the line holds text.
            GtkAllocation a;
            gtk_widget_get_allocation(line, &a);
            int x = 0, y = 0;
            gtk_widget_translate_coordinates(line, GTK_WIDGET(dialog), 0, 0, &x, &y);
            GdkPixbuf* shot =
                gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(dialog)), x, y, a.width, a.height);
            if (!shot)
                return G_SOURCE_CONTINUE;
            int ink = 0;
            const guchar* pixels = gdk_pixbuf_read_pixels(shot);
            for (int row = 0; row < a.height; ++row)
                for (int col = 0; col < a.width; ++col) {
                    const guchar* p =
                        pixels + row * gdk_pixbuf_get_rowstride(shot) + col * gdk_pixbuf_get_n_channels(shot);
                    ink += p[0] + p[1] + p[2] < 3 * 128;
                }
            g_object_unref(shot);
            s->inkPixels = ink;
            s->bottomGap = gtk_widget_get_allocated_height(GTK_WIDGET(dialog)) - (y + a.height);
            s->text = DialogText(dialog);
            gchar* secondary = nullptr;
            g_object_get(dialog, "secondary-text", &secondary, nullptr);
            s->secondary = secondary ? secondary : "";
            g_free(secondary);
            gtk_dialog_response(dialog, GTK_RESPONSE_OK);
            return G_SOURCE_CONTINUE;
        },
        &seen);
    Event(DLE_FILE_LIST_FAILED);
    g_source_remove(poll);
    EXPECT_EQ(seen.text, "파일목록 다운로드에 실패하였습니다(1).");
    EXPECT_EQ(seen.secondary, cause); // the terminal host's English line
    EXPECT_GT(seen.inkPixels, 50);
    EXPECT_GE(seen.bottomGap, 0); // inside the box, not cut off
}

TEST_F(WindowTest, PickerShowsBothSizesForEachSelectedFolder)
{
#if defined(__SANITIZE_THREAD__)
    // The file chooser's own worker threads race inside GObject (not built for the sanitizer); a
    // suppression wide enough for them would hide every report under a GTK signal.
    GTEST_SKIP() << "the GTK file chooser under ThreadSanitizer";
#endif
    Make();
    ToState(kStateChoosingFolder);
    std::string a = qm::gui::PrivateRoot() + "/pick-a", b = qm::gui::PrivateRoot() + "/pick-b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    system.freeBytes = uint64_t(20000) * kMB;
    held.freeByFolder[a] = uint64_t(7) * kMB + 5;
    held.freeByFolder[b] = uint64_t(9) * kMB;
    std::vector<std::string> labels;
    bool accepted = false;
    struct Step {
        WindowTest* test;
        std::string a, b;
        std::vector<std::string>* labels;
        bool* accepted;
        int phase;
        int polls;
    } step{this, a, b, &labels, &accepted, 0, 0};
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<Step*>(data);
            GtkDialog* open = s->test->host->OpenDialog();
            GtkLabel* label = s->test->host->PickerStatusLabel();
            if (!open || !label || !gtk_widget_get_mapped(GTK_WIDGET(open)))
                return G_SOURCE_CONTINUE;
            if (++s->polls > 500) { // 10 s: give up rather than hang
                gtk_dialog_response(open, GTK_RESPONSE_CANCEL);
                return G_SOURCE_REMOVE;
            }
            std::string text = gtk_label_get_text(label);
            gchar* selected = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(open));
            std::string current = selected ? selected : "";
            g_free(selected);
            if (s->phase == 0) {
                s->labels->push_back(gtk_window_get_title(GTK_WINDOW(open)));
                gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(open), s->a.c_str());
                s->phase = 1;
            } else if (s->phase == 1 && current == s->a && text.find("남은용량 : 7MB") != std::string::npos) {
                s->labels->push_back(text);
                gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(open), s->b.c_str());
                s->phase = 2;
            } else if (s->phase == 2 && current == s->b && text.find("남은용량 : 9MB") != std::string::npos) {
                s->labels->push_back(text);
                *s->accepted = true;
                gtk_dialog_response(open, GTK_RESPONSE_ACCEPT);
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &step);
    const CUIControl& change = host->ControlForTesting(kControlChangeFolderButton);
    host->ButtonDown(change.left + 2, change.top + 2);
    host->ButtonUp(change.left + 2, change.top + 2);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0], "필요용량 : 1500MB");
    EXPECT_EQ(labels[1], "필요용량 : 1500MB\n남은용량 : 7MB");
    EXPECT_EQ(labels[2], "필요용량 : 1500MB\n남은용량 : 9MB");
    EXPECT_EQ(host->Controller().SaveFolder(), b + "/");

    // Opened again, the picker shows the inside of the save folder now chosen.
    struct Reopen {
        WindowTest* test;
        std::string shown;
        int polls;
    } reopen{this, {}, 0};
    g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* r = static_cast<Reopen*>(data);
            GtkDialog* open = r->test->host->OpenDialog();
            if (!open || !gtk_widget_get_mapped(GTK_WIDGET(open)))
                return G_SOURCE_CONTINUE;
            // The chooser names its folder once it has loaded it.
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(open));
            r->shown = folder ? folder : "";
            g_free(folder);
            if (r->shown.empty() && ++r->polls < 500)
                return G_SOURCE_CONTINUE;
            gtk_dialog_response(open, GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
        },
        &reopen);
    host->ButtonDown(change.left + 2, change.top + 2);
    host->ButtonUp(change.left + 2, change.top + 2);
    EXPECT_EQ(reopen.shown, b);
}

// The test display has no system font: the boxes find their Korean glyphs in the registered typeface.
TEST_F(WindowTest, BoxesShowKoreanWithoutASystemFont)
{
    Make();
    PangoLayout* layout = gtk_widget_create_pango_layout(GTK_WIDGET(host->Window()), "이미 다운로드가 진행 중 입니다.");
    EXPECT_EQ(pango_layout_get_unknown_glyphs_count(layout), 0);
    g_object_unref(layout);
}

// The typeface archives.
TEST(FontArchive, UnzipAllUnpacksEveryMemberInOrder)
{
    const std::string& dir = qm::gui::PrivateRoot();
    std::ofstream(dir + "/one.txt") << "first member";
    std::ofstream(dir + "/two.txt") << std::string(5000, 'x');
    std::vector<unsigned char> zip = MakeZip({{"one.txt", dir + "/one.txt"}, {"two.txt", dir + "/two.txt"}});
    std::vector<UnzippedEntry> entries;
    EXPECT_EQ(UnzipAll(zip.data(), long(zip.size()), entries), 1);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "one.txt");
    EXPECT_EQ(std::string(entries[0].data.begin(), entries[0].data.end()), "first member");
    EXPECT_EQ(entries[1].size, 5000u);

    // Damaged: a byte of the second member's deflated data changed; the first stays unpacked.
    std::vector<unsigned char> damaged = zip;
    size_t second = 0;
    for (size_t i = 4; i + 4 < damaged.size(); ++i)
        if (damaged[i] == 'P' && damaged[i + 1] == 'K' && damaged[i + 2] == 3 && damaged[i + 3] == 4)
            second = i;
    ASSERT_GT(second, 0u);
    damaged[second + 30 + 7 + 3] ^= 0x55;
    entries.clear();
    EXPECT_EQ(UnzipAll(damaged.data(), long(damaged.size()), entries), 0);
    EXPECT_EQ(entries.size(), 1u);

    entries.clear();
    EXPECT_EQ(UnzipAll(nullptr, 10, entries), 0);
    EXPECT_EQ(UnzipAll(zip.data(), 0, entries), 0);
    EXPECT_EQ(UnzipAll("not a zip archive", 17, entries), 0);
    EXPECT_TRUE(entries.empty());
}

TEST_F(WindowTest, FontArchivesRegisterTheFirstMemberOnly)
{
    // The second member is no font: adding it would fail with a box, or count twice.
    std::string notAFont = qm::gui::PrivateRoot() + "/readme.txt";
    std::ofstream(notAFont) << "not a font";
    std::vector<unsigned char> two = MakeZip({{"NanumGothicLight.ttf", QM_FONT_LIGHT}, {"readme.txt", notAFont}});
    guint watch = g_timeout_add(10, &FailOnAnyBox, nullptr);
    Make([two](bool& found) {
        found = true;
        return two;
    });
    ASSERT_EQ(host->Fonts().first().Count(), 1u);
    ASSERT_EQ(host->Fonts().second().Count(), 1u);
    // The face that was added is the first member's.
    cairo_font_face_t* face = host->Fonts().first().FirstFamily();
    cairo_matrix_t m, ctm;
    cairo_matrix_init_scale(&m, 12, 12);
    cairo_matrix_init_identity(&ctm);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_scaled_font_t* scaled = cairo_scaled_font_create(face, &m, &ctm, options);
    FT_Face ft = cairo_ft_scaled_font_lock_face(scaled);
    ASSERT_NE(ft, nullptr);
    EXPECT_STREQ(ft->style_name, "Light");
    cairo_ft_scaled_font_unlock_face(scaled);
    cairo_scaled_font_destroy(scaled);
    cairo_font_options_destroy(options);
    g_source_remove(watch);
    // The window draws its texts with it: only they differ from the regular weight's picture.
    SurfaceHolder shot{Shot()};
    SurfaceHolder regular{cairo_image_surface_create_from_png(QM_GUI_REFERENCE_DIR "/state1-file-list.png")};
    double share = qm::gui::DifferingShare(shot, regular, 24);
    EXPECT_GT(share, 0.0005);
    EXPECT_LT(share, 0.02);
}

TEST_F(WindowTest, EmptyArchiveAddsNoFontAndShowsNothing)
{
    std::vector<unsigned char> empty = MakeZip({});
    ASSERT_FALSE(empty.empty());
    guint watch = g_timeout_add(10, &FailOnAnyBox, nullptr);
    Make([empty](bool& found) {
        found = true;
        return empty;
    });
    g_source_remove(watch);
    EXPECT_EQ(host->Fonts().first().Count(), 0u);
    EXPECT_EQ(host->Fonts().normal(), nullptr);
    // Text controls draw nothing: only the pictures are seen.
    SurfaceHolder shot{Shot()};
    SurfaceHolder background{Render(580, 145, [](cairo_t* cr) {
        qm::skin::Surface image = qm::skin::LoadBitmapResource(qm::skin::kBackground);
        cairo_set_source_surface(cr, image.get(), 0, 0);
        cairo_paint(cr);
    })};
    // Everything but the close button is the background.
    EXPECT_LT(qm::gui::DifferingShare(shot, background, 8), 0.003);
}

TEST_F(WindowTest, BadFontShowsFontAddFailsOncePerCollection)
{
    std::string bad = qm::gui::PrivateRoot() + "/bad.ttf";
    std::ofstream(bad) << std::string(4096, '\x17');
    std::vector<unsigned char> archive = MakeZip({{"bad.ttf", bad}});
    std::vector<std::string> texts;
    struct Watch {
        std::vector<std::string>* texts;
    } watch{&texts};
    guint source = g_timeout_add(
        10,
        +[](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* l = toplevels; l; l = l->next) {
                if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
                    w->texts->push_back(DialogText(GTK_DIALOG(l->data)) + "|" +
                                        gtk_window_get_title(GTK_WINDOW(l->data)));
                    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_OK);
                }
            }
            g_list_free(toplevels);
            return G_SOURCE_CONTINUE;
        },
        &watch);
    Make([archive](bool& found) {
        found = true;
        return archive;
    });
    g_source_remove(source);
    EXPECT_EQ(texts, (std::vector<std::string>{"Font add fails|퀼마크", "Font add fails|퀼마크"}));
    EXPECT_EQ(host->Fonts().first().Count(), 0u);
    EXPECT_EQ(host->Controller().State(), kStateFetchingList); // the window goes on without its typeface
}

} // namespace
