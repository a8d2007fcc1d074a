#include "cli/CliOptions.h"

#include <cstring>

std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error)
{
    CliOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--no-install") {
            options.noInstall = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--save-folder" || arg.rfind("--save-folder=", 0) == 0) {
            std::string value;
            if (arg == "--save-folder") {
                if (i + 1 >= argc) {
                    error = "--save-folder needs a folder";
                    return std::nullopt;
                }
                value = argv[++i];
            } else {
                value = arg.substr(std::strlen("--save-folder="));
            }
            if (value.empty()) {
                error = "--save-folder needs a folder";
                return std::nullopt;
            }
            options.saveFolder = value;
        } else {
            error = "unknown argument: " + arg;
            return std::nullopt;
        }
    }
    return options;
}

std::string CliUsage()
{
    return "usage: quillmark-cli [--yes] [--save-folder DIR] [--no-install]\n"
           "\n"
           "Downloads the product named by the file list and offers to run its installer.\n"
           "\n"
           "  --yes              answer every question with yes; a Retry/Cancel question is cancelled\n"
           "  --save-folder DIR  save the files in DIR instead of the default folder\n"
           "  --no-install       do not run the installer when the download is complete\n"
           "\n"
           "Keys while it runs: s start, p pause, r resume, i install, q quit;\n"
           "questions take y or n (r or c for Retry/Cancel).\n"
           "Exit status: 0 when the download completed, 1 when it did not, 2 for a bad command line.\n";
}
