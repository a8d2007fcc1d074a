#pragma once
// The report agent: accepts report connections on 127.0.0.1, reads the framed report messages (group
// 768, type 154: u32 record count, then 298-byte records), appends one JSON line per record to its
// output file and acknowledges each message (type 131, one byte) once its lines are written.
//
// Plain blocking sockets, one thread per connection. A client silent for the idle limit (60 s unless set)
// is dropped, so a stuck peer cannot hold a thread for ever. A malformed message (wrong group or type, a payload
// above 64 KiB or too short for its record count, a text field without its terminator) ends that
// connection without an acknowledgement.
//
// JSON line of one record:
//   {"time":"2026-12-18T09:44:00Z","peer":"127.0.0.1:40312","message":1,"service":"quillmark",
//    "url":"http://...","bytes":1048576,"mark":1}
// "message" counts the report messages of the agent's run from 1; a text that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes and its exact bytes in an extra "<name>_hex" field.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace qm::tools {

class ReportAgentServer {
public:
    ReportAgentServer() = default;
    ~ReportAgentServer(); // Stop()
    ReportAgentServer(const ReportAgentServer&) = delete;
    ReportAgentServer& operator=(const ReportAgentServer&) = delete;

    // Opens (appending, creating) the output file and listens on 127.0.0.1:port (0: any free port).
    // False with the reason in `error`.
    bool Start(uint16_t port, const std::string& outputPath, std::string& error);
    // Ends every connection and joins every thread. Idempotent.
    void Stop();

    // Before Start: how long a connection may stay silent, in seconds (at least 1).
    void SetIdleLimit(int seconds) { m_idleSeconds = seconds < 1 ? 1 : seconds; }

    uint16_t Port() const { return m_port; }
    uint64_t MessagesAcknowledged() const { return m_messages.load(); }

private:
    struct Connection {
        int fd = -1;
        std::string peer;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void AcceptLoop();
    void Serve(Connection* connection);
    // Writes the lines of one message; false when the output could not take them.
    bool Append(const std::string& lines);
    void ReapFinished();

    int m_listenFd = -1;
    int m_outputFd = -1;
    int m_wakeFd = -1; // eventfd that ends the accept loop
    uint16_t m_port = 0;
    int m_idleSeconds = 60;
    std::thread m_acceptThread;
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_messages{0};
    std::mutex m_outputLock;
    std::mutex m_connectionsLock;
    std::list<Connection> m_connections;
};

} // namespace qm::tools
