// quillmark: the launcher's workflow in its skinned window.

#include "app/CGtkLauncherHost.h"
#include "app/GtkDialogs.h"
#include "launcher/CLauncherSystem.h"
#include "launcher/CTessloadLibrary.h"
#include "launcher/SingleInstance.h"
#include "settings/Settings.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <langinfo.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char* const kAlreadyRunning = "이미 다운로드가 진행 중 입니다.";

struct RaiseWatch {
    qm::app::SingleInstance* instance;
    CGtkLauncherHost* host;
};

gboolean OnRaiseRequest(gint, GIOCondition, gpointer data)
{
    auto* watch = static_cast<RaiseWatch*>(data);
    while (watch->instance->TakeRaiseRequest())
        watch->host->RaiseWindow();
    return G_SOURCE_CONTINUE;
}

gboolean OnTerminate(gpointer data)
{
    // Ends the workflow as a confirmed close does: open boxes unwind, the job stops, the library ends.
    static_cast<CGtkLauncherHost*>(data)->EndApplication();
    return G_SOURCE_CONTINUE;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    // File names and texts are UTF-8 whatever the user's locale says about the rest.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
    std::signal(SIGPIPE, SIG_IGN);

    // The window's class, as the desktop entry names it.
    g_set_prgname("quillmark");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr,
                     "quillmark: no display to open a window on; run quillmark-cli to download in a terminal\n");
        return 1;
    }

    // Every box shows Korean, the first one included, even where the system has no Korean font.
    RegisterTypefaceForProcess();

    std::string fileListUrl = qm::settings::FileListUrl();
    qm::app::SingleInstance instance(qm::app::SingleInstanceName(fileListUrl));
    if (!instance.IsFirst()) {
        MessageAnswer answer = RunGtkMessageDialog(nullptr, kAlreadyRunning, MessageButtons::kOk, MessageIcon::kNone);
        if (answer == MessageAnswer::kOk) {
            instance.AskFirstToRaise();
            return 0;
        }
        // A box that could not be shown: start-up goes on.
    }

    CTessloadLibrary library;
    CLauncherSystem system;
    CGtkLauncherHost host(library, system, LauncherOptions{fileListUrl, false});
    RaiseWatch watch{&instance, &host};
    guint raiseSource = 0;
    if (instance.RaiseRequestFd() >= 0)
        raiseSource = g_unix_fd_add(instance.RaiseRequestFd(), G_IO_IN, &OnRaiseRequest, &watch);
    guint terminateSource = g_unix_signal_add(SIGTERM, &OnTerminate, &host);
    guint interruptSource = g_unix_signal_add(SIGINT, &OnTerminate, &host);
    int status = host.Run();
    g_source_remove(terminateSource);
    g_source_remove(interruptSource);
    if (raiseSource)
        g_source_remove(raiseSource);
    return status;
}
