/*
 * Runs a TLS client session in memory, with OpenSSL seeing the network only through a custom BIO.
 * Handshake and Read open a window on the caller's bytes, let OpenSSL pull from it through
 * PellamBio::Read, then close it and report how much was taken; ciphertext leaves through
 * PellamBio::Write. The BIO method and the trust list are process-wide and sit behind one mutex.
 * GlobalStartup has to come before LoadTrustList, which only sets a flag; the first Create after
 * that parses the PEM files. Each session shares ownership of the method, so GlobalCleanup can run
 * while sessions exist.
 */
#include "net/Lib_SSL/COpenSSL.h"

#include "net/nwLog.h"
#include "platform/FileSystem.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef QM_TLS_CA_BUNDLE
// Used only when the build does not define the path itself.
#define QM_TLS_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt"
#endif

struct COpenSSL::MethodHolder {
    BIO_METHOD* method = nullptr;
    ~MethodHolder()
    {
        if (method)
            BIO_meth_free(method);
    }
};

namespace {

// The destructor clears the flag rather than restoring its earlier value, so scopes on one flag
// must not nest: the inner one's end would mark the session idle while the outer call still runs.
struct BusyScope {
    explicit BusyScope(bool& flag) : m_flag(flag) { m_flag = true; }
    ~BusyScope() { m_flag = false; }
    bool& m_flag;
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct TrustEntry {
    std::string name;
    X509Ptr certificate;
};
using TrustList = std::vector<TrustEntry>;

std::mutex g_mutex;
std::shared_ptr<COpenSSL::MethodHolder> g_method; // guarded by g_mutex
std::shared_ptr<const TrustList> g_trust; // guarded by g_mutex; immutable once published
bool g_trustWanted = false; // guarded by g_mutex: LoadTrustList ran
std::atomic<int> g_live{0};

// A trust list is a few hundred KiB; anything far beyond that is no certificate bundle.
constexpr size_t kMaxTrustFileBytes = size_t(64) << 20;

// The PEM blocks of a bundle, each with its armour, in file order.
std::vector<std::string_view> SplitPemBlocks(std::string_view text)
{
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> blocks;
    size_t at = 0;
    for (;;) {
        size_t begin = text.find(kBegin, at);
        if (begin == std::string_view::npos)
            break;
        // A BEGIN line without a matching END stops the search, so a truncated last block is
        // dropped.
        size_t end = text.find(kEnd, begin + kBegin.size());
        if (end == std::string_view::npos)
            break;
        // Take in the END line itself. With BEGIN at 10 and END at 1000, end becomes 1025, the
        // block is 1015 characters long and the next search starts at 1025.
        end += kEnd.size();
        blocks.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return blocks;
}

// The subject's common name, else its one-line form; at most kMaxCertificateName characters.
std::string CertificateName(X509* certificate)
{
    std::string name;
    X509_NAME* subject = X509_get_subject_name(certificate);
    // Starting from -1 searches the whole name and finds the first common name; a negative result
    // means there is none.
    int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
        unsigned char* utf8 = nullptr;
        int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
        if (length > 0)
            name.assign(reinterpret_cast<const char*>(utf8), size_t(length));
        // OpenSSL allocated this buffer. On a failed conversion the pointer is still null, which
        // OPENSSL_free accepts.
        OPENSSL_free(utf8);
    }
    if (name.empty() && subject) {
        char line[COpenSSL::kMaxCertificateName + 1];
        if (X509_NAME_oneline(subject, line, sizeof line))
            name = line;
    }
    if (name.size() > COpenSSL::kMaxCertificateName)
        name.resize(COpenSSL::kMaxCertificateName);
    return name;
}

// Appends what it can read and reports nothing: a null path (an environment variable that is not
// set), an empty one or an unreadable file leaves the list as it was.
void AddPemFile(const char* path, TrustList& list)
{
    if (!path || !*path)
        return;
    std::optional<std::string> text = qm::platform::ReadFileContents(path, kMaxTrustFileBytes);
    if (!text)
        return;
    for (std::string_view block : SplitPemBlocks(*text)) {
        // The memory BIO reads the block in place without copying, so text has to stay alive
        // through the loop.
        BIO* memory = BIO_new_mem_buf(block.data(), int(block.size()));
        if (!memory)
            continue;
        X509Ptr certificate(PEM_read_bio_X509(memory, nullptr, nullptr, nullptr));
        BIO_free(memory);
        if (!certificate)
            continue; // a broken entry is skipped
        std::string name = CertificateName(certificate.get());
        nwLogF("Add Certificate Ok - %s\n", name.c_str());
        list.push_back(TrustEntry{std::move(name), std::move(certificate)});
    }
    // Broken entries leave errors in the thread's queue, where a later SSL_get_error or failure
    // log would take them for its own.
    ERR_clear_error();
}

bool IsIpLiteral(const char* host)
{
    unsigned char address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

} // namespace

// The "pellam BIO" callbacks. The BIO's data is its session; every callback clears the retry flags first.
struct PellamBio {
    static COpenSSL* Session(BIO* bio) { return static_cast<COpenSSL*>(BIO_get_data(bio)); }

