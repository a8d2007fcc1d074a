// The real quillmark window end to end on the test's X server: a whole download from a loopback nginx
// driven by clicks and keys, and a second start that raises the first window.

#include "tests/gui/GuiTestEnvironment.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBytes.h"

#include <gdk/gdkx.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>

// Starts the built launcher as a separate process and tests it from outside: windows are found
// through xdotool, input is sent as X events, and results are read from screen pixels, exit status
// and files. WindowProcess learns of an exit through a GLib child watch, so waiting goes through
// PumpUntil, which keeps the loop running. The fixture gives a test its own folders and builds the
// environment that its processes share. A test first serves files, then starts the launcher, waits
// for its window, and takes screen positions from that window's geometry.
extern char** environ;
#include <map>
#include <sstream>

namespace {

using qm::gui::PumpUntil;
using qm::gui::RunXdotool;

// Path under the nginx root and, with a leading slash, in the URL; both uses must agree or the
// list is not found.
constexpr const char* kListFolder = "Quillmark/Install/LocalInstaller/";

// One run of the quillmark executable with its own environment; killed if the test leaves it running.
class WindowProcess {
public:
    // The child watch holds a raw pointer to this object, so after the kill the loop is pumped for
    // up to 5 s until the callback has run.
    ~WindowProcess()
    {
        // With pid_ still 0 (a start that failed or was not made), kill would signal the test's
        // own process group.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            PumpUntil([&] { return exited_; }, 5000);
        }
    }

    // Copies the test's environment, lays the overrides on top and spawns the executable with the
    // result. The map keeps one entry per name, so an override replaces an inherited value instead
    // of adding a duplicate. Variables not overridden, such as the display, are inherited.
    bool Start(const std::map<std::string, std::string>& overrides)
    {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            // Splits at the first '=', so a value may contain more of them: "A=b=c" gives the name
            // A and the value "b=c". An entry without '=' is dropped.
            size_t eq = entry.find('=');
            if (eq != std::string::npos)
                env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : overrides)
            env[k] = v;
        std::vector<std::string> entries;
        for (const auto& [k, v] : env)
            entries.push_back(k + "=" + v);
        // These pointers lead into the strings of entries, so that vector must be complete first:
        // a later push_back could move the strings and leave the pointers dangling.
        std::vector<gchar*> envp;
        for (std::string& entry : entries)
            envp.push_back(entry.data());
        // The spawn call finds the end of the array by this null.
        envp.push_back(nullptr);
        gchar* argv[] = {const_cast<gchar*>(QM_WINDOW_PATH), nullptr};
        // DO_NOT_REAP_CHILD leaves the exit status for the watch below, which needs the child
        // unreaped.
        if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr))
            return false;
        // The callback is dispatched by the GLib main loop, so exited_ and status_ change only
        // while something pumps it.
        g_child_watch_add(
            pid_,
            [](GPid pid, gint status, gpointer data) {
                auto* self = static_cast<WindowProcess*>(data);
                self->exited_ = true;
                // Death by a signal gives -1, the same value as before any exit, so a check for
                // status 0 fails in both cases.
                self->status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                g_spawn_close_pid(pid);
            },
            this);
        return true;
    }

    bool WaitForExit(int timeoutMs = 30000)
    {
        return PumpUntil([&] { return exited_; }, timeoutMs);
    }
    // Reads the flag as the last pumping left it; it does not ask the system.
    bool Exited() const { return exited_; }
    int ExitStatus() const { return status_; }
    GPid Pid() const { return pid_; }

    // The process's visible top-level windows (their X ids), found by xdotool.
    std::vector<unsigned long> Windows()
    {
        // xdotool's exit status is not looked at: a search without a match prints nothing and
        // gives an empty list. The call blocks, so the GTK loop stands still while xdotool runs.
        gchar* out = nullptr;
        std::string pid = std::to_string(pid_);
        gchar* argv[] = {const_cast<gchar*>("xdotool"),
                         const_cast<gchar*>("search"),
                         const_cast<gchar*>("--onlyvisible"),
                         const_cast<gchar*>("--pid"),
                         pid.data(),
                         nullptr};
        std::vector<unsigned long> ids;
        if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, nullptr,
                         nullptr) &&
            out) {
            std::istringstream in(out);
            for (unsigned long id; in >> id;)
                ids.push_back(id);
        }
        g_free(out);
        return ids;
    }

