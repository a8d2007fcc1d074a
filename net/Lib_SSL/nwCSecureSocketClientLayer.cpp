/*
 * Sits between the connection and the layer above, turning received ciphertext into plaintext and
 * outgoing plaintext into ciphertext through one COpenSSL session. Raw bytes enter at Receive,
 * which runs the handshake until it is done and one read per call after that; the session answers
 * through the static thunks. Data from above goes straight to the session or waits in m_sendQueue.
 * Almost any call outward can end in OnClosed, so calls into the session are wrapped in a
 * CallScope that delays its release.
 */
#include "net/Lib_SSL/nwCSecureSocketClientLayer.h"

#include "core/CDax.h"
#include "core/cpCQoSContext.h"

void nwCSecureSocketClientLayer::RegisterRuntimeHooks()
{
    cpTlsHooks hooks;
    hooks.globalStartup = &COpenSSL::GlobalStartup;
    hooks.loadTrust = &COpenSSL::LoadTrustList;
    hooks.globalCleanup = &COpenSSL::GlobalCleanup;
    CDax::SetTlsHooks(hooks);
}

// The session holds this layer as its user pointer and would by default be destroyed after the
// members declared below it, so it is dropped first.
nwCSecureSocketClientLayer::~nwCSecureSocketClientLayer()
{
    m_session.reset();
}

// Only the outermost scope releases. If a reply written during Receive brings a close, the count
// goes from 2 to 1 and nothing is freed; Receive's own exit takes it to 0.
nwCSecureSocketClientLayer::CallScope::~CallScope()
{
    if (--m_layer.m_inCall == 0 && m_layer.m_releasePending)
        m_layer.ReleaseSession();
}

void nwCSecureSocketClientLayer::ReleaseSession()
{
    m_releasePending = 0;
    m_session.reset();
    m_sendQueue.clear();
    m_pending.clear();
}

bool nwCSecureSocketClientLayer::RegisterHandlers()
{
    Dispatcher().RegisterRawHandler(&nwCSecureSocketClientLayer::RawReceive, this);
    return true;
}

int32_t nwCSecureSocketClientLayer::RawReceive(const uint8_t* bytes, int32_t length, void* user)
{
    return static_cast<nwCSecureSocketClientLayer*>(user)->Receive(bytes, length);
}

// The user pointer in these thunks is the layer itself, as passed to Create by OnConnected.
void nwCSecureSocketClientLayer::SendDownThunk(const uint8_t* data, int32_t length, void* user)
{
    static_cast<nwCSecureSocketClientLayer*>(user)->SendDown(nwBuffer{data, length});
}

void nwCSecureSocketClientLayer::DeliverUpThunk(const uint8_t* data, int32_t length, void* user)
{
    static_cast<nwCSecureSocketClientLayer*>(user)->DeliverPlaintext(data, length);
}

void nwCSecureSocketClientLayer::HandshakeFinishedThunk(void* user)
{
    static_cast<nwCSecureSocketClientLayer*>(user)->OnHandshakeFinished();
}

bool nwCSecureSocketClientLayer::OnConnected()
{
    if (m_closed || m_session || !Connection())
        return false;
    const char* host = nullptr;
    Connection()->GetHost(&host);
    m_session = COpenSSL::Create(host, &SendDownThunk, &DeliverUpThunk, &HandshakeFinishedThunk, this);
    if (!m_session) {
        Close();
        return false;
    }
    COpenSSL::Result result;
    {
        // A close during the handshake call can release the session when this scope ends, so only
        // result is used afterwards.
        CallScope scope(*this);
        int32_t consumed = 0;
        result = m_session->Handshake(nullptr, 0, consumed);
    }
    if (result == COpenSSL::Result::kFailed)
        Close();
    // The layers above are told once the handshake has finished (OnHandshakeFinished).
    return false;
}

