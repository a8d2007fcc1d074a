#pragma once
// Starting the engine program from the downloader folder and waiting until it is ready.
//
// The program is started only from an absolute path under the user's application-data folder, with
// no arguments, in a session of its own; it inherits nothing but /dev/null as its standard streams and
// the readiness pipe (descriptor 3, named in TVDOWNLOAD_READY_FD), on which it writes one byte once it
// listens. The wait for that byte is bounded; a started program is always reaped when it ends.

#include "engine-client/CBinaryExecBase.h"
#include "settings/Settings.h"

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

// Starts the engine program (logging each attempt) and waits for it to be ready, at most
// kEngineReadyTimeoutMs (or the test's time). True when it was started.
bool RunEngineProgram();

// Tests: the readiness wait in ms (<= 0: the built-in one), and the process the last start made.
void SetEngineReadyTimeoutForTesting(int timeoutMs);
int LastEngineProcessForTesting();
