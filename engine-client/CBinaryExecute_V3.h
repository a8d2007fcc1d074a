#pragma once
// Starting the engine program from the downloader folder and waiting until it is ready.
//
// The program is started only from an absolute path under the user's application-data folder, with
// no arguments, in a session of its own; it inherits nothing but /dev/null as its standard streams and
// the readiness pipe (descriptor 3, named in TVDOWNLOAD_READY_FD), on which it writes "ready PORT\n" once
// it listens (the first byte ends the wait; an older engine writes that byte alone). The wait is bounded;
// a started program is always reaped when it ends.

#include "engine-client/CBinaryExecBase.h"
#include "settings/Settings.h"

#include <cstdint>
#include <string>

class CBinaryExecute_V3 : public CBinaryExecBase {
public:
    constexpr CBinaryExecute_V3() = default;

    // The engine program path, when it is absolute, under the application-data folder, and a file.
    bool GetExecutablePath(kmCString& out) override;
    void GetArguments(kmCString& out, const char* given) override;
    ~CBinaryExecute_V3() override = default;

    // The process-wide instance.
    static CBinaryExecute_V3& Global();
};

// The environment variable that names the readiness descriptor.
inline constexpr const char* kEngineReadyVariable = qm::settings::kEngineReadyVariable;
// How long RunEngineProgram waits for the readiness byte.
inline constexpr int kEngineReadyTimeoutMs = 30000;

// 1 when the process starts; the job manager's initialisation clears it. There is no elevation here, so
// it only decides the verb written to nothing: both verbs start the program the same way.
extern int g_elevationFlag;

bool IsVistaOrLater();

// Starts the engine program (logging each attempt) and waits for it to be ready, at most readyLimitMs
// (or the test's time, when shorter). True when it was started.
bool RunEngineProgram(int readyLimitMs = kEngineReadyTimeoutMs);

// The port the engine of the last RunEngineProgram said it listens on ("ready PORT"), once; 0 when it
// said no port (or nothing) or when it was taken already.
uint16_t TakeEngineReadyPort();

// "ready PORT" as the engine writes it: the port, 0 when the text is anything else.
uint16_t ParseEngineReadyLine(const std::string& line);

// Tests: the readiness wait in ms (<= 0: the built-in one), and the process the last start made.
void SetEngineReadyTimeoutForTesting(int timeoutMs);
int LastEngineProcessForTesting();
