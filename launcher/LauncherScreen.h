#pragma once
// What the launcher window shows, kept by the controller and drawn by the host: the screen state, which
// controls are visible, and their texts and values. Texts are UTF-8.

#include "launcher/Translation.h"

#include <cstdint>
#include <string>

// Controls besides the background, the title and the close button, which are always shown.
enum LauncherControl : uint32_t {
    kControlStatusLine = 1u << 0,
    kControlPercentText = 1u << 1,
    kControlSizeText = 1u << 2,
    kControlSaveFolderLabel = 1u << 3,
    kControlProgressBar = 1u << 4,
    kControlStartButton = 1u << 5,
    kControlPauseButton = 1u << 6,
    kControlResumeButton = 1u << 7,
    kControlInstallButton = 1u << 8,
    kControlChangeFolderButton = 1u << 9,
    kControlCompletionImage = 1u << 10,
};

// The screen states, in the order a download passes them.
enum LauncherState : int {
    kStateNotStarted = 0,
    kStateFetchingList = 1,
    kStateCheckingSizes = 2,
    kStateChoosingFolder = 3,
    kStateDownloading = 4,
    kStatePaused = 5,
    kStateComplete = 6,
    kStateInstalling = 7,
};

struct LauncherScreen {
    int state = kStateNotStarted;
    uint32_t visible = 0; // LauncherControl bits
    std::string title = qm::i18n::Tr("퀼마크");
    std::string statusText; // with the dots of the running animation
    std::string percentText = "0%";
    float progressValue = 0; // 0 to 100
    bool progressHighlight = false; // the moving highlight of the progress bar
    int64_t sizeDoneBytes = 0; // the size text: done of total
    int64_t sizeTotalBytes = 0;
    std::string saveFolderLabel; // "저장위치 | <folder>"
    // From the latest progress record, for hosts that show more than the window does.
    int64_t bytesPerSecond = 0;
    int64_t secondsLeft = 0;
    std::string fileName;
    int32_t fileCount = 0;
    int32_t filesDone = 0;

    bool Shows(uint32_t control) const { return (visible & control) != 0; }
};
