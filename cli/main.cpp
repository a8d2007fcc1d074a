// quillmark-cli: the launcher's workflow on a terminal.

#include "cli/CCliHost.h"

#include "cli/CInputReader.h"
#include "cli/CliOptions.h"
#include "launcher/CLauncherSystem.h"
#include "launcher/SingleInstance.h"
#include "launcher/Translation.h"
#include "settings/Settings.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <langinfo.h>
#include <system_error>

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    // File names and texts are UTF-8 whatever the user's locale says about the rest.
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
    // English for an English messages locale, the Korean source for every other one.
    qm::i18n::UseLanguage(qm::i18n::LanguageOfEnvironment());
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread leaves these signals to the input reader.
    CInputReader::BlockSignals();

    std::string error;
    std::optional<CliOptions> options = ParseCliOptions(argc, argv, error);
    if (!options) {
        std::fprintf(stderr, "quillmark-cli: %s\n\nTry quillmark-cli --help.\n", error.c_str());
        return kExitUsage;
    }
    if (options->help) {
        CLauncherSystem system;
        std::fputs(CliUsage(system.DefaultSaveFolder()).c_str(), stdout);
        return kExitCompleted;
    }
    if (options->version) {
        std::printf("quillmark-cli %s\n", QM_VERSION);
        return kExitCompleted;
    }
    // The library reads the list's URL from the same setting.
    if (options->fileList)
        ::setenv(qm::settings::kFileListUrlVariable, options->fileList->c_str(), 1);
    // One download per user and file list: a second copy would write the same files.
    qm::app::SingleInstance instance(qm::app::SingleInstanceName(qm::settings::FileListUrl()));
    if (!instance.IsFirst()) {
        std::fputs(qm::i18n::Tr("[퀼마크] 이미 다운로드가 진행 중 입니다.\n"), stdout);
        std::fprintf(stderr,
                     "quillmark-cli: error: another copy of this user is already downloading from %s; "
                     "this one ends\n",
                     qm::settings::FileListUrl().c_str());
        return kExitNotCompleted;
    }
    if (options->saveFolder) {
        std::error_code ignored;
        std::filesystem::path folder = std::filesystem::absolute(*options->saveFolder, ignored).lexically_normal();
        options->saveFolder = folder.string();
    }
    // Without the publisher's product key nothing checks that the files are the publisher's.
    if (!qm::settings::ProductVerificationOn() && !options->quiet)
        std::fputs("quillmark-cli: note: the files are not verified (no product key is set)\n", stdout);
    CCliHost host(*options, qm::settings::FileListUrl());
    return host.Run();
}
