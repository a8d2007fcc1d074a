/*
 * Runs a loopback TCP server on a thread of its own and keeps what it decodes for the test to
 * read. Start binds and launches Run, which accepts one connection, hands it to Serve until that
 * ends, then accepts the next. Serve feeds the received bytes through a frame intake into the
 * message list, while Send encodes on the calling thread and writes straight to the current
 * socket. The two threads share the descriptor, counters, messages and error text under one mutex;
 * the atomic stop flag is checked about every 20 ms while idle. The outer class only forwards to
 * Impl.
 */
#include "tests/support/FakeEnginePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

namespace qm::test {

class FakeEnginePeer::Impl {
public:
    // Destroying a std::thread that is still joinable ends the process, so the join in Stop has to
    // come before the members go.
    ~Impl() { Stop(); }

    // The port in the address stays 0, so the system picks a free one and getsockname reads it
    // back. On failure no thread has been started, and a listener already opened stays open until
    // Stop.
    bool Start()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    // Joins before closing, because Run polls the listener until it returns. A repeated call finds
    // nothing to join and a listener of -1, so it does nothing.
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listener >= 0)
            ::close(std::exchange(m_listener, -1));
    }

    uint16_t Port() const { return m_port; }

    int Connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connections;
    }
    int ClosedConnections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_closed;
    }
    std::vector<nwEngine::ToEngineMessage> Received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    std::string IntakeError() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error;
    }

    // The mutex is held for the whole write, so bytes from two callers cannot mix and Serve cannot
    // close the descriptor halfway. send may take only a part, hence the loop; MSG_NOSIGNAL makes
    // a vanished client a false result instead of a SIGPIPE.
    bool SendRaw(const std::vector<uint8_t>& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0)
            return false;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

    // Only shut down here: the serving thread sees the end and closes the descriptor itself, so it is
    // never reused under its feet.
    void CloseCurrent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_fd = fd;
                ++m_connections;
            }
            // Blocks until this connection is over; a second client meanwhile waits in the listen
            // backlog.
            Serve(fd);
        }
    }

    // Reads and decodes until the connection ends, by either side.
    void Serve(int fd)
    {
        // One intake per connection, so half a frame left by one client does not run into the next
        // one's bytes.
        nwEngine::FrameIntake intake;
        while (!m_stop) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            uint8_t chunk[65536];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n <= 0)
                break;
            intake.Append(chunk, size_t(n));
            nwEngine::ToEngineMessage message;
            nwEngine::IntakeStatus status;
            // One read can complete several frames, so the intake is drained before the next poll.
            while ((status = intake.Next(message)) == nwEngine::IntakeStatus::kMessage) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(std::move(message));
            }
            if (status == nwEngine::IntakeStatus::kError) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_error = intake.Error();
                break;
            }
        }
        // Closing, clearing m_fd and counting happen under one lock, so no sender sees a
        // descriptor number that is already closed.
        std::lock_guard<std::mutex> lock(m_mutex);
        ::close(std::exchange(m_fd, -1));
        ++m_closed;
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;

    // Guards the members below. The listener and port are set before the thread starts, and the
    // listener is closed after it is joined.
    mutable std::mutex m_mutex;
    int m_fd = -1; // the current connection
    int m_connections = 0;
    int m_closed = 0;
    std::vector<nwEngine::ToEngineMessage> m_received;
    std::string m_error;
};

FakeEnginePeer::FakeEnginePeer() : m_impl(std::make_unique<Impl>()) {}
FakeEnginePeer::~FakeEnginePeer() = default;
bool FakeEnginePeer::Start()
{
    return m_impl->Start();
}
void FakeEnginePeer::Stop()
{
    m_impl->Stop();
}
uint16_t FakeEnginePeer::Port() const
{
    return m_impl->Port();
}
int FakeEnginePeer::Connections() const
{
    return m_impl->Connections();
}
int FakeEnginePeer::ClosedConnections() const
{
    return m_impl->ClosedConnections();
}
std::vector<nwEngine::ToEngineMessage> FakeEnginePeer::Received() const
{
    return m_impl->Received();
}
std::string FakeEnginePeer::IntakeError() const
{
    return m_impl->IntakeError();
}

bool FakeEnginePeer::Send(const nwEngine::ToLibraryMessage& message)
{
    std::vector<uint8_t> bytes;
    return nwEngine::Encode(message, bytes) && m_impl->SendRaw(bytes);
}

bool FakeEnginePeer::SendRaw(const std::vector<uint8_t>& bytes)
{
    return m_impl->SendRaw(bytes);
}
void FakeEnginePeer::CloseConnection()
{
    m_impl->CloseCurrent();
}

} // namespace qm::test
