#pragma once
// One TLS client session over OpenSSL, one per connection, owned by its TLS layer. OpenSSL never touches
// the socket: both of the session's BIOs are of the "pellam BIO" method, whose write callback hands
// ciphertext to the layer (send-down callback) and whose read callback copies from the input window,
// the received bytes the layer offers for the duration of one call. The window is cleared before the
// call returns, so OpenSSL never keeps a pointer into the connection's receive buffer.
//
// Peer verification is part of the handshake: chain against the trust list, the certificate must name
// the session's host (SNI carries it too, for a host name), TLS 1.2 at least. A handshake that does not
// verify fails.
//
// Process-wide state (the BIO method and the trust list) is made by GlobalStartup and LoadTrustList and
// dropped by GlobalCleanup; the network runtime runs these as its TLS steps. A session keeps the BIO
// method alive while it exists, so a session outliving the runtime is still freed safely, and the
// runtime can be started again in the same process.
//
// Worker thread only (the process-wide steps may run on any one thread at a time).

#include "settings/Settings.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/types.h>
#include <string>

class COpenSSL {
public:
    using SendDownFn = void (*)(const uint8_t* data, int32_t length, void* user);
    using DeliverUpFn = void (*)(const uint8_t* data, int32_t length, void* user);
    using HandshakeFinishedFn = void (*)(void* user);

    // Plaintext decrypted by one Read: more than one record (16 KiB) ever holds.
    static constexpr int32_t kReadBufferSize = 24576;
    // Longest name kept for a trusted certificate.
    static constexpr size_t kMaxCertificateName = 255;
    // Environment variable naming a PEM file whose certificates are trusted in addition to the bundle.
    static constexpr const char* kExtraCaFileVariable = qm::settings::kExtraCaFileVariable;

    // Library initialisation and the BIO method. Safe to call again after GlobalCleanup.
    static void GlobalStartup();
    // Asks for the trust list: the certificates of the bundle chosen at build time, then those of the
    // file named by QUILLMARK_CA_FILE, loaded by the first session made after it (a run without https
    // never parses the bundle). Logs "Add Certificate Ok - <name>" per certificate taken; entries that do
    // not parse are skipped. Needs GlobalStartup.
    static void LoadTrustList();
    // Drops the trust list and the runtime's hold on the BIO method.
    static void GlobalCleanup();
    // The certificates loaded so far (0 until a session was made).
    static size_t TrustListSize();
    static const char* BundlePath();
    // Sessions alive in the process (for tests of the release rules).
    static int LiveCount();

    // A session that will verify the peer as `host` (a name or an IP literal). Null when TLS is not
    // started, `host` is empty, or OpenSSL refuses.
    static std::unique_ptr<COpenSSL> Create(const char* host, SendDownFn sendDown, DeliverUpFn deliverUp,
                                            HandshakeFinishedFn handshakeFinished, void* user);
    ~COpenSSL();
    COpenSSL(const COpenSSL&) = delete;
    COpenSSL& operator=(const COpenSSL&) = delete;

    enum class Result {
        kOk, // handshake finished and verified / plaintext read
        kWantMore, // OpenSSL waits for more bytes from the peer
        kFailed, // the session cannot go on; close the connection
    };

    // SSL_connect over the received bytes (none for the first flight). On kOk the handshake-finished
    // callback has run. `consumed` is the number of input bytes OpenSSL read.
    Result Handshake(const uint8_t* input, int32_t length, int32_t& consumed);
    // One SSL_read over the received bytes; decrypted bytes go to the deliver-up callback, after the
    // input window has been cleared.
    Result Read(const uint8_t* input, int32_t length, int32_t& consumed);
    // SSL_write of all the bytes (ciphertext leaves through the send-down callback before it returns).
    // Refused while OpenSSL is already running for this session (from inside a send-down callback).
    bool Write(const uint8_t* bytes, int32_t length);

    // True while an SSL_* call of this session is on the stack: OpenSSL must not be entered again then.
    bool IsBusy() const { return m_busy; }

    // The process-wide BIO method; opaque.
    struct MethodHolder;

private:
    friend struct PellamBio;

    void LogHandshakeFailure();

    COpenSSL() = default;

    void SetInput(const uint8_t* input, int32_t length);
    int32_t ClearInput();

    std::shared_ptr<MethodHolder> m_method; // keeps the BIO method alive while our BIOs exist
    SendDownFn m_sendDown = nullptr;
    DeliverUpFn m_deliverUp = nullptr;
    HandshakeFinishedFn m_handshakeFinished = nullptr;
    void* m_user = nullptr;
    std::string m_host; // for the log line of a failed handshake
    struct CtxFree {
        void operator()(SSL_CTX* ctx) const;
    };
    struct SslFree {
        void operator()(SSL* ssl) const;
    };

    // Freed in reverse: the session (and its BIOs), the context, then our hold on the method.
    std::unique_ptr<SSL_CTX, CtxFree> m_ctx;
    std::unique_ptr<SSL, SslFree> m_ssl;
    const uint8_t* m_input = nullptr;
    int32_t m_inputLength = 0;
    int32_t m_inputRead = 0;
    bool m_busy = false;
};
