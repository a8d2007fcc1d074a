#pragma once
// Sends the per-file results of the direct downloader's jobs to the report agent, over one agent
// connection at a time (endpoint: qm::settings::ReportAgent()).
//
// Report copies a batch into the queue and connects, or sends at once when a connection is up. Each
// report message is acknowledged by the agent; the connection is closed only once the queue is empty and
// every message sent has been acknowledged. A batch larger than one message can carry goes out as
// several messages. When the connection ends before its messages were acknowledged (a failed connect,
// an idle agent, a drop), the unacknowledged batches go back to the front of the queue and wait for the
// next Report, which connects again; nothing is reported to anyone.
//
// Worker thread, library lock held by the caller (connection set-up takes it again).

#include "core/kmSmartPtr.h"
#include "net/nwIAgentListener.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class kmIAgentLayer;

class CPlatformReporter : public nwIAgentListener {
public:
    // lock: the library lock (may be empty in tests that hold no lock).
    explicit CPlatformReporter(const kmSmartPtr& lock);
    CPlatformReporter(const CPlatformReporter&) = delete;
    CPlatformReporter& operator=(const CPlatformReporter&) = delete;
    // Closes the connection without a word to anyone and drops what was not sent.
    ~CPlatformReporter() override;

    // `count` records of PlatformReportRecord::kSize bytes each, back to back; copied. Nothing for 0.
    void Report(uint32_t count, const uint8_t* records);

    // Inspection.
    bool IsConnected() const { return static_cast<bool>(m_connection); }
    size_t QueuedBatches() const { return m_queue.size(); }
    size_t UnacknowledgedBatches() const { return m_sent.size(); }
    // A connection is under way and batches wait to be sent or acknowledged.
    bool IsDelivering() const { return m_connection && (!m_queue.empty() || !m_sent.empty()); }

    // nwIAgentListener
    void OnConnected(void* user) override;
    void OnReply(void* user, uint8_t value) override;
    void OnClosed(void* user) override;
    void OnConnectFailed(void* user) override;
    void OnReceiveTimeout(void* user) override;

private:
    struct Batch {
        uint32_t count = 0;
        std::vector<uint8_t> records;
    };

    // True when a new connection was started.
    bool Connect();
    void Flush();
    void CloseConnection();
    // Drops the connection's holder once it has closed; unacknowledged batches are queued again.
    void ForgetConnection();
    kmIAgentLayer* AgentLayer() const;

    kmSmartPtr m_lock;
    kmSmartPtr m_connection;
    bool m_connected = false;
    std::deque<Batch> m_queue; // oldest first
    std::deque<Batch> m_sent; // sent on this connection, not yet acknowledged, oldest first
};
