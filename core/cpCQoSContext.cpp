/*
 * Runs one socket connection beneath a stack of layers and tracks it in m_state, which decides
 * what each call may do. Open attaches a socket record and chooses the strategy; Connect needs
 * that record and the open state. Outgoing bytes pass down the layers into Send, wait in m_queue
 * and leave through m_current, which Pump hands to the strategy. Incoming bytes gather in
 * m_receive, go to the bottom layer and climb one layer at a time through DeliverFromLayer. Layers
 * can call back into the connection from their handlers, so loops recheck indexes and state, and
 * failures and requested closes are queued in m_deferred.
 */
#include "core/cpCQoSContext.h"

#include "core/cpCHostCache.h"
#include "core/cpCMutex.h"
#include "core/cpCQoS.h"
#include "core/cpCTimer.h"
#include "platform/Clock.h"
#include "platform/SocketError.h"

#include <cstdlib>
#include <cstring>

namespace {

// Swaps the two bytes unconditionally, which gives network order on a little-endian host: port 80
// (0x0050) becomes 0x5000.
uint16_t ToNetworkOrder(uint16_t port)
{
    return static_cast<uint16_t>((port >> 8) | (port << 8));
}

} // namespace

cpCQoSContext::cpCQoSContext() = default;

cpCQoSContext::~cpCQoSContext()
{
    // The timer's callback holds a plain pointer to this object, so it is stopped before anything
    // else is torn down.
    StopConnectTimer();
    m_layers.clear();
    FreeCurrentBuffer();
    for (cpSendBuffer& queued : m_queue)
        std::free(queued.bytes);
    m_queue.clear();
    std::free(m_receive.bytes);
    m_strategy.reset();
    m_deferred.clear();
}

// The connection answers for no interface itself. The top layer speaks for the whole stack, so
// with no layers every id gets KM_E_NOINTERFACE.
kmResult cpCQoSContext::QueryInterface(uint32_t id, void** out)
{
    if (m_layers.empty()) {
        if (out)
            *out = nullptr;
        return KM_E_NOINTERFACE;
    }
    return m_layers.front().view->QueryInterface(id, out);
}

qm::platform::SocketHandle cpCQoSContext::Socket() const
{
    return m_record ? m_record->socket : qm::platform::kNoSocket;
}

kmResult cpCQoSContext::Open(int32_t strategyType, int32_t eventMask, cpSocketRecord* record)
{
    // Only a new connection can be opened. Closing leads to CP_STATE_CLOSED and never back to
    // CP_STATE_NEW, so a closed object is not reused; a failed Attach does restore CP_STATE_NEW
    // and allows another try.
    if (m_state != CP_STATE_NEW)
        return CP_E_FAIL;
    cpCQoS* table = cpCQoS::Instance();
    if (!table)
        return CP_E_FAIL;
    m_state = CP_STATE_OPENING;
    m_eventMask = eventMask;
    cpSocketRecord* attached = nullptr;
    kmResult result = table->Attach(this, record, attached);
    if (kmFailed(result)) {
        m_state = CP_STATE_NEW; // stays unopened
        return result;
    }
    m_record = attached;
    // A record passed in counts as already connected, so data may flow without Connect. Without
    // one the state becomes CP_STATE_OPEN, the only state Connect accepts.
    m_state = record ? CP_STATE_CONNECTED : CP_STATE_OPEN;
    return SetAction(strategyType);
}

// The limit is stored in the current strategy, not here, so switching to another type with
// SetAction discards it and it has to be set again.
kmResult cpCQoSContext::SetActionLimit(int32_t kind, const int32_t* value)
{
    if (!m_strategy || !value)
        return CP_E_FAIL;
    m_strategy->SetLimit(kind, *value);
    return CP_OK;
}

kmResult cpCQoSContext::SetAction(int32_t type)
{
    // Asking for the type already in use keeps the strategy, along with its limits, budgets and
    // blocked flags.
    if (m_strategy && m_strategy->GetType() == type)
        return CP_OK;
    m_strategy.reset();
    cpCQoS* table = cpCQoS::Instance();
    // The strategy gets the address of m_record rather than its value, so it sees the null that
    // Close stores there. An unknown type leaves no strategy, and Pump and OnReadable then move
    // nothing.
    m_strategy.reset(cpCQoSContextAction::Create(type, cpActionWiring{&m_current, &m_receive, &m_record},
                                                 table ? table->Pools() : nullptr));
    return m_strategy ? CP_OK : CP_E_FAIL;
}