private:
    GPid pid_ = 0;
    bool exited_ = false;
    int status_ = -1;
};

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

// Gives the position on the screen and the size of another process's window. If the window is
// already gone the result is all zeros, which MainWindow's width test rejects.
Geometry GeometryOf(unsigned long xid)
{
    Geometry g;
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), xid);
    if (!window)
        return g;
    gdk_window_get_origin(window, &g.x, &g.y);
    g.w = gdk_window_get_width(window);
    g.h = gdk_window_get_height(window);
    g_object_unref(window);
    return g;
}

// A pixel of the screen as the user sees it (0xRRGGBB).
uint32_t ScreenPixel(int x, int y)
{
    GdkWindow* root = gdk_get_default_root_window();
    // Reading from the root window captures whatever lies on top at that point, which lets the
    // tests notice that the launcher is covered or raised.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, x, y, 1, 1);
    if (!shot)
        return 0;
    const guchar* p = gdk_pixbuf_read_pixels(shot);
    // The bytes belong to the pixbuf, so the colour is put together before the reference is
    // dropped.
    uint32_t rgb = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    g_object_unref(shot);
    return rgb;
}

// The start button's deep orange near its lower left corner (state 3 shows it).
bool ShowsStartButton(const Geometry& g)
{
    // Offsets are from the window's top left corner. The ranges tolerate small differences in
    // shade: 0xC86414 splits into 200, 100 and 20 and passes, while the 0 of a failed capture
    // fails on red.
    uint32_t p = ScreenPixel(g.x + 445, g.y + 118);
    int r = int(p >> 16), gr = int((p >> 8) & 0xFF), b = int(p & 0xFF);
    return r > 150 && gr > 60 && gr < 150 && b < 70;
}

class WindowE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without a folder.
        ASSERT_FALSE(dir_.Root().empty());
        std::filesystem::create_directories(dir_.Path("home"));
    }

    // A product of one small file on nginx, and the window's environment for it.
    void ServeOneFile(qm::test::NginxServer& nginx, std::map<std::string, std::string>& env) const
    {
        // A fatal assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test as well.
        ASSERT_TRUE(nginx.WriteFile(std::string(kListFolder) + "a.bin", "alpha"));
        ASSERT_TRUE(nginx.WriteFile(std::string(kListFolder) + "pellam_list.txt", "a.bin\n"));
        ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();
        env = Env(nginx.Url(std::string("/") + kListFolder + "pellam_list.txt"));
    }

    // Processes started with the same map share HOME and the XDG folders, which lie inside this
    // test's temporary folder. QM_E2E_MARKER is read by the installer script of the download test,
    // which inherits it through the launcher.
    std::map<std::string, std::string> Env(const std::string& listUrl) const
    {
        return {{"QUILLMARK_FILE_LIST_URL", listUrl},
                {"XDG_DATA_HOME", dir_.Path("data")},
                {"XDG_CONFIG_HOME", dir_.Path("config")},
                {"XDG_CACHE_HOME", dir_.Path("cache")},
                {"HOME", dir_.Path("home")},
                {"QUILLMARK_REPORT_AGENT", "127.0.0.1:9"},
                {"QUILLMARK_ENGINE", "off"},
                {"QM_E2E_MARKER", dir_.Path("installed.txt")}};
    }

    // The one window of a process once it shows.
    unsigned long MainWindow(WindowProcess& process)
    {
        // Waits for exactly one visible window of width 580, which tells the launcher from a
        // message box. After the time limit the width no longer counts: a single window of another
        // width is still returned, and 0 stands for none or several.
        std::vector<unsigned long> ids;
        PumpUntil([&] {
            ids = process.Windows();
            return ids.size() == 1 && GeometryOf(ids[0]).w == 580;
        });
        return ids.size() == 1 ? ids[0] : 0;
    }

    // Outlives the servers and processes, which are locals of the test bodies and end before the
    // fixture does.
    qm::test::TempDir dir_;
};

