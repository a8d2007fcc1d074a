/*
 * Switches standard input to unbuffered, unechoed keys and later puts the saved settings back;
 * changed_ makes repeated calls harmless, so a second EnterKeyMode cannot save the already altered
 * settings.
 */
#include "cli/CTerminalMode.h"

#include <unistd.h>

bool CTerminalMode::EnterKeyMode()
{
    if (changed_)
        return true;
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0)
        return false;
    termios keys = saved_;
    keys.c_lflag &= tcflag_t(~(ICANON | ECHO));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0)
        return false;
    changed_ = true;
    return true;
}

void CTerminalMode::Restore()
{
    if (!changed_)
        return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    changed_ = false;
}