// The mask does two jobs: it decides which events NotifyLayers passes on, and its count bits
// switch on the byte counting behind GetSendRate and GetReceiveRate.
kmResult cpCQoSContext::SetEventMask(int32_t bits)
{
    m_eventMask = bits;
    return CP_OK;
}

kmResult cpCQoSContext::AddEventMask(int32_t bits)
{
    m_eventMask |= bits;
    return CP_OK;
}

kmResult cpCQoSContext::RemoveEventMask(int32_t bits)
{
    m_eventMask &= ~bits;
    return CP_OK;
}

kmResult cpCQoSContext::SetOption(int32_t kind, const int32_t* value)
{
    if (!value)
        return CP_E_FAIL;
    switch (kind) {
    case CP_OPTION_CONNECT_TIMEOUT:
        // In seconds; Connect multiplies it by 1000 for the timer, so the default of 5 gives 5000
        // ms. A change affects only a later Connect.
        m_connectTimeout = *value;
        return CP_OK;
    case CP_OPTION_IDLE_LIMIT:
        m_idleLimit = *value;
        return CP_OK;
    case CP_OPTION_IGNORED:
        return CP_OK;
    default:
        return CP_E_FAIL;
    }
}

kmResult cpCQoSContext::GetState(int32_t* out)
{
    if (out)
        *out = m_state;
    return CP_OK;
}

// Starts a non-blocking connect with three outcomes: finished at once, pending under a timeout, or
// failed. All three return CP_OK, so a caller learns of a failure from the later events or from
// GetConnectError.
kmResult cpCQoSContext::Connect(const cpPeerAddress* peer)
{
    if (m_state != CP_STATE_OPEN || !peer || !m_record)
        return CP_E_FAIL;
    m_state = CP_STATE_CONNECTING;
    // The target goes into the socket record only. m_peer, which MarkFailed reads, is filled by
    // SetPeer alone.
    m_record->peerAddress = peer->address;
    m_record->peerPort = ToNetworkOrder(peer->port);
    int error = qm::platform::Connect(m_record->socket, m_record->peerAddress, m_record->peerPort);
    if (error == 0) {
        OnConnectedNotification();
    } else if (error == qm::platform::kSocketWouldBlock) {
        cpCQoS* table = cpCQoS::Instance();
        if (m_connectTimer.Create(KM_CLSID_TIMER)) {
            m_connectTimer.As<cpCTimer>()->Start(uint32_t(m_connectTimeout) * 1000u,
                                                 &cpCQoSContext::ConnectTimerCallback, this,
                                                 table ? table->LockHolder() : kmSmartPtr());
        }
    } else {
        m_state = CP_STATE_FAILED;
        m_connectError = error;
        // The close is deferred, so the caller's layers are not called back from inside their own
        // Connect call.
        RequestClose();
    }
    return CP_OK;
}

void cpCQoSContext::ConnectTimerCallback(void* user)
{
    static_cast<cpCQoSContext*>(user)->OnConnectFailed(qm::platform::kSocketTimedOut);
}

void cpCQoSContext::StopConnectTimer()
{
    if (cpCTimer* timer = m_connectTimer.As<cpCTimer>())
        timer->Stop();
    m_connectTimer.Reset();
}

void cpCQoSContext::OnConnectedNotification()
{
    // The value 2 marks a connection already announced; a repeated notification must not run the
    // layers' OnConnected again.
    if (m_connected == 2)
        return;
    StopConnectTimer();
    m_connected = 2;
    m_state = CP_STATE_CONNECTED;
    // Keeps the object alive while layers run, since a handler may release the last outside
    // reference and the loop and Pump still use members afterwards.
    kmSmartPtr hold(static_cast<kmIQoSContext*>(this));
    // Goes from the bottom layer to the top and stops at the first one that returns false. Such a
    // layer can resume the climb later through NotifyConnectedAbove.
    for (size_t i = m_layers.size(); i-- > 0;) {
        if (i >= m_layers.size() || !m_layers[i].view->OnConnected())
            break;
    }
    // Bytes sent before the connection was up were only queued and loaded, because Pump refuses to
    // write in the connecting state. They go out here.
    if (!Pump())
        RequestClose();
}

void cpCQoSContext::OnConnectFailed(int32_t error)
{
    m_state = CP_STATE_FAILED;
    // The first error is kept, so a later timeout does not hide the original cause.
    if (m_connectError == 0)
        m_connectError = error;
    StopConnectTimer();
    if (m_record)
        QueueDeferred(CP_EVENT_CONNECT_FAILED);
}

