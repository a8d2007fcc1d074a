#pragma once
// Single keys from a terminal: while held, standard input (when it is a terminal) delivers each key as
// it is typed, without echo. Restore puts the terminal back as it was; so does the destructor.

#include <termios.h>

class CTerminalMode {
public:
    CTerminalMode() = default;
    ~CTerminalMode() { Restore(); }
    CTerminalMode(const CTerminalMode&) = delete;
    CTerminalMode& operator=(const CTerminalMode&) = delete;

    // False when standard input is not a terminal (nothing changes then).
    bool EnterKeyMode();
    void Restore();

private:
    termios saved_{};
    bool changed_ = false;
};
