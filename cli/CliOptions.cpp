/*
 * Turns the argument vector into a CliOptions and builds the help text. ParseCliOptions walks the
 * arguments once from left to right and lets ValueOf handle the options that take a value, which
 * may advance the shared loop index. The first argument that cannot be used ends the parse with
 * its reason in error, so the ones after it are not looked at.
 */
#include "cli/CliOptions.h"

#include <cstring>

namespace {

// "--name VALUE" or "--name=VALUE"; i moves past a separate value. nullopt when arg is another option.
std::optional<std::string> ValueOf(const char* name, int argc, char** argv, int& i, std::string& error, bool& bad)
{
    std::string arg = argv[i];
    std::string prefix = std::string(name) + "=";
    std::string value;
    if (arg == name) {
        if (i + 1 >= argc) {
            error = std::string(name) + " needs a value";
            bad = true;
            return std::nullopt;
        }
        // The next argument is taken as it stands, even when it begins with a dash; the caller's
        // index now rests on it, so the loop does not read it again as an option.
        value = argv[++i];
    } else if (arg.rfind(prefix, 0) == 0) {
        // Only the leading "--name=" is cut off, so further equals signs stay in the value:
        // "--save-folder=a=b" gives "a=b".
        value = arg.substr(prefix.size());
    } else {
        return std::nullopt;
    }
    // Catches both "--save-folder=" and a separate argument that is an empty string.
    if (value.empty()) {
        error = std::string(name) + " needs a value";
        bad = true;
        return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<CliOptions> ParseCliOptions(int argc, char** argv, std::string& error)
{
    CliOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // ValueOf returns nullopt both for another option and for a missing value; this flag tells
        // them apart. It has to be tested after each ValueOf, or a missing value would end up as
        // an unknown argument.
        bool bad = false;
        if (arg == "--yes" || arg == "-y") {
            options.yes = true;
        } else if (arg == "--no-install") {
            options.noInstall = true;
        } else if (arg == "--quiet" || arg == "-q") {
            options.quiet = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (std::optional<std::string> folder = ValueOf("--save-folder", argc, argv, i, error, bad)) {
            // A repeated option overwrites the earlier value, so the last one wins.
            options.saveFolder = folder;
        } else if (bad) { // NOLINT(bugprone-branch-clone): the ValueOf before it sets bad
            return std::nullopt;
        } else if (std::optional<std::string> url = ValueOf("--file-list", argc, argv, i, error, bad)) {
            options.fileList = url;
        } else if (bad) {
            return std::nullopt;
        } else {
            // Bare words end here too, as do flags given a value such as "--yes=1", because flags
            // are compared whole.
            error = "unknown argument: " + arg;
            return std::nullopt;
        }
    }
    return options;
}

// The exit statuses in the text repeat the kExit constants by value, so the two have to be changed
// together.
std::string CliUsage(const std::string& defaultSaveFolder)
{
    return "usage: quillmark-cli [--yes] [--save-folder DIR] [--file-list URL] [--no-install] [--quiet]\n"
           "\n"
           "Downloads the product named by the file list and offers to run its installer.\n"
           "\n"
           "  -y, --yes            answer every question with yes; a Retry/Cancel question is cancelled\n"
           "      --save-folder DIR  save the files in DIR instead of the default folder\n"
           "      --file-list URL  the file list to download from (over QUILLMARK_FILE_LIST_URL)\n"
           "      --no-install     do not run the installer when the download is complete\n"
           "  -q, --quiet          print only errors, questions waiting for an answer and the summary\n"
           "      --version        print the version and exit\n"
           "  -h, --help           print this help and exit\n"
           "\n"
           "Default save folder: " +
           defaultSaveFolder +
           "\n"
           "  (the XDG download folder of user-dirs.dirs + Quillmark/, else ~/Downloads/Quillmark/)\n"
           "\n"
           "Environment:\n"
           "  QUILLMARK_FILE_LIST_URL   the file list's URL\n"
           "  QUILLMARK_REPORT_AGENT    host:port of the report agent, or off for no reports\n"
           "  QUILLMARK_ENGINE          off: every download goes the direct way, the local engine is not used\n"
           "  QUILLMARK_ENGINE_MANIFEST_URL  the engine release's manifest (VKR_updater.xml)\n"
           "  QUILLMARK_ENGINE_PUBKEY   the publisher's engine signing key, 64 hex digits (else the build's\n"
           "                            QM_ENGINE_PUBKEY; without either the engine is never fetched)\n"
           "  QUILLMARK_ENGINE_PORT     the engine's loopback port (else 57006)\n"
           "  QUILLMARK_CA_FILE         a PEM file of certificates added to the trust list for https\n"
           "  XDG_DATA_HOME             holds Torva/tvDownloader/ (the engine and config/service.log)\n"
           "  NO_COLOR                  set: no colours\n"
           "\n"
           "Keys while it runs: s start, p pause, r resume, i install, q quit;\n"
           "questions take y or n (r or c for Retry/Cancel).\n"
           "Exit status: 0 when the download completed (and the installer, if run, succeeded),\n"
           "1 when it did not, 2 for a bad command line, 3 when the installer failed.\n";
}