void cpCQoSContext::NotifyHostUnreachable()
{
    for (size_t i = m_layers.size(); i-- > 0;) {
        if (i >= m_layers.size() || !m_layers[i].view->OnHostUnreachable())
            break;
    }
}

// The posted message identifies only the record; the kind waits in m_deferred. Each message takes
// one kind from the front, so events are handled in the order they were queued.
void cpCQoSContext::QueueDeferred(int32_t kind)
{
    m_deferred.push_back(kind);
    if (cpCQoS* table = cpCQoS::Instance(); table && m_record)
        table->PostDeferredEvent(m_record);
}

void cpCQoSContext::NotifyLayers(int32_t kind)
{
    if ((m_eventMask & kind) == 0)
        return;
    for (size_t i = m_layers.size(); i-- > 0;) {
        if (i >= m_layers.size() || !m_layers[i].view->OnEvent(kind))
            break;
    }
}

void cpCQoSContext::OnDeferredEvent(uint64_t serial)
{
    if (!m_record || m_record->serial != serial || m_deferred.empty())
        return;
    int32_t kind = m_deferred.front();
    m_deferred.pop_front();
    kmSmartPtr hold(static_cast<kmIQoSContext*>(this));
    switch (kind) {
    case CP_EVENT_IDLE:
        // A read may have reset m_idleSeconds between the tick that queued this event and now, so
        // the idle time is checked again before the host is marked.
        if (m_idleSeconds < m_idleLimit || (m_eventMask & CP_EVENT_IDLE) == 0)
            return;
        MarkFailed();
        NotifyLayers(CP_EVENT_IDLE);
        return;
    case CP_EVENT_CONNECT_FAILED:
        // The connection may have succeeded after the failure was queued; in that case the event
        // is dropped.
        if ((m_eventMask & CP_EVENT_CONNECT_FAILED) == 0 || m_connected == 2)
            return;
        MarkFailed();
        NotifyLayers(CP_EVENT_CONNECT_FAILED);
        Close();
        return;
    default:
        NotifyLayers(kind);
        // The layers hear of the close event first, while the socket is still attached, and get
        // OnClose from Close afterwards. The close happens even when the mask hides the event.
        if (kind == CP_EVENT_CLOSE)
            Close();
        return;
    }
}

// Passes bytes one layer down, or to the socket queue from the bottom. With three layers, index 0
// hands to index 1, and index 2 calls Send. A layer that is not in the stack is ignored.
kmResult cpCQoSContext::SendFromLayer(nwIQoSNetStack* layer, const nwBuffer& buffer)
{
    int32_t index = IndexOf(layer);
    if (index < 0)
        return CP_OK;
    if (size_t(index) + 1 == m_layers.size())
        Send(buffer.bytes, buffer.length);
    else
        m_layers[size_t(index) + 1].view->SendFromAbove(buffer);
    return CP_OK;
}

int32_t cpCQoSContext::IndexOf(nwIQoSNetStack* layer) const
{
    for (size_t i = 0; i < m_layers.size(); ++i)
        if (m_layers[i].view == layer)
            return int32_t(i);
    return -1;
}

kmResult cpCQoSContext::AddLayer(uint32_t classId, int32_t atBottom)
{
    LayerEntry entry{kmSmartPtr(), nullptr, classId};
    if (!entry.publicFace.Create(classId))
        return CP_E_FAIL;
    void* view = nullptr;
    if (kmFailed(entry.publicFace.Get()->QueryInterface(NW_IID_QOS_NET_STACK, &view)) || !view)
        return CP_E_FAIL;
    entry.view = static_cast<nwIQoSNetStack*>(view);
    // The layer must know its connection before it joins the stack, because it sends and delivers
    // through it.
    entry.view->SetConnection(this);
    if (atBottom)
        m_layers.push_back(std::move(entry));
    else
        m_layers.insert(m_layers.begin(), std::move(entry));
    return CP_OK;
}

kmResult cpCQoSContext::GetLayer(uint32_t classId, kmIUnknown** out)
{
    // The search starts at the top, so when a class was added twice the upper one is found.
    for (LayerEntry& entry : m_layers) {
        if (entry.classId == classId) {
            if (out)
                *out = entry.publicFace.Get();
            return CP_OK;
        }
    }
    if (out)
        *out = nullptr;
    return CP_E_FAIL;
}

