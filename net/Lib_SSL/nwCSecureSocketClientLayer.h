#pragma once
// The TLS layer (class id 8215): a TLS client between the connection (below) and the HTTP client layer
// (above), over one COpenSSL session made when the TCP connection is up.
//
// - OnConnected starts the handshake and answers false: the layers above hear OnConnected only once the
//   handshake has finished and the server has been verified (chain and host name). A handshake or
//   verification failure closes the connection; nothing reaches the layers above but the close.
// - Bytes sent from above before the handshake has finished are queued and written once it has, in
//   order; afterwards they are encrypted at once.
// - Received ciphertext is offered to OpenSSL as it lies in the connection's receive buffer; each call of
//   the raw handler runs one SSL_read, and the dispatcher's repeated calls drain a read that holds several
//   records. Decrypted bytes the layer above leaves unconsumed are kept and offered again, joined with the
//   next ones (at most cpCQoSContext::kReceiveBufferCap of them; beyond that the connection closes).
// - The session is never freed while an OpenSSL call (or the delivery of its output) is on the stack:
//   a close that arrives then only marks the release, which happens when the call returns.
//
// Worker thread, under the shared lock.

#include "net/Lib_SSL/COpenSSL.h"
#include "net/Lib_SSL/kmISecureSocketClientLayer.h"
#include "net/nwTApplicationLayer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class nwCSecureSocketClientLayer : public nwTApplicationLayer<kmISecureSocketClientLayer> {
public:
    static kmIUnknown* CreateInstance() { return CreateLayer<nwCSecureSocketClientLayer>(); }

    // The process-wide TLS steps, handed to the network runtime (CDax::SetTlsHooks).
    static void RegisterRuntimeHooks();

    kmResult SendFromAbove(const nwBuffer& buffer) override;
    bool OnConnected() override;
    void OnClosed() override;
    // Writes one queued entry; answers true (let the event travel up) when the queue was empty.
    bool OnSendReady() override;
    bool RegisterHandlers() override;

    bool IsHandshakeDone() const { return m_handshakeDone != 0; }
    bool HasSession() const { return m_session != nullptr; }
    size_t QueuedEntries() const { return m_sendQueue.size(); }

private:
    friend class nwTApplicationLayer<kmISecureSocketClientLayer>;

    nwCSecureSocketClientLayer() = default;
    ~nwCSecureSocketClientLayer() override;

    // Marks the stretch during which the session must stay alive.
    class CallScope {
    public:
        explicit CallScope(nwCSecureSocketClientLayer& layer) : m_layer(layer) { ++m_layer.m_inCall; }
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        nwCSecureSocketClientLayer& m_layer;
    };

    static int32_t RawReceive(const uint8_t* bytes, int32_t length, void* user);
    static void SendDownThunk(const uint8_t* data, int32_t length, void* user);
    static void DeliverUpThunk(const uint8_t* data, int32_t length, void* user);
    static void HandshakeFinishedThunk(void* user);

    int32_t Receive(const uint8_t* bytes, int32_t length);
    void DeliverPlaintext(const uint8_t* data, int32_t length);
    void OnHandshakeFinished();
    bool CanWriteNow() const;
    void WriteNow(const uint8_t* bytes, int32_t length);
    void WriteQueue();
    void ReleaseSession();

    std::unique_ptr<COpenSSL> m_session;
    uint8_t m_handshakeDone = 0;
    int32_t m_inCall = 0; // nesting depth of CallScope
    uint8_t m_releasePending = 0;
    bool m_closed = false;
    std::deque<std::vector<uint8_t>> m_sendQueue;
    std::vector<uint8_t> m_pending; // decrypted, not yet consumed above
};