    static int Write(BIO* bio, const char* data, int length)
    {
        BIO_clear_retry_flags(bio);
        COpenSSL* session = Session(bio);
        if (!data || length <= 0 || !session) {
            ERR_raise(ERR_LIB_BIO, ERR_R_PASSED_NULL_PARAMETER);
            return -1;
        }
        // The callback returns nothing, so the whole length is reported as written and OpenSSL is
        // never asked to retry a write.
        session->m_sendDown(reinterpret_cast<const uint8_t*>(data), length, session->m_user);
        return length;
    }

    static int Read(BIO* bio, char* buffer, int size)
    {
        BIO_clear_retry_flags(bio);
        COpenSSL* session = Session(bio);
        if (!session || !buffer || size <= 0)
            return 0;
        int32_t unread = session->m_inputLength - session->m_inputRead;
        // The retry flag is what turns this -1 into SSL_ERROR_WANT_READ, and so into kWantMore;
        // without it, running out of input would count as a failed session.
        if (unread <= 0) {
            // Nothing more in this delivery: OpenSSL waits for the next one.
            BIO_set_retry_read(bio);
            return -1;
        }
        // With 100 bytes in the window, 40 already read and a request for 5, this copies 5 from
        // offset 40 and moves m_inputRead to 45.
        int32_t n = unread < size ? unread : size;
        std::memcpy(buffer, session->m_input + session->m_inputRead, size_t(n));
        session->m_inputRead += n;
        return n;
    }

    // Null text becomes length 0, which Write rejects with -1.
    static int Puts(BIO* bio, const char* text) { return Write(bio, text, text ? int(std::strlen(text)) : 0); }

    static long Control(BIO* bio, int command, long value, void*)
    {
        switch (command) {
        case BIO_CTRL_RESET:
            return 0;
        case BIO_CTRL_GET_CLOSE:
            return BIO_get_shutdown(bio);
        case BIO_CTRL_SET_CLOSE:
            BIO_set_shutdown(bio, int(value));
            return 1;
        // Answering 0 to a flush makes the handshake fail with an empty error queue.
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_DUP:
            return 1;
        default:
            return 0;
        }
    }

    static int Create(BIO* bio)
    {
        // OpenSSL refuses to read or write a BIO that is not marked initialised. The session
        // pointer is attached later, by COpenSSL::Create.
        BIO_set_init(bio, 1);
        return 1;
    }

    // The BIO's data is a borrowed session pointer, so there is nothing to free.
    static int Destroy(BIO*) { return 1; }
};

void COpenSSL::CtxFree::operator()(SSL_CTX* ctx) const
{
    SSL_CTX_free(ctx);
}

// Also frees the two BIOs, which still need their method at that moment.
void COpenSSL::SslFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

void COpenSSL::GlobalStartup()
{
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);