kmResult cpCQoSContext::Rearm()
{
    return m_record ? cpRearm(m_record) : CP_E_FAIL;
}

kmResult cpCQoSContext::RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user)
{
    // The dispatcher is created by the first registration. Deliver uses it only when there are no
    // layers.
    if (!m_dispatcher && !m_dispatcher.Create(KM_CLSID_STREAM_DISPATCHER))
        return CP_E_FAIL;
    auto* dispatcher = m_dispatcher.As<nwIStreamDispatcher>();
    return dispatcher ? dispatcher->RegisterHandler(group, type, callback, user) : CP_E_FAIL;
}

kmResult cpCQoSContext::SetPeer(const cpPeerAddress* peer)
{
    if (!peer)
        return CP_E_FAIL;
    m_peer = *peer;
    return CP_OK;
}

kmResult cpCQoSContext::GetPeer(const cpPeerAddress** out)
{
    // Points into this object: the address is valid only while the connection lives, and a later
    // SetPeer changes what it shows.
    if (out)
        *out = &m_peer;
    return CP_OK;
}

kmResult cpCQoSContext::Close()
{
    if (m_state == CP_STATE_NEW || m_state == CP_STATE_CLOSING || m_state == CP_STATE_CLOSED)
        return CP_OK;
    // A listener may drop its last reference from OnClosed.
    kmSmartPtr hold(static_cast<kmIQoSContext*>(this));
    StopConnectTimer();
    // Set before any layer runs, so a Close or Send made from OnClose returns at once.
    m_state = CP_STATE_CLOSING;
    if (cpSocketRecord* record = m_record) {
        // Cleared before the record is given up, so the strategy and any queued event find no
        // socket from here on.
        m_record = nullptr;
        if (cpCQoS* table = cpCQoS::Instance())
            table->Detach(record);
        else
            cpDestroySocketRecord(record);
    }
    // Unlike the other notifications, this one reaches every layer; none can stop it.
    for (size_t i = m_layers.size(); i-- > 0;) {
        if (i < m_layers.size())
            m_layers[i].view->OnClose();
    }
    m_state = CP_STATE_CLOSED;
    // A closed connection may wait seconds in the collector: its receive buffer goes now.
    if (!m_delivering)
        FreeReceiveBuffer();
    return CP_OK;
}

void cpCQoSContext::FreeReceiveBuffer()
{
    std::free(m_receive.bytes);
    m_receive = cpReceiveBuffer{};
}

kmResult cpCQoSContext::RequestClose()
{
    QueueDeferred(CP_EVENT_CLOSE);
    return CP_OK;
}

kmIUnknown* cpCQoSContext::GetTopLayer()
{
    return m_layers.empty() ? nullptr : m_layers.front().publicFace.Get();
}

// Continues a climb that a layer had halted. A single upward pass is enough, because each layer
// that accepts becomes the one to match next: with layers 0 to 2, a call from layer 2 tells 1,
// then 0 if 1 returned true.
void cpCQoSContext::NotifyConnectedAbove(nwIQoSNetStack* layer)
{
    for (size_t i = m_layers.size(); i-- > 1;) {
        if (i >= m_layers.size())
            break;
        if (m_layers[i].view == layer) {
            if (!m_layers[i - 1].view->OnConnected())
                return;
            layer = m_layers[i - 1].view;
        }
    }
}

// Returns what the layer above consumed. The top layer has nobody above it and gets 0, meaning
// nothing was taken.
int32_t cpCQoSContext::DeliverFromLayer(nwIQoSNetStack* layer, const uint8_t* bytes, int32_t length)
{
    for (size_t i = m_layers.size(); i-- > 1;) {
        if (i < m_layers.size() && m_layers[i].view == layer)
            return m_layers[i - 1].view->OnReceive(bytes, length);
    }
    return 0;
}

// Lends the buffer now being written. The length is the full one, including bytes already sent,
// and the pointer dies once Pump has sent the last byte.
kmResult cpCQoSContext::GetSendBuffer(const uint8_t** bytes, int32_t* length)
{
    if (bytes)
        *bytes = m_current.bytes;
    if (length)
        *length = m_current.length;
    return CP_OK;
}

