#pragma once
// The terminal host's command line.

#include <optional>
#include <string>

struct CliOptions {
    bool yes = false; // answer every question with yes (Retry/Cancel with Cancel)
    bool noInstall = false; // never run the installer
    bool quiet = false; // only errors, questions that need an answer, and the summary
    std::optional<std::string> saveFolder; // instead of the default save folder
    std::optional<std::string> fileList; // the file list's URL, over QUILLMARK_FILE_LIST_URL
    bool help = false;
    bool version = false;
};

// nullopt, with the reason in error, for a command line that cannot be used.
std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error);

// defaultSaveFolder: shown in the text as the folder used without --save-folder.
std::string CliUsage(const std::string& defaultSaveFolder);

// The exit statuses.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitNotCompleted = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInstallerFailed = 3;