int32_t nwCSecureSocketClientLayer::Receive(const uint8_t* bytes, int32_t length)
{
    if (!m_session || m_closed)
        return -1;
    CallScope scope(*this);
    int32_t consumed = 0;
    // The flag is read before the call, so a delivery that completes the handshake is not also
    // read for data: of 300 bytes with 200 used, 200 is returned and the rest needs another call.
    COpenSSL::Result result =
        m_handshakeDone ? m_session->Read(bytes, length, consumed) : m_session->Handshake(bytes, length, consumed);
    if (result == COpenSSL::Result::kFailed) {
        Close();
        return 0;
    }
    return consumed;
}

void nwCSecureSocketClientLayer::OnHandshakeFinished()
{
    // Set before WriteQueue, which sends nothing without it. The queue goes out before the layers
    // above are notified, so older bytes stay ahead of whatever they send in response.
    m_handshakeDone = 1;
    WriteQueue();
    if (!m_closed)
        NotifyConnected();
}

void nwCSecureSocketClientLayer::DeliverPlaintext(const uint8_t* data, int32_t length)
{
    if (m_closed || length <= 0)
        return;
    const uint8_t* offer = data;
    int32_t offered = length;
    // With nothing left over, the session's buffer is offered directly and not copied. With 30
    // bytes left and 100 new ones, 130 are offered; if 120 are taken, 10 stay.
    if (!m_pending.empty()) {
        m_pending.insert(m_pending.end(), data, data + length);
        offer = m_pending.data();
        offered = int32_t(m_pending.size());
    }
    int32_t taken = DeliverUp(offer, offered);
    if (m_closed)
        return;
    // Checked before the count is used as an offset into the buffers below.
    if (taken < 0 || taken > offered) {
        Close();
        return;
    }
    if (offer == data)
        m_pending.assign(data + taken, data + length);
    else
        m_pending.erase(m_pending.begin(), m_pending.begin() + taken);
    // Reaching the cap is enough to close.
    if (m_pending.size() >= size_t(cpCQoSContext::kReceiveBufferCap))
        Close();
}

bool nwCSecureSocketClientLayer::CanWriteNow() const
{
    return m_session && m_handshakeDone && !m_closed && !m_session->IsBusy();
}

void nwCSecureSocketClientLayer::WriteNow(const uint8_t* bytes, int32_t length)
{
    CallScope scope(*this);
    if (!m_session->Write(bytes, length)) {
        // Not closed on the spot: we may be deep inside the layer above's send.
        if (Connection())
            Connection()->RequestClose();
    }
}

void nwCSecureSocketClientLayer::WriteQueue()
{
    while (!m_sendQueue.empty() && CanWriteNow()) {
        // Taken off the queue before the write, because the write can re-enter this layer and must
        // not find the same entry again.
        std::vector<uint8_t> entry = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        WriteNow(entry.data(), int32_t(entry.size()));
    }
}

kmResult nwCSecureSocketClientLayer::SendFromAbove(const nwBuffer& buffer)
{
    if (m_closed || !buffer.bytes || buffer.length <= 0)
        return NW_E_FAIL;
    // A waiting entry sends new bytes to the back even when a write is possible, which keeps the
    // order. The bytes are copied, and NW_OK then means accepted, not yet sent.
    if (!CanWriteNow() || !m_sendQueue.empty()) {
        m_sendQueue.emplace_back(buffer.bytes, buffer.bytes + buffer.length);
        WriteQueue();
        return NW_OK;
    }
    WriteNow(buffer.bytes, buffer.length);
    return NW_OK;
}

bool nwCSecureSocketClientLayer::OnSendReady()
{
    if (m_sendQueue.empty())
        return true;
    if (CanWriteNow()) {
        std::vector<uint8_t> entry = std::move(m_sendQueue.front());
        m_sendQueue.pop_front();
        WriteNow(entry.data(), int32_t(entry.size()));
    }
    return false;
}

void nwCSecureSocketClientLayer::OnClosed()
{
    // Set first, so sends and receives are refused even while the release is still pending.
    m_closed = true;
    // While a call is on the stack its buffers may still be in use; they go with the session.
    if (m_inCall > 0)
        m_releasePending = 1;
    else
        ReleaseSession();
}