kmResult cpCQoSContext::Send(const uint8_t* bytes, int32_t length)
{
    if (m_state == CP_STATE_FAILED || m_state == CP_STATE_CLOSING || m_state == CP_STATE_CLOSED)
        return CP_OK;
    if (!bytes || length <= 0)
        return CP_OK;
    // The bytes are copied, so the caller may reuse its memory as soon as Send returns, even if
    // the socket is blocked.
    auto* copy = static_cast<uint8_t*>(std::malloc(size_t(length)));
    if (!copy)
        return CP_E_NOBUFS;
    std::memcpy(copy, bytes, size_t(length));
    m_queue.push_back(cpSendBuffer{copy, 0, length});
    LoadCurrentBuffer();
    if (!Pump())
        RequestClose();
    return CP_OK;
}

void cpCQoSContext::LoadCurrentBuffer()
{
    if (m_current.bytes)
        return;
    // With nothing queued, the layers are asked for more. A layer that answers with Send loads
    // m_current through a nested call, so both the buffer and the queue are checked again below.
    if (m_queue.empty())
        NotifyLayers(CP_EVENT_SEND_READY);
    if (m_current.bytes || m_queue.empty())
        return;
    m_current = m_queue.front();
    m_queue.pop_front();
}

void cpCQoSContext::FreeCurrentBuffer()
{
    std::free(m_current.bytes);
    m_current = cpSendBuffer{};
}

// Writes until the socket blocks, the budget is spent or no data is left. Returns false only for a
// socket error, which callers turn into RequestClose; having nothing to do counts as success.
bool cpCQoSContext::Pump()
{
    if (!m_record || !m_current.bytes || !m_strategy)
        return true;
    // CP_STATE_SENDING is left out on purpose of nesting: a Send made by a layer during the loop
    // below only queues and loads its data, and the outer loop writes it in order.
    if (m_state != CP_STATE_CONNECTED && m_state != CP_STATE_RECEIVING && m_state != CP_STATE_IDLE)
        return true;
    m_state = CP_STATE_SENDING;
    bool ok = true;
    for (;;) {
        int32_t sent = 0;
        ok = m_strategy->Send(sent);
        if ((m_eventMask & CP_MASK_COUNT_SENT) && sent > 0)
            Count(m_sendRate, sent);
        if (m_current.bytes && m_current.sent >= m_current.length)
            FreeCurrentBuffer();
        // A buffer still present was written only in part. Its sent count marks where the next
        // writable notification resumes.
        if (!ok || m_current.bytes)
            break;
        if (m_queue.empty())
            NotifyLayers(CP_EVENT_SEND_READY);
        // A layer may have sent (and so loaded a buffer) from its notification.
        if (!m_current.bytes) {
            if (m_queue.empty())
                break;
            m_current = m_queue.front();
            m_queue.pop_front();
        }
        // The notification above may have closed the connection or changed its state.
        if (!m_record || m_state != CP_STATE_SENDING)
            break;
    }
    if (m_state == CP_STATE_SENDING)
        m_state = CP_STATE_IDLE;
    return ok;
}

void cpCQoSContext::OnWritable()
{
    LoadCurrentBuffer();
    if (!Pump())
        RequestClose();
}

void cpCQoSContext::OnReadable()
{
    if (!m_record || !m_strategy)
        return;
    if (m_state != CP_STATE_CONNECTED && m_state != CP_STATE_SENDING && m_state != CP_STATE_IDLE)
        return;
    // Only incoming data readiness resets the idle count; sending does not.
    m_idleSeconds = 0;
    m_state = CP_STATE_RECEIVING;
    int32_t n = m_strategy->Receive();
    if ((m_eventMask & CP_MASK_COUNT_RECEIVED) && n > 0)
        Count(m_recvRate, n);
    if (m_state == CP_STATE_RECEIVING)
        m_state = CP_STATE_IDLE;
    if (n > 0)
        Deliver();
}

