/*
 * Turns error numbers, statuses and connection state into short phrases for log lines.
 * ConnectFailureText adds the peer's address, read through PeerText, when the connection can tell
 * it, and ReceiveTimeoutText asks the HTTP layer which limit ran out. The functions keep no state
 * between calls.
 */
#include "jobs/FailureCause.h"

#include "core/kmIQoSContext.h"
#include "net/nwCHttpClientExLayer.h"
#include "platform/SocketError.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace {

std::string PeerText(kmIQoSContext* connection)
{
    const cpPeerAddress* peer = nullptr;
    // An address of 0 counts as no peer, so the caller leaves out the bracketed part instead of
    // printing 0.0.0.0.
    if (!connection || kmFailed(connection->GetPeer(&peer)) || !peer || peer->address == 0)
        return {};
    in_addr address{};
    // The address is copied without conversion, so it must already be in network byte order.
    address.s_addr = peer->address;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address, text, sizeof text))
        return {};
    return std::string(text) + ":" + std::to_string(peer->port);
}

} // namespace

std::string ConnectFailureText(kmIQoSContext* connection)
{
    // Stays 0 without a connection, which ends in the plain "could not connect".
    int32_t error = 0;
    if (connection)
        connection->GetConnectError(&error);
    std::string peer = PeerText(connection);
    std::string at = peer.empty() ? std::string() : " (" + peer + ")";
    switch (error) {
    case qm::platform::kSocketConnectionRefused:
        return "connection refused" + at;
    case qm::platform::kSocketTimedOut:
        return "connect timed out" + at;
    case qm::platform::kSocketHostUnreachable:
    case qm::platform::kSocketHostDown:
        return "host unreachable" + at;
    case qm::platform::kSocketNetworkDown:
        return "network unreachable" + at;
    case 0:
        return "could not connect" + at;
    default:
        return "could not connect, socket error " + std::to_string(error) + at;
    }
}

std::string HttpStatusText(int32_t status)
{
    return status > 0 ? "HTTP status " + std::to_string(status) : std::string("no usable HTTP answer");
}

std::string SystemErrorText(int error)
{
    char buffer[128] = {};
    // The GNU strerror_r returns its text, which need not be in the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return std::string(text ? text : "unknown error") + " (errno " + std::to_string(error) + ")";
}

std::string ReceiveTimeoutText(kmIHttpClientExLayer* layer, const std::string& idleText)
{
    // The cast gives null for a null layer or another implementation, and the idle text is then
    // used.
    auto* http = dynamic_cast<nwCHttpClientExLayer*>(layer);
    if (http && http->HeaderDeadlinePassed()) {
        uint32_t ms = nwCHttpClientExLayer::HeaderDeadlineMs();
        // Whole seconds print without a fraction, others with one digit, cut and not rounded:
        // 30000 gives "30", 2500 gives "2.5" and 1290 gives "1.2".
        std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000)
                                            : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
        return "no header within " + amount + " s";
    }
    return idleText;
}
