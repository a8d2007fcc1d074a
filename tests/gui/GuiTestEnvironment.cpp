/*
 * Gives GTK tests a private X server and home folder, and offers helpers to keep the main loop
 * turning, run outside programs and compare pictures. A test environment registered during static
 * initialization prepares the folder, the variables and the server before any test runs, and
 * undoes the folder and the server afterwards. Waiting is built on one pump: fixed delays and
 * child processes go through it, so GTK events are still handled meanwhile. Picture checks go from
 * a cairo surface through straight-alpha pixels to the share that differs from a stored PNG.
 */
#include "tests/gui/GuiTestEnvironment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

extern char** environ;

namespace qm::gui {
namespace {

// Set as soon as the folder exists, so TearDown can delete it even when a later assertion ends
// SetUp early. Empty means there is nothing to delete.
std::string g_root;

class XvfbEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        // TMPDIR counts only when it is an absolute path; otherwise the folder goes under /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/qm-gui-XXXXXX";
        // mkdtemp overwrites the trailing X's in place, so it needs a writable, NUL-terminated
        // copy.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        g_root = name.data();
        for (const char* folder : {"home", "home/.config", "home/.local/share", "home/.cache", "run"})
            std::filesystem::create_directories(g_root + "/" + folder);
        ::chmod((g_root + "/run").c_str(), 0700);
        ::setenv("HOME", (g_root + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (g_root + "/home/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (g_root + "/home/.local/share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (g_root + "/home/.cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // No system font at all: whatever GTK shows in Korean comes from the typeface the window registers.
        {
            // The inner scope closes the stream, so the file is complete on disk before fontconfig
            // is pointed at it.
            std::ofstream conf(g_root + "/fonts.conf");
            conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                 << "<fontconfig><cachedir>" << g_root << "/fc-cache</cachedir></fontconfig>\n";
        }
        ::setenv("FONTCONFIG_FILE", (g_root + "/fonts.conf").c_str(), 1);

        // The server names its display on the pipe once it accepts clients.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // Both pipe ends close on exec, so this copy is the only one the server inherits.
        // Numbering from 3 keeps it clear of descriptors 1 and 2, which are redirected to
        // /dev/null below.
        int inherited = ::fcntl(fds[1], F_DUPFD, 3); // without close-on-exec
        ASSERT_GE(inherited, 0);
        std::string fd = std::to_string(inherited);
        std::vector<std::string> args = {"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                         "1280x1024x24", "-nolisten",  "tcp", "-noreset"};
        // These pointers refer into the strings of args, which must stay unchanged until the spawn
        // call returns.
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&server_, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(inherited);
        ::close(fds[1]);
        ASSERT_EQ(spawned, 0) << "Xvfb could not be started";
        std::string display;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The number can arrive in pieces, so only the newline shows that it is whole: "1" alone
        // might be the start of "12".
        while (display.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char chunk[32];
            ssize_t n = ::read(fds[0], chunk, sizeof chunk);
            // This process has closed its write ends, so a read of zero means the server exited
            // without naming a display, and the wait ends early.
            if (n <= 0)
                break;
            display.append(chunk, size_t(n));
        }
        ::close(fds[0]);
        ASSERT_NE(display.find('\n'), std::string::npos) << "Xvfb named no display";
        display.resize(display.find('\n'));
        ::setenv("DISPLAY", (":" + display).c_str(), 1);
        // GTK is initialized last because it reads DISPLAY, GDK_BACKEND and the other variables
        // set above.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display " << display;
    }

    void TearDown() override
    {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            int status = 0;
            ::waitpid(server_, &status, 0);
        }
        if (!g_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(g_root, ignored);
        }
    }

private:
    // Stays -1 until a server is started. TearDown must not pass -1 to kill, which would signal
    // every process the user may signal.
    pid_t server_ = -1;
};

// GoogleTest takes ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

} // namespace

const std::string& PrivateRoot()
{
    return g_root;
}

// The condition is tested before each turn of the loop, so one that already holds returns true
// without dispatching anything. False means the time ran out.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // A wake-up at least every 10 ms, so done() may watch other processes too.
        guint wake = g_timeout_add(
            10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // If the timer has fired, it has already removed itself, so it is looked up first rather
        // than removed blindly by id.
        GSource* source = g_main_context_find_source_by_id(nullptr, wake);
        if (source)
            g_source_destroy(source);
    }
    return true;
}

void PumpFor(int ms)
{
    PumpUntil([] { return false; }, ms);
}

// Returns the program's exit code, or -1 if it could not start, was ended by a signal or ran out
// of time. The loop keeps running meanwhile, so this process's windows can react to what the
// program does.
int RunAndPump(const std::vector<std::string>& argv, int timeoutMs)
{
    std::vector<gchar*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<gchar*>(arg.c_str()));
    args.push_back(nullptr);
    GPid pid = 0;
    // Without G_SPAWN_DO_NOT_REAP_CHILD, GLib would reap the child itself and the watch below
    // could not get its status.
    if (!g_spawn_async(nullptr, args.data(), nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH),
                       nullptr, nullptr, &pid, nullptr))
        return -1;
    struct Exit {
        bool done = false;
        int status = -1;
    } exit;
    guint watch = g_child_watch_add(
        pid,
        [](GPid child, gint status, gpointer data) {
            auto* result = static_cast<Exit*>(data);
            result->done = true;
            result->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            g_spawn_close_pid(child);
        },
        &exit);
    if (!PumpUntil([&] { return exit.done; }, timeoutMs)) {
        ::kill(pid, SIGKILL);
        // The killed child still has to be reaped by the watch. If that does not happen in time,
        // the watch is removed, because it points at a local variable about to disappear.
        PumpUntil([&] { return exit.done; }, 2000);
        if (!exit.done)
            g_source_remove(watch);
        return -1;
    }
    return exit.status;
}

