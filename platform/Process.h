#pragma once
// Starting other programs: always from an argument vector, never through a shell. A started program runs
// in a session of its own, with default signal dispositions and nothing blocked (what the starter ignores
// or blocks is not handed on), and inherits no descriptor but 0, 1 and 2 (every other one is
// close-on-exec). Failures leave the reason in LastError() (FileSystem.h).

#include <string>
#include <vector>

namespace qm::platform {

using ProcessId = int; // a process id; -1 = none

// Starts the program at path with args as its arguments (its own argv[0] is the path). -1 on failure.
ProcessId StartProgram(const std::string& path, const std::vector<std::string>& args = {});

// Waits for a program this process started to end: its exit code, 128 + the signal when a signal ended
// it, -1 when it cannot be waited for. Call it once per program, or ReleaseProgram instead.
int WaitForProgram(ProcessId pid);

// Lets a started program run on by itself; it is reaped when it ends, so it never lingers as a zombie.
void ReleaseProgram(ProcessId pid);

// Gives the user read and execute permission on a regular file (other bits stay as they are).
bool MakeExecutableForUser(const std::string& path);

// A file the system can run by itself: an ELF image or a "#!" script.
bool IsNativeExecutable(const std::string& path);

// The full path of an executable found along $PATH (a default path when it is unset); empty when none.
std::string FindProgramOnPath(const std::string& name);

// Opens a file with the desktop's handler for its type ("gio open", else "xdg-open") and waits for the
// opener, which returns once it has handed the file over. True when the opener reported success.
bool OpenWithDesktopHandler(const std::string& path);

// Starts the program at path without arguments, as StartProgram does, for a handshake: its standard
// streams are /dev/null and the only other descriptor it inherits is the write end of a pipe, whose
// number (3) it finds in the environment variable readyVariable. The read end goes to readyOut. The program
// writes a byte there once it is ready; the pipe closes when it exits. -1 on failure.
ProcessId StartProgramWithReadiness(const std::string& path, const char* readyVariable, int& readyOut);

enum class Readiness {
    kReady, // a byte arrived
    kClosed, // the pipe closed without one (the program ended, or closed it)
    kTimedOut, // neither within the time
};

// Waits for the readiness byte on readyFd, at most timeoutMs. With line: once the first byte is there,
// also what follows it up to a newline, the pipe's end or 64 bytes (a second at most), newline left out.
Readiness WaitForReadiness(int readyFd, int timeoutMs, std::string* line = nullptr);

} // namespace qm::platform