    auto holder = std::make_shared<MethodHolder>();
    holder->method = BIO_meth_new(BIO_TYPE_NONE, "pellam BIO");
    // Without a method nothing is published: LoadTrustList then does nothing and Create returns
    // null.
    if (!holder->method)
        return;
    BIO_meth_set_write(holder->method, &PellamBio::Write);
    BIO_meth_set_read(holder->method, &PellamBio::Read);
    BIO_meth_set_puts(holder->method, &PellamBio::Puts);
    BIO_meth_set_ctrl(holder->method, &PellamBio::Control);
    BIO_meth_set_create(holder->method, &PellamBio::Create);
    BIO_meth_set_destroy(holder->method, &PellamBio::Destroy);
    // Published only once all callbacks are set, so no session can pick up a half-filled method.
    std::lock_guard lock(g_mutex);
    g_method = std::move(holder);
}

// The trust list, loaded by the first session that needs it.
static std::shared_ptr<const TrustList> TrustListForSession()
{
    {
        std::lock_guard lock(g_mutex);
        if (g_trust || !g_trustWanted)
            return g_trust;
    }
    // Loaded outside the lock; should two sessions load it at once, the first to publish wins.
    auto list = std::make_shared<TrustList>();
    AddPemFile(COpenSSL::BundlePath(), *list);
    AddPemFile(std::getenv(COpenSSL::kExtraCaFileVariable), *list);
    std::lock_guard lock(g_mutex);
    // Checked again because GlobalCleanup may have run during the load; the fresh list is then
    // discarded instead of outliving the cleanup.
    if (!g_trust && g_trustWanted)
        g_trust = std::move(list);
    return g_trust;
}

void COpenSSL::LoadTrustList()
{
    // Only wanted here: parsing the bundle costs time and memory a run without https never needs, so the
    // first session loads it.
    std::lock_guard lock(g_mutex);
    if (g_method)
        g_trustWanted = true;
}

void COpenSSL::GlobalCleanup()
{
    std::shared_ptr<MethodHolder> method;
    std::shared_ptr<const TrustList> trust;
    {
        std::lock_guard lock(g_mutex);
        // Moving empties the globals, so Create returns null from here until GlobalStartup runs
        // again.
        method = std::move(g_method);
        trust = std::move(g_trust);
        g_trustWanted = false;
    }
    // Freed here, outside the lock; a session still alive keeps the method until it goes.
}

size_t COpenSSL::TrustListSize()
{
    std::lock_guard lock(g_mutex);
    return g_trust ? g_trust->size() : 0;
}

const char* COpenSSL::BundlePath()
{
    return QM_TLS_CA_BUNDLE;
}

int COpenSSL::LiveCount()
{
    return g_live.load(std::memory_order_relaxed);
}

std::unique_ptr<COpenSSL> COpenSSL::Create(const char* host, SendDownFn sendDown, DeliverUpFn deliverUp,
                                           HandshakeFinishedFn handshakeFinished, void* user)
{
    if (!host || !*host || !sendDown || !deliverUp || !handshakeFinished)
        return nullptr;
    std::unique_ptr<COpenSSL> session(new COpenSSL());
    {
        // Copying the pointer under the lock gives the session its own share before a concurrent
        // GlobalCleanup can drop the last one.
        std::lock_guard lock(g_mutex);
        session->m_method = g_method;
    }
    std::shared_ptr<const TrustList> trust = TrustListForSession();
    if (!session->m_method || !session->m_method->method)
        return nullptr;
    session->m_sendDown = sendDown;
    session->m_deliverUp = deliverUp;
    session->m_handshakeFinished = handshakeFinished;
    session->m_user = user;
    session->m_host = host;

    ERR_clear_error();
    session->m_ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = session->m_ctx.get();
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    // The peer closes with the connection, which reaches us as a close, never as an EOF inside OpenSSL;
    // renegotiation would let OpenSSL read inside a write.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // On a client this makes a failed certificate check end the handshake. If no trust list was
    // asked for, the store stays empty and no chain can be verified.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (trust) {
        // The store takes its own reference to each certificate, so the context does not depend on
        // the list staying alive.
        for (const TrustEntry& entry : *trust)
            X509_STORE_add_cert(store, entry.certificate.get());
    }

    session->m_ssl.reset(SSL_new(ctx));
    SSL* ssl = session->m_ssl.get();
    if (!ssl) {
        ERR_clear_error();
        return nullptr;
    }
    // A wildcard must be a whole label: "*.example.com" can match, "f*.example.com" cannot.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal is checked against the certificate's IP addresses and is never sent as SNI.
    if (SSL_set1_host(ssl, host) != 1 || (!IsIpLiteral(host) && SSL_set_tlsext_host_name(ssl, host) != 1)) {
        ERR_clear_error();
        return nullptr;
    }
    BIO* readBio = BIO_new(session->m_method->method);
    BIO* writeBio = BIO_new(session->m_method->method);
    // BIO_free accepts null, so this releases whichever of the two was made.
    if (!readBio || !writeBio) {
        BIO_free(readBio);
        BIO_free(writeBio);
        ERR_clear_error();
        return nullptr;
    }
    // The BIOs keep the raw address, which stays valid because the session lives on the heap and
    // only its unique_ptr moves.
    BIO_set_data(readBio, session.get());
    BIO_set_data(writeBio, session.get());
    SSL_set_bio(ssl, readBio, writeBio); // the session owns both from here
    g_live.fetch_add(1, std::memory_order_relaxed);
    return session;
}

// The SSL goes first and takes its BIOs along; m_method, the first member declared, is released
// last, after nothing uses the method any more.
COpenSSL::~COpenSSL()
{
    if (m_ssl)
        g_live.fetch_sub(1, std::memory_order_relaxed);
    m_ssl.reset();
    m_ctx.reset();
}