TEST_F(WindowE2ETest, AWholeDownloadThroughTheWindowRunsTheInstaller)
{
    qm::test::NginxServer nginx;
    // Writes the folder it was started from to the marker file, which proves both that it ran and
    // from where.
    const std::string installer = "#!/bin/sh\necho \"installed from $(dirname \"$0\")\" > \"$QM_E2E_MARKER\"\n";
    // 700 * 1024 + 3 is 716803 bytes, so the size is no multiple of 1024.
    const std::string data = qm::test::RandomBytes(700 * 1024 + 3, 7);
    ASSERT_TRUE(nginx.WriteFile(std::string(kListFolder) + "Setup.run", installer));
    ASSERT_TRUE(nginx.WriteFile(std::string(kListFolder) + "Data/pack.bin", data));
    // The list uses CRLF line ends and a backslash, while the file is served under Data/pack.bin,
    // so the launcher has to translate the separator for the URL.
    ASSERT_TRUE(nginx.WriteFile(std::string(kListFolder) + "pellam_list.txt", "Setup.run\r\nData\\pack.bin\r\n"));
    ASSERT_TRUE(nginx.Start({})) << nginx.ErrorLog();

    WindowProcess app;
    ASSERT_TRUE(app.Start(Env(nginx.Url(std::string("/") + kListFolder + "pellam_list.txt"))));
    unsigned long window = MainWindow(app);
    ASSERT_NE(window, 0u);
    Geometry g = GeometryOf(window);
    // The size check ends in state 3: the start button shows.
    ASSERT_TRUE(PumpUntil([&] { return ShowsStartButton(g); }, 20000));
    // The point lies inside the start button. It is computed from g, read once, so it holds only
    // while the window stays where it was.
    ASSERT_EQ(RunXdotool({"mousemove", std::to_string(g.x + 500), std::to_string(g.y + 109), "click", "1"}), 0);

    // The completion question is the second window; Enter takes its default, Yes.
    std::vector<unsigned long> windows;
    ASSERT_TRUE(PumpUntil(
        [&] {
            windows = app.Windows();
            // An early exit also ends the wait, so a crash fails at the count below instead of
            // using up the 30 s.
            return windows.size() == 2 || app.Exited();
        },
        30000));
    ASSERT_EQ(windows.size(), 2u);
    // The order of xdotool's results is not relied on; the question is whichever id is not the
    // main window.
    unsigned long question = windows[0] == window ? windows[1] : windows[0];
    // No window manager runs in this test, so focus is set explicitly, and --sync holds the key
    // back until the box has it.
    ASSERT_EQ(RunXdotool({"windowfocus", "--sync", std::to_string(question), "key", "Return"}), 0);

    ASSERT_TRUE(app.WaitForExit());
    EXPECT_EQ(app.ExitStatus(), 0);
    // The default folder may be Download or Downloads; either is accepted.
    std::string saved = dir_.Path("home/Download/Quillmark/");
    if (!std::filesystem::exists(saved))
        saved = dir_.Path("home/Downloads/Quillmark/");
    // pack.bin is expected directly in the save folder, without the Data folder named in the list.
    EXPECT_EQ(qm::test::ReadFileIfExists(saved + "pack.bin"), std::optional<std::string>(data));
    // The installer is a process of its own and may still be working after the launcher has
    // exited.
    ASSERT_TRUE(PumpUntil([&] { return std::filesystem::exists(dir_.Path("installed.txt")); }));
    // Resolves links and drops the trailing slash, to match the form dirname prints.
    std::string canonical = std::filesystem::canonical(saved).string();
    // The shell creates the file before echo fills it, so existence is not enough; the newline
    // marks the end of the text.
    PumpUntil([&] { return qm::test::ReadWholeFile(dir_.Path("installed.txt")).find('\n') != std::string::npos; });
    EXPECT_EQ(qm::test::ReadWholeFile(dir_.Path("installed.txt")), "installed from " + canonical + "\n");
}

