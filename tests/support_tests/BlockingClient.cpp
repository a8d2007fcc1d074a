/*
 * Talks to a server on the loopback address over one blocking socket and splits what comes back
 * into status, headers and body. The public read calls go through ReadOnce(), which appends to
 * received_ and notes how the stream ended; after that, further reads return at once. Get() chains
 * connect, send, read to the end and parse. Connect() does not clear the received bytes or the end
 * flags, so use one object per connection.
 */
#include "tests/support_tests/BlockingClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qm::test {

// Lowers ASCII letters only, on both sides; the first match wins when a name occurs twice.
std::optional<std::string> BlockingClient::Response::Header(std::string_view name) const
{
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (char& c : out)
            c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        return out;
    };
    for (const auto& [key, value] : headers) {
        if (lower(key) == lower(name))
            return value;
    }
    return std::nullopt;
}

BlockingClient::Response BlockingClient::Parse(std::string_view bytes)
{
    Response response;
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos)
        return response;
    response.body = std::string(bytes.substr(end + 4));
    // Keeping the CR LF of the last header line gives every line a terminator, so the searches
    // below always find one. With a bare "HTTP/1.1 200 OK" and a blank line, end is 15, head is 17
    // bytes, and nothing is left for the header loop.
    std::string_view head = bytes.substr(0, end + 2);
    size_t eol = head.find("\r\n");
    std::string_view statusLine = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    size_t space = statusLine.find(' ');
    if (space != std::string_view::npos)
        response.status = std::atoi(std::string(statusLine.substr(space + 1, 3)).c_str());
    while (!head.empty()) {
        eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        size_t colon = line.find(':');
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return response;
}

bool BlockingClient::Connect(uint16_t port)
{
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    timeval timeout{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool BlockingClient::Send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test process. After a short write the loop sends the rest.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

bool BlockingClient::ReadOnce()
{
    if (ended_ || fd_ < 0)
        return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        ended_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
        return false;
    }
    // The four bytes that end the header block may be spread over two reads, so the search steps
    // back three. With 20 bytes held, ending in CR LF CR, a new LF completes the match at offset
    // 17.
    size_t from = received_.size() >= 3 ? received_.size() - 3 : 0;
    received_.append(buf, size_t(n));
    ++reads_;
    if (readsToHeaderEnd_ == 0 && received_.find("\r\n\r\n", from) != std::string::npos)
        readsToHeaderEnd_ = reads_;
    return true;
}

void BlockingClient::ReadToEnd()
{
    while (ReadOnce()) {}
}

bool BlockingClient::ReadUntil(std::string_view text)
{
    while (received_.find(text) == std::string::npos) {
        if (!ReadOnce())
            return false;
    }
    return true;
}

bool BlockingClient::ReadAtLeast(size_t size)
{
    while (received_.size() < size) {
        if (!ReadOnce())
            return false;
    }
    return true;
}

void BlockingClient::FinishSending()
{
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void BlockingClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second Close(), such as the destructor's, do nothing.
    fd_ = -1;
}

BlockingClient::Response BlockingClient::Get(uint16_t port, std::string_view target, std::string_view extraHeaders)
{
    BlockingClient client;
    if (!client.Connect(port))
        return {};
    // Asks the server to close, as ReadToEnd() would otherwise sit out the read timeout on a
    // connection kept open.
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          std::string(extraHeaders) + "\r\n";
    if (!client.Send(request))
        return {};
    client.ReadToEnd();
    return Parse(client.Received());
}

} // namespace qm::test
