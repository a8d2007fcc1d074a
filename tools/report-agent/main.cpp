// quillmark-report-agent PORT OUTPUT
//
// Receives the download reports of the library on 127.0.0.1:PORT (0: any free port) and appends one
// JSON line per reported file to OUTPUT. Prints the port it listens on, then runs until SIGTERM or
// SIGINT.

#include "tools/report-agent/ReportAgentServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PORT OUTPUT.jsonl\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    unsigned long port = std::strtoul(argv[1], &end, 10);
    if (!end || *end || end == argv[1] || port > 65535) {
        std::fprintf(stderr, "%s: bad port '%s'\n", argv[0], argv[1]);
        return 2;
    }

    // Blocked before any thread starts, so only sigwait below ever sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    qm::tools::ReportAgentServer server;
    // Tests shorten the idle limit; clients are dropped after 60 s of silence otherwise.
    if (const char* idle = std::getenv("QUILLMARK_REPORT_AGENT_IDLE_SECONDS"))
        server.SetIdleLimit(std::atoi(idle));
    std::string error;
    if (!server.Start(uint16_t(port), argv[2], error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    std::printf("%u\n", unsigned(server.Port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    std::fprintf(stderr, "%s: stopped by signal %d after %llu report messages\n", argv[0], signal,
                 static_cast<unsigned long long>(server.MessagesAcknowledged()));
    return 0;
}
