/*
 * Runs a small loopback TCP service that turns binary report messages into JSON lines. Start opens
 * the output file, the listening socket and an eventfd, then hands them to the accept thread,
 * which gives each accepted client a thread of its own. That thread loops over messages: read the
 * header, check it, read the payload, parse the records, write their lines, acknowledge.
 * Connection threads share the output file and the message counter under one lock, while a second
 * lock guards the connection list. Stop takes this apart in order: accept thread first, then the
 * connections, and the descriptors last.
 */
#include "tools/report-agent/ReportAgentServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace qm::tools {

namespace {

constexpr uint16_t kGroup = 768;
constexpr uint16_t kReportType = 154;
constexpr uint16_t kAckType = 131;
constexpr uint8_t kAckValue = 1;
constexpr size_t kHeaderSize = 14;
// The limit is inclusive, and it counts the four bytes of the record count as well as the records.
constexpr uint32_t kMaxPayload = 64 * 1024;
// The fields fill the record without gaps: 33 bytes of service, 256 of URL, 8 of byte count and 1
// of mark make 298. The offsets below must move together with the sizes. Both text sizes include
// the terminating zero, so a service name has at most 32 bytes and a URL at most 255.
constexpr size_t kRecordSize = 298;
constexpr size_t kServiceOffset = 0;
constexpr size_t kServiceSize = 33;
constexpr size_t kUrlOffset = 33;
constexpr size_t kUrlSize = 256;
constexpr size_t kBytesOffset = 289;
constexpr size_t kMarkOffset = 297;

// Numbers on the wire are little-endian and are put together byte by byte, so neither alignment
// nor the host's byte order matters. The bytes 00 03 give 3 * 256 = 768.
uint16_t ReadU16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

uint32_t ReadU32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int64_t ReadI64(const uint8_t* p)
{
    // Collected as unsigned so that the shifts stay well defined, and turned signed only at the
    // end: eight bytes of FF give -1.
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value |= uint64_t(p[i]) << (8 * i);
    return int64_t(value);
}

// Reads exactly `length` bytes; false at the peer's close or an error.
bool ReadFull(int fd, uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::recv(fd, out + done, length - done, 0);
        // A signal that interrupts the call is no failure, so the read resumes with `done`
        // unchanged.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the peer closed its side. A receive timeout also lands here, as -1,
        // which is how the idle limit ends a connection.
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Repeats partial writes until all bytes are out. `socket` picks send with MSG_NOSIGNAL, so a peer
// that has gone gives an error here and no SIGPIPE; the output file needs plain write. A length of
// zero succeeds without a system call.
bool WriteFull(int fd, const void* bytes, size_t length, bool socket)
{
    const char* p = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < length) {
        ssize_t n = socket ? ::send(fd, p + done, length - done, MSG_NOSIGNAL) : ::write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte there does not start one.
size_t Utf8SequenceLength(const std::string& text, size_t i)
{
    const auto byte = [&](size_t k) { return uint8_t(text[k]); };
    uint8_t lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length;
    uint32_t min;
    uint32_t value;
    // The lead byte gives the length, its payload bits and the smallest value that needs this
    // length. For C3 A9 the length is 2 and value starts at 3; the second byte makes it (3 << 6) |
    // 0x29 = 0xE9.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        value = lead & 0x07;
    } else {
        // A stray continuation byte (80 to BF) or a lead byte from F8 up.
        return 0;
    }
    // The sequence would run past the end of the text; this check must come before the loop reads
    // the following bytes.
    if (i + length > text.size())
        return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Refuses overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past the end
    // of Unicode, and the surrogates, which UTF-8 may not encode.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// A JSON string literal of the text; bad UTF-8 bytes become U+FFFD. `valid` tells whether there were none.
std::string JsonString(const std::string& text, bool& valid)
{
    valid = true;
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            valid = false;
            out += "\\ufffd";
            // Only one byte is skipped, so decoding picks up again at the next possible start. A
            // sequence cut off after E2 82 therefore gives two replacement characters.
            ++i;
            continue;
        }
        // Multi-byte characters are copied as they are, since JSON text may hold them unescaped.
        // Below this point the character is plain ASCII.
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        char c = text[i++];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (uint8_t(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(uint8_t(c)));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// Two lowercase digits per byte. The loop variable is unsigned because a negative char would index
// outside the digit table.
std::string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Writes a leading comma, so the line must already hold a field. The name goes in unescaped and
// has to be plain text. The extra _hex field appears only if JsonString had to replace something,
// and keeps the exact bytes.
void AppendTextField(std::string& line, const char* name, const std::string& text)
{
    bool valid = true;
    line += ",\"";
    line += name;
    line += "\":";
    line += JsonString(text, valid);
    if (!valid) {
        line += ",\"";
        line += name;
        line += "_hex\":\"" + Hex(text) + "\"";
    }
}

// A zero-terminated text field; false when the field holds no terminator.
bool ReadTextField(const uint8_t* field, size_t size, std::string& out)
{
    // The search is bounded by the field's size, so a missing terminator cannot lead into the next
    // field. Bytes after the first zero are ignored.
    const void* end = std::memchr(field, 0, size);
    if (!end)
        return false;
    out.assign(reinterpret_cast<const char*>(field), size_t(static_cast<const uint8_t*>(end) - field));
    return true;
}

std::string UtcNow()
{
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    // The reentrant form fills a local struct, because connection threads and their callers must
    // not share gmtime's static buffer.
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Gives only digits, dots and a colon, which is why Serve can place it in the JSON line without
// escaping.
std::string PeerName(const sockaddr_in& address)
{
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace

// The threads use this object, and destroying a std::thread that is still joinable would terminate
// the process, so they are joined before the members go.
ReportAgentServer::~ReportAgentServer()
{
    Stop();
}

bool ReportAgentServer::Start(uint16_t port, const std::string& outputPath, std::string& error)
{
    // O_APPEND puts each write at the current end of the file, so lines from earlier runs are
    // kept.
    m_outputFd = ::open(outputPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_outputFd < 0) {
        error = "cannot open " + outputPath + ": " + std::strerror(errno);
        return false;
    }
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    // The checks stop at the first failure, so errno belongs to that call. getsockname overwrites
    // the address with the one really bound, which is how a requested port of 0 becomes the actual
    // port below.
    if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, 64) != 0 ||
        ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The message is built before Stop, whose own system calls could change errno.
        error = std::string("cannot listen on 127.0.0.1:") + std::to_string(port) + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    m_port = ntohs(address.sin_port);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (m_wakeFd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        Stop();
        return false;
    }
    // Started last, because the loop uses both the listening socket and the eventfd from its first
    // pass.
    m_acceptThread = std::thread(&ReportAgentServer::AcceptLoop, this);
    return true;
}

void ReportAgentServer::Stop()
{
    // Set before the wake-up write, so that the accept loop finds the flag when poll returns.
    m_stopping = true;
    if (m_wakeFd >= 0) {
        // An eventfd takes writes of exactly eight bytes. Nothing reads the value back, so the
        // descriptor stays readable.
        uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        // shutdown makes a blocked recv or send return, so the joins below need not wait for the
        // idle limit. The descriptors stay open until their threads have ended.
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        for (Connection& connection : m_connections)
            ::shutdown(connection.fd, SHUT_RDWR);
    }
    // No new connection can appear now: the accept loop has ended.
    for (Connection& connection : m_connections) {
        if (connection.thread.joinable())
            connection.thread.join();
        ::close(connection.fd);
    }
    m_connections.clear();
    // Closed only after the joins, since the accept loop and Append use them until then. Setting
    // each to -1 lets a second call, or the destructor, pass over it.
    for (int* fd : {&m_listenFd, &m_wakeFd, &m_outputFd}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

// Joins and closes the connections whose threads have flagged themselves as finished. Joining
// under the lock cannot deadlock, because Serve does not take the connection lock.
void ReportAgentServer::ReapFinished()
{
    std::lock_guard<std::mutex> hold(m_connectionsLock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->finished) {
            it->thread.join();
            ::close(it->fd);
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void ReportAgentServer::AcceptLoop()
{
    while (!m_stopping) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // The one-second timeout lets finished connections be reaped even when no new client
        // arrives.
        int ready = ::poll(fds, 2, 1000);
        ReapFinished();
        if (ready < 0 && errno != EINTR)
            return;
        // After a timeout, an interruption or a wake-up there is nothing to accept; the loop
        // condition then looks at m_stopping.
        if (ready <= 0 || (fds[1].revents & POLLIN))
            continue;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A read that waits longer than the idle limit fails, and the connection ends.
        timeval idle{m_idleSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        std::lock_guard<std::mutex> hold(m_connectionsLock);
        // The entry is built in place, and a std::list does not move its elements, so the pointer
        // given to the thread stays valid until the entry is erased.
        Connection& connection = m_connections.emplace_back();
        connection.fd = fd;
        connection.peer = PeerName(address);
        // Started after fd and peer are set, because Serve reads both without a lock.
        connection.thread = std::thread(&ReportAgentServer::Serve, this, &connection);
    }
}

bool ReportAgentServer::Append(const std::string& lines)
{
    return WriteFull(m_outputFd, lines.data(), lines.size(), false);
}

// Handles one client until a read, a check or a write fails; each of those leaves the loop for the
// common ending. The payload buffer is kept between messages to reuse its memory.
void ReportAgentServer::Serve(Connection* connection)
{
    const int fd = connection->fd;
    std::vector<uint8_t> payload;
    for (;;) {
        uint8_t header[kHeaderSize];
        if (!ReadFull(fd, header, sizeof header))
            break;
        const uint16_t group = ReadU16(header);
        const uint16_t type = ReadU16(header + 2);
        // The length sits at offset 10 of the 14-byte header. The bytes at offsets 4 to 9 are read
        // but not examined.
        const uint32_t payloadLength = ReadU32(header + 10);
        // Checked before a byte of the payload is read.
        if (group != kGroup || type != kReportType || payloadLength < 4 || payloadLength > kMaxPayload)
            break;
        payload.resize(payloadLength);
        if (!ReadFull(fd, payload.data(), payload.size()))
            break;
        const uint32_t count = ReadU32(payload.data());
        // Multiplied in 64 bits, since a large count would wrap in 32. The biggest payload leaves
        // 65532 bytes for records, enough for 219. Bytes after the last record are accepted and
        // ignored, and a count of zero passes.
        if (uint64_t(count) * kRecordSize > payloadLength - 4)
            break;

        struct Record {
            std::string service;
            std::string url;
            int64_t bytes;
            unsigned mark;
        };
        std::vector<Record> records;
        bool wellFormed = true;
        for (uint32_t i = 0; i < count && wellFormed; ++i) {
            const uint8_t* record = payload.data() + 4 + size_t(i) * kRecordSize;
            Record parsed;
            wellFormed = ReadTextField(record + kServiceOffset, kServiceSize, parsed.service) &&
                         ReadTextField(record + kUrlOffset, kUrlSize, parsed.url);
            parsed.bytes = ReadI64(record + kBytesOffset);
            parsed.mark = record[kMarkOffset];
            records.push_back(std::move(parsed));
        }
        // All records are parsed before anything is written, so a message with one bad record
        // leaves no lines behind.
        if (!wellFormed)
            break;

        bool written;
        {
            std::lock_guard<std::mutex> hold(m_outputLock);
            // The number is taken and stored under the same lock as the write, so two connections
            // cannot use the same one. If the write fails the counter stays put and the next
            // message gets this number.
            const uint64_t message = m_messages.load() + 1;
            const std::string time = UtcNow();
            // The lines of a message are gathered and written under one lock, so they stay
            // together in the file. A message without records writes nothing but is still counted
            // and acknowledged.
            std::string lines;
            for (const Record& record : records) {
                std::string line = "{\"time\":\"" + time + "\",\"peer\":\"" + connection->peer +
                                   "\",\"message\":" + std::to_string(message);
                AppendTextField(line, "service", record.service);
                AppendTextField(line, "url", record.url);
                line +=
                    ",\"bytes\":" + std::to_string(record.bytes) + ",\"mark\":" + std::to_string(record.mark) + "}\n";
                lines += line;
            }
            // Acknowledged only once its lines are in the file.
            written = Append(lines);
            if (written)
                m_messages = message;
        }
        if (!written)
            break;
        // The reply uses the same little-endian header: 768 goes out as 00 03 and 131 as 83 00.
        // The payload length is 16 - 14 = 2, holding the value 1 and a zero byte.
        uint8_t ack[16] = {};
        ack[0] = uint8_t(kGroup);
        ack[1] = uint8_t(kGroup >> 8);
        ack[2] = uint8_t(kAckType);
        ack[3] = uint8_t(kAckType >> 8);
        ack[10] = uint8_t(sizeof ack - kHeaderSize);
        ack[kHeaderSize] = kAckValue;
        if (!WriteFull(fd, ack, sizeof ack, true))
            break;
    }
    ::shutdown(fd, SHUT_RDWR);
    // The last access to the entry, because the accept loop may join and erase it from here on.
    // The descriptor is left for ReapFinished or Stop to close; closed here, its number could be
    // reused while Stop still calls shutdown on it.
    connection->finished = true;
}

} // namespace qm::tools
