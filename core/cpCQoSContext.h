#pragma once
// The connection object behind kmIQoSContext (class id 4106). Layers are stored top first: index 0 is
// the top, the last index the bottom, nearest the socket. Failures, idle reports and closes requested
// from inside a handler run later, from the connection's own deferred-event message.

#include "core/cpCQoSContextAction.h"
#include "core/kmCList.h"
#include "core/kmIQoSContext.h"
#include "core/kmSmartPtr.h"

#include <deque>
#include <memory>
#include <vector>

class cpCQoSContext : public kmTAtomicRefCounted<kmIQoSContext> {
public:
    static constexpr int32_t kDefaultIdleLimit = 60;
    static constexpr int32_t kDefaultConnectTimeout = 5;
    // Bytes a layer may leave unconsumed before the connection gives up on it.
    static constexpr int32_t kReceiveBufferCap = 16 * 1024 * 1024;

    static kmIUnknown* CreateInstance() { return static_cast<kmIQoSContext*>(new cpCQoSContext()); }

    kmResult QueryInterface(uint32_t id, void** out) override;
    kmResult Open(int32_t strategyType, int32_t eventMask, cpSocketRecord* record) override;
    kmResult SetActionLimit(int32_t kind, const int32_t* value) override;
    kmResult SetAction(int32_t type) override;
    kmResult SetEventMask(int32_t bits) override;
    kmResult AddEventMask(int32_t bits) override;
    kmResult RemoveEventMask(int32_t bits) override;
    kmResult SetOption(int32_t kind, const int32_t* value) override;
    kmResult GetState(int32_t* out) override;
    kmResult Connect(const cpPeerAddress* peer) override;
    kmResult Connect2(const cpPeerAddress* peer) override { return Connect(peer); }
    kmResult SendFromLayer(nwIQoSNetStack* layer, const nwBuffer& buffer) override;
    kmResult AddLayer(uint32_t classId, int32_t atBottom) override;
    kmResult GetLayer(uint32_t classId, kmIUnknown** out) override;
    kmResult Rearm() override;
    kmResult RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user) override;
    kmResult SetPeer(const cpPeerAddress* peer) override;
    kmResult GetPeer(const cpPeerAddress** out) override;
    kmResult Close() override;
    kmResult RequestClose() override;
    kmIUnknown* GetTopLayer() override;
    void NotifyConnectedAbove(nwIQoSNetStack* layer) override;
    int32_t DeliverFromLayer(nwIQoSNetStack* layer, const uint8_t* bytes, int32_t length) override;
    kmResult GetSendBuffer(const uint8_t** bytes, int32_t* length) override;
    kmResult Send(const uint8_t* bytes, int32_t length) override;
    kmResult GetReceiveRate(int32_t* out) override;
    kmResult GetSendRate(int32_t* out) override;
    kmResult Nop() override { return CP_OK; }
    kmResult GetQueuedBytes(int32_t* out) override;
    kmResult GetHost(const char** out) override;
    kmResult SetHost(const char* host) override;
    kmResult MarkGood() override { return CP_OK; }
    kmResult MarkFailed() override;
    kmResult GetConnectError(int32_t* out) override;

    // Entered from the connection table's window procedure and tick, with the table's lock held.
    void OnReadable();
    void OnWritable();
    void OnConnectedNotification();
    void OnConnectFailed(int32_t error);
    void NotifyHostUnreachable();
    // `serial` is the socket record the event was posted for; events for another record are stale.
    void OnDeferredEvent(uint64_t serial);
    void Tick();

    qm::platform::SocketHandle Socket() const;
    int32_t State() const { return m_state; }
    cpCQoSContextAction* Strategy() const { return m_strategy.get(); }
    const cpReceiveBuffer& ReceiveBuffer() const { return m_receive; }

protected:
    cpCQoSContext();
    ~cpCQoSContext() override;

private:
    struct LayerEntry {
        kmSmartPtr publicFace; // owns the layer
        nwIQoSNetStack* view; // the same object's layer-side view, not counted
        uint32_t classId;
    };
    struct RateCounter {
        bool started = false;
        int64_t startMs = 0;
        int64_t bytes = 0;
    };

    static void ConnectTimerCallback(void* user);
    void StopConnectTimer();
    void QueueDeferred(int32_t kind);
    void NotifyLayers(int32_t kind);
    void LoadCurrentBuffer();
    bool Pump();
    void FreeCurrentBuffer();
    void Deliver();
    void FreeReceiveBuffer();
    int32_t IndexOf(nwIQoSNetStack* layer) const;
    static void Count(RateCounter& counter, int64_t bytes);
    static kmResult TakeRate(RateCounter& counter, int32_t* out);

    cpSendBuffer m_current;
    cpReceiveBuffer m_receive;
    cpSocketRecord* m_record = nullptr;
    int32_t m_idleLimit = kDefaultIdleLimit;
    int32_t m_connectTimeout = kDefaultConnectTimeout;
    int32_t m_eventMask = 0;
    int32_t m_state = CP_STATE_NEW;
    std::deque<cpSendBuffer> m_queue;
    int32_t m_idleSeconds = 0;
    std::vector<LayerEntry> m_layers;
    kmSmartPtr m_connectTimer;
    kmSmartPtr m_dispatcher;
    std::unique_ptr<cpCQoSContextAction> m_strategy;
    cpPeerAddress m_peer{0, 0};
    RateCounter m_sendRate;
    RateCounter m_recvRate;
    int32_t m_connected = 0;
    int32_t m_connectError = 0;
    bool m_delivering = false; // the layers are reading m_receive
    char m_host[256] = {};
    std::deque<int32_t> m_deferred;
};