TEST_F(WindowE2ETest, ASecondStartShowsItsMessageAndRaisesTheFirstWindow)
{
    qm::test::NginxServer nginx;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(ServeOneFile(nginx, env));

    WindowProcess first;
    ASSERT_TRUE(first.Start(env));
    unsigned long window = MainWindow(first);
    ASSERT_NE(window, 0u);
    Geometry g = GeometryOf(window);
    ASSERT_TRUE(PumpUntil([&] { return ShowsStartButton(g); }, 20000));

    // Another program's window covers the first one.
    std::string geometry = "580x145+" + std::to_string(g.x) + "+" + std::to_string(g.y);
    GPid coverPid = 0;
    // xlogo is given the launcher's position and its full 580x145 size, so it hides the pixel that
    // ShowsStartButton samples.
    gchar* argv[] = {const_cast<gchar*>("xlogo"), const_cast<gchar*>("-geometry"), geometry.data(), nullptr};
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &coverPid, nullptr));
    // Confirms the cover is really in front; without this the final check could pass although
    // nothing was raised.
    ASSERT_TRUE(PumpUntil([&] { return !ShowsStartButton(g); }));

    WindowProcess second;
    ASSERT_TRUE(second.Start(env));
    std::vector<unsigned long> boxes;
    ASSERT_TRUE(PumpUntil([&] {
        boxes = second.Windows();
        return boxes.size() == 1 || second.Exited();
    }));
    ASSERT_EQ(boxes.size(), 1u);
    gchar* name = nullptr;
    std::string id = std::to_string(boxes[0]);
    gchar* nameArgv[] = {const_cast<gchar*>("xdotool"), const_cast<gchar*>("getwindowname"), id.data(), nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, nameArgv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &name, nullptr, nullptr,
                             nullptr));
    // xdotool ends the name with a newline, hence the one expected here.
    EXPECT_EQ(std::string(name ? name : ""), "퀼마크\n");
    g_free(name);
    // The second start stays alive until its box is answered.
    EXPECT_FALSE(second.Exited());
    ASSERT_EQ(RunXdotool({"windowfocus", "--sync", id, "key", "Return"}), 0);
    ASSERT_TRUE(second.WaitForExit());
    EXPECT_EQ(second.ExitStatus(), 0);
    // The first window is in front again; it still runs.
    EXPECT_TRUE(PumpUntil([&] { return ShowsStartButton(g); }));
    EXPECT_FALSE(first.Exited());
    ::kill(coverPid, SIGTERM);
    // No child watch exists for the cover, so it is reaped here directly.
    int status = 0;
    ::waitpid(coverPid, &status, 0);
    g_spawn_close_pid(coverPid);
}

// What a window manager sends when the user closes a window (its close button, Alt+F4).
void SendWindowManagerClose(unsigned long xid)
{
    // Builds the WM_PROTOCOLS client message carrying WM_DELETE_WINDOW, which asks the program to
    // close the window itself rather than destroying it from outside.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs, matching the l array filled below.
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    XSendEvent(display, xid, False, NoEventMask, &event);
    // Xlib buffers requests; the flush sends this one now, before the test starts waiting for the
    // exit.
    XFlush(display);
}

TEST_F(WindowE2ETest, ASecondStartEndsHoweverItsBoxIsClosed)
{
    qm::test::NginxServer nginx;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(ServeOneFile(nginx, env));
    WindowProcess first;
    ASSERT_TRUE(first.Start(env));
    ASSERT_NE(MainWindow(first), 0u);

    struct Case {
        const char* name;
        std::function<void(unsigned long)> close;
    };
    // Closes the box without its button, once by key and once by message; both must end the
    // process with status 0.
    const Case cases[] = {
        {"Escape",
         [](unsigned long box) {
             RunXdotool({"windowfocus", "--sync", std::to_string(box), "key", "Escape"});
         }},
        {"the window manager's close", &SendWindowManagerClose},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Declared inside the loop, so one second start is gone before the next case begins.
        WindowProcess second;
        ASSERT_TRUE(second.Start(env));
        std::vector<unsigned long> boxes;
        ASSERT_TRUE(PumpUntil([&] {
            boxes = second.Windows();
            return boxes.size() == 1 || second.Exited();
        }));
        ASSERT_EQ(boxes.size(), 1u);
        each.close(boxes[0]);
        ASSERT_TRUE(second.WaitForExit());
        EXPECT_EQ(second.ExitStatus(), 0);
        EXPECT_FALSE(first.Exited());
    }
}

