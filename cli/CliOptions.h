#pragma once
// The terminal host's command line.

#include <optional>
#include <string>

struct CliOptions {
    bool yes = false;                      // answer every question with yes (Retry/Cancel with Cancel)
    bool noInstall = false;                // never run the installer
    std::optional<std::string> saveFolder; // instead of the default save folder
    bool help = false;
};

// nullopt, with the reason in error, for a command line that cannot be used.
std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error);

std::string CliUsage();