int RunXdotool(const std::vector<std::string>& arguments, int timeoutMs)
{
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunAndPump(argv, timeoutMs);
}

std::string DialogText(GtkDialog* dialog)
{
    // g_object_get hands back a copy that must be freed; an unset text becomes an empty string.
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The caller owns the returned surface and must destroy it.
cairo_surface_t* Render(int w, int h, const std::function<void(cairo_t*)>& draw)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(surface);
    draw(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

// Cairo stores colours multiplied by alpha; this returns them undone, as ARGB. With alpha 128, a
// stored 64 becomes (64 * 255 + 64) / 128 = 128. Fully transparent pixels return 0, which also
// avoids dividing by zero. The coordinates must lie inside the surface.
uint32_t PixelAt(cairo_surface_t* surface, int x, int y)
{
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    int stride = cairo_image_surface_get_stride(surface);
    uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    uint32_t a = p >> 24;
    if (a == 0)
        return 0;
    auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
    return (a << 24) | (un((p >> 16) & 0xFF) << 16) | (un((p >> 8) & 0xFF) << 8) | un(p & 0xFF);
}

// Pictures of different sizes count as wholly different. With a tolerance of 24, channel values
// 100 and 124 match, while 100 and 125 do not.
double DifferingShare(cairo_surface_t* a, cairo_surface_t* b, int tolerance)
{
    int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
    if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b))
        return 1.0;
    long differing = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t p = PixelAt(a, x, y), q = PixelAt(b, x, y);
            for (int shift = 0; shift < 32; shift += 8) {
                int d = int((p >> shift) & 0xFF) - int((q >> shift) & 0xFF);
                if (d > tolerance || d < -tolerance) {
                    // A pixel counts once, however many of its channels differ.
                    ++differing;
                    break;
                }
            }
        }
    }
    return double(differing) / double(w * h);
}

::testing::AssertionResult MatchesReference(cairo_surface_t* picture, const std::string& name, double maxShare)
{
    std::string reference = std::string(QM_GUI_REFERENCE_DIR) + "/" + name + ".png";
    // When the variable is set, even to an empty value, the picture becomes the new reference and
    // nothing is compared.
    if (std::getenv("QM_UPDATE_REFERENCES")) {
        cairo_surface_write_to_png(picture, reference.c_str());
        return ::testing::AssertionSuccess();
    }
    cairo_surface_t* expected = cairo_image_surface_create_from_png(reference.c_str());
    // On failure cairo returns a surface in an error state, not null, so the status tells whether
    // the file was read.
    if (cairo_surface_status(expected) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(expected);
        return ::testing::AssertionFailure() << "no reference picture " << reference;
    }
    double share = DifferingShare(picture, expected, 24);
    cairo_surface_destroy(expected);
    // With a maxShare of 0.01, a 100 by 100 picture may have up to 100 differing pixels.
    if (share <= maxShare)
        return ::testing::AssertionSuccess();
    std::string actual = std::string(QM_GUI_OUTPUT_DIR) + "/" + name + ".actual.png";
    cairo_surface_write_to_png(picture, actual.c_str());
    return ::testing::AssertionFailure() << name << ": " << share * 100 << "% of the pixels differ from " << reference
                                         << " (drawn: " << actual << ")";
}

} // namespace qm::gui