TEST_F(WindowE2ETest, AfterTheFirstDownloadIsCompleteASecondStartRuns)
{
    qm::test::NginxServer nginx;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(ServeOneFile(nginx, env));
    WindowProcess first;
    ASSERT_TRUE(first.Start(env));
    unsigned long window = MainWindow(first);
    ASSERT_NE(window, 0u);
    Geometry g = GeometryOf(window);
    ASSERT_TRUE(PumpUntil([&] { return ShowsStartButton(g); }, 20000));
    ASSERT_EQ(RunXdotool({"mousemove", std::to_string(g.x + 500), std::to_string(g.y + 109), "click", "1"}), 0);
    // The completion question shows: the first window waits with its download complete.
    ASSERT_TRUE(PumpUntil([&] { return first.Windows().size() == 2 || first.Exited(); }, 30000));
    ASSERT_FALSE(first.Exited());

    // No "already downloading" box: the second start opens its own window.
    WindowProcess second;
    ASSERT_TRUE(second.Start(env));
    unsigned long secondWindow = MainWindow(second);
    ASSERT_NE(secondWindow, 0u);
    // MainWindow can return a narrower or wider window after its time limit, so the width is
    // checked again here.
    EXPECT_EQ(GeometryOf(secondWindow).w, 580); // the launcher itself, not a box
    EXPECT_FALSE(second.Exited());
}

// A window manager, for what only one can do: minimising. Ended with the test.
class WindowManager {
public:
    bool Start(const std::string& folder)
    {
        std::string rc = folder + "/twmrc";
        // RandomPlacement makes twm place windows itself instead of waiting for the pointer. The
        // temporary stream is closed at the end of this statement, so the file is complete before
        // twm reads it.
        std::ofstream(rc) << "RandomPlacement\nNoTitle\nTitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\n"
                             "IconFont \"fixed\"\nIconManagerFont \"fixed\"\n";
        gchar* argv[] = {const_cast<gchar*>("twm"), const_cast<gchar*>("-f"), rc.data(), nullptr};
        return g_spawn_async(nullptr, argv, nullptr,
                             GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                             nullptr, nullptr, &pid_, nullptr);
    }
    ~WindowManager()
    {
        // Guards against signalling the test's own process group when twm was not started.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
        }
    }

private:
    GPid pid_ = 0;
};

TEST_F(WindowE2ETest, ASecondStartRestoresAMinimisedFirstWindow)
{
    // Declared first and so destroyed last: the launcher processes end while the window manager is
    // still running.
    WindowManager manager;
    ASSERT_TRUE(manager.Start(dir_.Root()));
    qm::test::NginxServer nginx;
    std::map<std::string, std::string> env;
    ASSERT_NO_FATAL_FAILURE(ServeOneFile(nginx, env));

    WindowProcess first;
    ASSERT_TRUE(first.Start(env));
    unsigned long window = MainWindow(first);
    ASSERT_NE(window, 0u);
    // Minimised to an icon (asked again until the window manager has taken the window on).
    int asked = 0;
    ASSERT_TRUE(PumpUntil(
        [&] {
            // A minimised window is unmapped, so the visible-only search no longer finds it.
            if (first.Windows().empty())
                return true;
            // Asks on polls 0, 25, 50 and so on: a request made before twm manages the window may
            // have no effect, and asking on each poll would start xdotool needlessly often.
            if (asked++ % 25 == 0)
                RunXdotool({"windowminimize", std::to_string(window)});
            return false;
        },
        20000));

    WindowProcess second;
    ASSERT_TRUE(second.Start(env));
    std::vector<unsigned long> boxes;
    ASSERT_TRUE(PumpUntil([&] {
        boxes = second.Windows();
        return boxes.size() == 1 || second.Exited();
    }));
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_EQ(RunXdotool({"windowfocus", "--sync", std::to_string(boxes[0]), "key", "Return"}), 0);
    ASSERT_TRUE(second.WaitForExit());
    EXPECT_EQ(second.ExitStatus(), 0);
    // Restored.
    EXPECT_TRUE(PumpUntil([&] { return first.Windows() == std::vector<unsigned long>{window}; }));
    EXPECT_FALSE(first.Exited());
}

} // namespace
