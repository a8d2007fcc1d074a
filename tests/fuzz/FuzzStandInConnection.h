#pragma once
// A stand-in for a connection, for fuzz targets that run sessions without sockets: it holds one HTTP
// client layer, takes every request without sending it, and hands a scripted answer up the way a real
// connection does (what the layer leaves unconsumed is offered again with the next read), then closes as
// the peer would. Registered as the connection class, so sessions create it for every attempt.

#include "core/kmIQoSContext.h"
#include "core/kmSmartPtr.h"
#include "net/nwCApplicationStack.h"
#include "net/nwCHttpClientExLayer.h"

#include <algorithm>
#include <cstdint>
#include <vector>

void cpRegisterCoreClasses();

namespace fuzz {

constexpr uint32_t kViewId = 0x2016; // the layer-side view

class StandInConnection;
inline StandInConnection* g_latest = nullptr; // the connection made last

class StandInConnection final : public kmTRefCounted<kmIQoSContext> {
public:
    static kmIUnknown* Create() { return static_cast<kmIQoSContext*>(new StandInConnection()); }

    // Hands the answer up in reads of `step` bytes, then closes as the peer would.
    void Serve(const uint8_t* bytes, size_t length, size_t step)
    {
        kmSmartPtr hold(static_cast<kmIQoSContext*>(this));
        for (size_t at = 0; at < length && !m_closed && m_view;) {
            size_t n = std::min(step, length - at);
            m_pending.insert(m_pending.end(), bytes + at, bytes + at + n);
            at += n;
            int32_t consumed = m_view->OnReceive(m_pending.data(), int32_t(m_pending.size()));
            if (consumed < 0 || size_t(consumed) > m_pending.size()) {
                Close();
                return;
            }
            m_pending.erase(m_pending.begin(), m_pending.begin() + consumed);
        }
        Close();
    }

    kmResult Open(int32_t, int32_t, cpSocketRecord*) override { return CP_OK; }
    kmResult SetActionLimit(int32_t, const int32_t*) override { return CP_OK; }
    kmResult SetAction(int32_t) override { return CP_OK; }
    kmResult SetEventMask(int32_t) override { return CP_OK; }
    kmResult AddEventMask(int32_t) override { return CP_OK; }
    kmResult RemoveEventMask(int32_t) override { return CP_OK; }
    kmResult SetOption(int32_t, const int32_t*) override { return CP_OK; }
    kmResult GetState(int32_t* out) override
    {
        if (out)
            *out = m_closed ? CP_STATE_CLOSED : CP_STATE_CONNECTED;
        return CP_OK;
    }
    kmResult Connect(const cpPeerAddress*) override { return CP_OK; }
    kmResult Connect2(const cpPeerAddress*) override { return CP_OK; }
    kmResult SendFromLayer(nwIQoSNetStack*, const nwBuffer&) override { return CP_OK; }
    kmResult AddLayer(uint32_t classId, int32_t) override
    {
        if (classId != KM_CLSID_HTTP_CLIENT_LAYER || m_layer || !m_layer.Create(classId))
            return CP_E_FAIL;
        void* view = nullptr;
        if (kmFailed(m_layer.Get()->QueryInterface(kViewId, &view)) || !view)
            return CP_E_FAIL;
        m_view = static_cast<nwIQoSNetStack*>(view);
        m_view->SetConnection(this);
        return CP_OK;
    }
    kmResult GetLayer(uint32_t, kmIUnknown** out) override
    {
        if (out)
            *out = nullptr;
        return CP_E_FAIL;
    }
    kmResult Rearm() override { return CP_OK; }
    kmResult RegisterHandler(uint16_t, uint32_t, nwFrameCallback, void*) override { return CP_E_FAIL; }
    kmResult SetPeer(const cpPeerAddress*) override { return CP_OK; }
    kmResult GetPeer(const cpPeerAddress** out) override
    {
        if (out)
            *out = &m_peer;
        return CP_OK;
    }
    kmResult Close() override
    {
        if (m_closed)
            return CP_OK;
        m_closed = true;
        kmSmartPtr hold(static_cast<kmIQoSContext*>(this));
        if (m_view)
            m_view->OnClose();
        return CP_OK;
    }
    kmResult RequestClose() override { return Close(); }
    kmIUnknown* GetTopLayer() override { return m_layer.Get(); }
    void NotifyConnectedAbove(nwIQoSNetStack*) override {}
    int32_t DeliverFromLayer(nwIQoSNetStack*, const uint8_t*, int32_t) override { return 0; }
    kmResult GetSendBuffer(const uint8_t** bytes, int32_t* length) override
    {
        if (bytes)
            *bytes = nullptr;
        if (length)
            *length = 0;
        return CP_OK;
    }
    kmResult Send(const uint8_t*, int32_t) override { return CP_OK; }
    kmResult GetReceiveRate(int32_t* out) override
    {
        if (out)
            *out = 0;
        return CP_OK;
    }
    kmResult GetSendRate(int32_t* out) override { return GetReceiveRate(out); }
    kmResult Nop() override { return CP_OK; }
    kmResult GetQueuedBytes(int32_t* out) override { return GetReceiveRate(out); }
    kmResult GetHost(const char** out) override
    {
        if (out)
            *out = "127.0.0.1";
        return CP_OK;
    }
    kmResult SetHost(const char*) override { return CP_OK; }
    kmResult MarkGood() override { return CP_OK; }
    kmResult MarkFailed() override { return CP_OK; }
    kmResult GetConnectError(int32_t* out) override
    {
        if (out)
            *out = 0;
        return CP_OK;
    }

private:
    StandInConnection() { g_latest = this; }
    ~StandInConnection() override
    {
        if (g_latest == this)
            g_latest = nullptr;
    }

    kmSmartPtr m_layer;
    nwIQoSNetStack* m_view = nullptr;
    std::vector<uint8_t> m_pending;
    cpPeerAddress m_peer{0x7f000001, 80};
    bool m_closed = false;
};

// The core's classes, the HTTP layer, and this stand-in as the connection class.
inline void RegisterStandInClasses()
{
    cpRegisterCoreClasses();
    kmRegisterClass(KM_CLSID_HTTP_CLIENT_LAYER, &nwCHttpClientExLayer::CreateInstance);
    kmRegisterClass(KM_CLSID_QOS_CONTEXT, &StandInConnection::Create);
}

} // namespace fuzz