// Borrows the bytes until ClearInput. Null or a length of zero or less gives an empty window, as
// for the first handshake flight.
void COpenSSL::SetInput(const uint8_t* input, int32_t length)
{
    m_input = input;
    m_inputLength = input && length > 0 ? length : 0;
    m_inputRead = 0;
}

int32_t COpenSSL::ClearInput()
{
    int32_t read = m_inputRead;
    m_input = nullptr;
    m_inputLength = 0;
    m_inputRead = 0;
    return read;
}

COpenSSL::Result COpenSSL::Handshake(const uint8_t* input, int32_t length, int32_t& consumed)
{
    SSL* ssl = m_ssl.get();
    SetInput(input, length);
    int result;
    int error;
    {
        BusyScope busy(m_busy);
        // SSL_get_error also looks at the thread's error queue, so a stale entry could turn a
        // plain wait for input into a failure.
        ERR_clear_error();
        result = SSL_connect(ssl);
        error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    }
    // If 1500 bytes were offered and OpenSSL pulled 1300, consumed is 1300 and the last 200 remain
    // the caller's. It is set on every outcome, failure included.
    consumed = ClearInput();
    if (result <= 0) {
        if (error == SSL_ERROR_WANT_READ) {
            ERR_clear_error();
            return Result::kWantMore;
        }
        // Has to run before the queue is cleared, since it takes the cause from there.
        LogHandshakeFailure();
        ERR_clear_error();
        return Result::kFailed;
    }
    // Verification already ran inside the handshake; a session without a verified peer certificate is
    // refused all the same.
    if (SSL_get_verify_result(ssl) != X509_V_OK || !SSL_get0_peer_certificate(ssl)) {
        LogHandshakeFailure();
        return Result::kFailed;
    }
    // Runs with the busy flag down and the window closed, so the callback may call Write straight
    // away.
    m_handshakeFinished(m_user);
    return Result::kOk;
}

void COpenSSL::LogHandshakeFailure()
{
    // The service log's failure line: the verification's own words, else OpenSSL's first error.
    std::string cause;
    // This is still X509_V_OK when the handshake broke before any certificate was checked; the
    // error queue then supplies the cause.
    long verify = SSL_get_verify_result(m_ssl.get());
    if (verify != X509_V_OK) {
        cause = std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    } else if (unsigned long code = ERR_peek_error()) {
        char text[256] = {};
        ERR_error_string_n(code, text, sizeof text);
        // Null when OpenSSL has no text for the code; the formatted string with the numeric code
        // stands in.
        const char* reason = ERR_reason_error_string(code);
        cause = reason ? reason : text;
    } else {
        cause = "the peer ended the handshake";
    }
    nwLogF("[TessloadLib] Cause: TLS handshake with %s: %s", m_host.c_str(), cause.c_str());
}

COpenSSL::Result COpenSSL::Read(const uint8_t* input, int32_t length, int32_t& consumed)
{
    uint8_t plain[kReadBufferSize];
    SSL* ssl = m_ssl.get();
    SetInput(input, length);
    int result;
    int error;
    {
        BusyScope busy(m_busy);
        ERR_clear_error();
        // Returns data from one record at most. Two records of 105 bytes in the window give
        // consumed = 105, and the second waits for the next call.
        result = SSL_read(ssl, plain, int(sizeof plain));
        error = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
    }
    consumed = ClearInput();
    if (result <= 0) {
        ERR_clear_error();
        // An orderly TLS shutdown by the peer also ends as kFailed, since only WANT_READ means the
        // session can go on.
        return error == SSL_ERROR_WANT_READ ? Result::kWantMore : Result::kFailed;
    }
    // OpenSSL is no longer running here, so the receiver may answer with Write from inside the
    // callback. The plaintext lives on this stack frame and is gone after the return.
    m_deliverUp(plain, result, m_user);
    return Result::kOk;
}

bool COpenSSL::Write(const uint8_t* bytes, int32_t length)
{
    if (!bytes || length <= 0)
        return true;
    if (m_busy)
        return false;
    BusyScope busy(m_busy);
    ERR_clear_error();
    // Without partial writes enabled, SSL_write succeeds only for the full length: 40,000 bytes go
    // out as records of 16,384, 16,384 and 7,232 and return 40,000.
    int result = SSL_write(m_ssl.get(), bytes, length);
    if (result != length) {
        ERR_clear_error();
        return false;
    }
    return true;
}
