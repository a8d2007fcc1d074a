#pragma once
// The English line that names why a failure box came up: the same line for every host (the terminal
// prints it on standard error, the window shows it under the product's own text).

#include "launcher/ILauncherView.h"

#include <string>

struct LauncherFailureContext {
    std::string fileListUrl;
    std::string saveFolder; // the workflow's current save folder
    std::string chosenFolder; // the folder the user asked for (the current one when none was asked for)
    std::string installerPath;
};

// Boxes that report a failure: they get a cause line.
bool IsLauncherFailureBox(const MessageBoxRequest& box);

// cause: the library's own line for it (CServiceLogCauses), or empty. Empty when nothing is known.
std::string LauncherFailureText(LauncherMessage id, const std::string& cause, const LauncherFailureContext& context);