void cpCQoSContext::Deliver()
{
    if (m_state == CP_STATE_CLOSING || m_state == CP_STATE_CLOSED)
        return;
    kmSmartPtr hold(static_cast<kmIQoSContext*>(this));
    int32_t length = m_receive.length;
    int32_t consumed = 0;
    // The layers read from the buffer while they run: a close from inside them frees it only afterwards.
    const bool outer = m_delivering;
    m_delivering = true;
    if (!m_layers.empty()) {
        consumed = m_layers.back().view->OnReceive(m_receive.bytes, length);
    } else if (auto* dispatcher = m_dispatcher.As<nwIStreamDispatcher>()) {
        dispatcher->Parse(m_receive.bytes, length, &consumed);
    } else {
        consumed = length; // nobody to hand bytes to
    }
    m_delivering = outer;
    if (m_state == CP_STATE_CLOSING || m_state == CP_STATE_CLOSED) {
        if (!m_delivering)
            FreeReceiveBuffer();
        return;
    }
    // A count outside 0 to length means the stream position is lost, so the connection closes.
    if (consumed < 0 || consumed > length) {
        Close();
        return;
    }
    // The buffer may have grown while the layer ran (it can't shrink below what we handed it). It stays
    // for the next notification: reads go straight into it.
    if (consumed == m_receive.length) {
        m_receive.length = 0;
    } else if (consumed > 0) {
        // Unconsumed bytes move to the front: with 1000 buffered and 600 consumed, 400 remain and
        // the next read appends after them.
        std::memmove(m_receive.bytes, m_receive.bytes + consumed, size_t(m_receive.length - consumed));
        m_receive.length -= consumed;
    }
    if (m_receive.length >= kReceiveBufferCap)
        Close();
}

void cpCQoSContext::Tick()
{
    int32_t before = m_idleSeconds++;
    // Testing for equality reports each idle stretch once. With a limit of 60, the event is queued
    // on the 61st tick without a read.
    if (before == m_idleLimit && (m_eventMask & CP_EVENT_IDLE))
        QueueDeferred(CP_EVENT_IDLE);
    if (!m_strategy)
        return;
    // The refill comes before Rearm, so a resumed transfer finds budget to spend.
    m_strategy->Reset();
    if (m_strategy->TakeRecvBlocked() || m_strategy->TakeSendBlocked())
        Rearm();
}

void cpCQoSContext::Count(RateCounter& counter, int64_t bytes)
{
    if (!counter.started) {
        counter.started = true;
        counter.startMs = qm::platform::WallClockMillis();
        counter.bytes = 0;
    }
    counter.bytes += bytes;
}

// Gives the average since counting began and then restarts it: 5000 bytes in 2000 ms yield 2500
// per second. If no time has passed, or the wall clock went back, the rate is 0.
kmResult cpCQoSContext::TakeRate(RateCounter& counter, int32_t* out)
{
    int64_t elapsed = counter.started ? qm::platform::WallClockMillis() - counter.startMs : 0;
    int64_t rate = elapsed > 0 ? counter.bytes * 1000 / elapsed : 0;
    if (out)
        *out = rate > INT32_MAX ? INT32_MAX : int32_t(rate);
    counter = RateCounter{};
    return CP_OK;
}

kmResult cpCQoSContext::GetReceiveRate(int32_t* out)
{
    if ((m_eventMask & CP_MASK_COUNT_RECEIVED) == 0)
        return CP_E_FAIL;
    return TakeRate(m_recvRate, out);
}

kmResult cpCQoSContext::GetSendRate(int32_t* out)
{
    if ((m_eventMask & CP_MASK_COUNT_SENT) == 0)
        return CP_E_FAIL;
    return TakeRate(m_sendRate, out);
}

// Adds up the waiting buffers only; what is left of m_current is not included.
kmResult cpCQoSContext::GetQueuedBytes(int32_t* out)
{
    int64_t total = 0;
    for (const cpSendBuffer& queued : m_queue)
        total += queued.length - queued.sent;
    if (out)
        *out = total > INT32_MAX ? INT32_MAX : int32_t(total);
    return CP_OK;
}

kmResult cpCQoSContext::GetHost(const char** out)
{
    if (out)
        *out = m_host;
    return CP_OK;
}

kmResult cpCQoSContext::SetHost(const char* host)
{
    if (!host)
        return CP_E_FAIL;
    size_t n = std::strlen(host);
    // The terminator must fit too, so 255 characters is the longest name. A longer one fails and
    // leaves the old name in place.
    if (n >= sizeof m_host)
        return CP_E_FAIL;
    std::memcpy(m_host, host, n + 1);
    return CP_OK;
}

kmResult cpCQoSContext::GetConnectError(int32_t* out)
{
    if (out)
        *out = m_connectError;
    return CP_OK;
}

kmResult cpCQoSContext::MarkFailed()
{
    // The cache entry needs host, port and address together, so this fails until both SetHost and
    // SetPeer have supplied them.
    if (m_host[0] == 0 || m_peer.address == 0 || m_peer.port == 0)
        return CP_E_FAIL;
    cpCHostCache::Instance().MarkFailed(m_host, m_peer.port, m_peer.address);
    return CP_OK;
}
