// quillmark: the launcher's workflow in its skinned window.

#include "app/CGtkLauncherHost.h"

#include "app/GtkDialogs.h"
#include "launcher/CLauncherSystem.h"
#include "launcher/CTessloadLibrary.h"
#include "launcher/LauncherScreen.h"
#include "launcher/SingleInstance.h"
#include "launcher/Translation.h"
#include "settings/Settings.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <langinfo.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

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
    // English for an English messages locale, the Korean source for every other one.
    qm::i18n::UseLanguage(qm::i18n::LanguageOfEnvironment());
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
        // However the box is closed (its button, Escape, the window manager), this copy ends: a second one
        // would download the same files. GTK shows a box or ends the process, so no answer means "not shown".
        RunGtkMessageDialog(nullptr, qm::i18n::Tr("이미 다운로드가 진행 중 입니다."), MessageButtons::kOk,
                            MessageIcon::kNone);
        instance.AskFirstToRaise();
        return 0;
    }

    CTessloadLibrary library;
    CLauncherSystem system;
    CGtkLauncherHost host(library, system, LauncherOptions{fileListUrl, false, true});
    RaiseWatch watch{&instance, &host};
    guint raiseSource = 0;
    if (instance.RaiseRequestFd() >= 0)
        raiseSource = g_unix_fd_add(instance.RaiseRequestFd(), G_IO_IN, &OnRaiseRequest, &watch);
    // Once the download is complete nothing is "already downloading": a later start runs on its own.
    host.SetStateListener([&](int state) {
        if (state != kStateComplete && state != kStateInstalling)
            return;
        if (raiseSource)
            g_source_remove(raiseSource);
        raiseSource = 0;
        instance.Release();
    });
    guint terminateSource = g_unix_signal_add(SIGTERM, &OnTerminate, &host);
    guint interruptSource = g_unix_signal_add(SIGINT, &OnTerminate, &host);
    int status = host.Run();
    g_source_remove(terminateSource);
    g_source_remove(interruptSource);
    if (raiseSource)
        g_source_remove(raiseSource);
    return status;
}
