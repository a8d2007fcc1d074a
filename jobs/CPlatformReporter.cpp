#include "jobs/CPlatformReporter.h"

#include "core/cpCHostCache.h"
#include "core/cpCMutex.h"
#include "core/kmCGarbageCollector.h"
#include "core/kmIQoSContext.h"
#include "jobs/PlatformReportRecord.h"
#include "net/kmIAgentLayer.h"
#include "settings/Settings.h"

#include <algorithm>

namespace {

constexpr int32_t kActionPlain = 1;
constexpr int32_t kEventMask = CP_EVENT_CONNECT_FAILED | CP_EVENT_IDLE;
constexpr int32_t kTimeoutSeconds = 5;

static_assert(PlatformReportRecord::kSize == size_t(NW_AGENT_RECORD_SIZE));

} // namespace

CPlatformReporter::CPlatformReporter(const kmSmartPtr& lock) : m_lock(lock) {}

CPlatformReporter::~CPlatformReporter()
{
    if (!m_connection)
        return;
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    if (kmIAgentLayer* layer = AgentLayer())
        layer->SetListener(nullptr, nullptr);
    m_connection.As<kmIQoSContext>()->Close();
    m_connection.Reset();
}

kmIAgentLayer* CPlatformReporter::AgentLayer() const
{
    auto* connection = m_connection.As<kmIQoSContext>();
    return connection ? dynamic_cast<kmIAgentLayer*>(connection->GetTopLayer()) : nullptr;
}

void CPlatformReporter::Report(uint32_t count, const uint8_t* records)
{
    if (count == 0 || !records || qm::settings::ReportsOff())
        return;
    // One message carries only so many records; a larger batch is queued as several.
    for (uint32_t first = 0; first < count; first += NW_AGENT_MAX_RECORDS_PER_MESSAGE) {
        Batch batch;
        batch.count = std::min(count - first, NW_AGENT_MAX_RECORDS_PER_MESSAGE);
        const uint8_t* begin = records + size_t(first) * PlatformReportRecord::kSize;
        batch.records.assign(begin, begin + size_t(batch.count) * PlatformReportRecord::kSize);
        m_queue.push_back(std::move(batch));
    }
    if (!Connect())
        Flush();
}

bool CPlatformReporter::Connect()
{
    if (m_connection)
        return false;
    const qm::settings::Endpoint endpoint = qm::settings::ReportAgent();
    cpCLockGuard guard(m_lock.As<cpCMutex>());
    uint32_t address = 0;
    if (!cpCHostCache::Instance().Lookup(endpoint.host.c_str(), endpoint.port, address))
        return false;
    kmSmartPtr holder;
    if (!holder.Create(KM_CLSID_QOS_CONTEXT))
        return false;
    auto* connection = holder.As<kmIQoSContext>();
    if (!connection || kmFailed(connection->Open(kActionPlain, kEventMask, nullptr)) ||
        kmFailed(connection->AddLayer(KM_CLSID_AGENT_LAYER, 0))) {
        if (connection)
            connection->Close();
        return false;
    }
    const int32_t timeout = kTimeoutSeconds;
    connection->SetOption(CP_OPTION_CONNECT_TIMEOUT, &timeout);
    connection->SetOption(CP_OPTION_IDLE_LIMIT, &timeout);
    m_connection = holder;
    m_connected = false;
    AgentLayer()->SetListener(this, nullptr);
    const cpPeerAddress peer{address, endpoint.port};
    // Host and peer let a refused address be marked failed in the host cache.
    connection->SetHost(endpoint.host.c_str());
    connection->SetPeer(&peer);
    connection->Connect(&peer);
    return true;
}

void CPlatformReporter::Flush()
{
    kmIAgentLayer* layer = AgentLayer();
    if (!layer || !m_connected)
        return;
    while (!m_queue.empty()) {
        Batch& batch = m_queue.front();
        if (kmFailed(layer->SendReport(nwAgentReportBatch{batch.count, batch.records.data()})))
            return;
        m_sent.push_back(std::move(batch));
        m_queue.pop_front();
    }
}

void CPlatformReporter::CloseConnection()
{
    // The listener stays attached: OnClosed lets go of the connection.
    if (auto* connection = m_connection.As<kmIQoSContext>())
        connection->Close();
}

void CPlatformReporter::ForgetConnection()
{
    // What the agent did not acknowledge goes out again, first, with the next connection.
    while (!m_sent.empty()) {
        m_queue.push_front(std::move(m_sent.back()));
        m_sent.pop_back();
    }
    m_connected = false;
    if (!m_connection)
        return;
    kmSmartPtr holder = m_connection;
    m_connection.Reset();
    // Called from inside the connection's own close: it must outlive it.
    if (kmCGarbageCollector* collector = kmCGarbageCollector::Current())
        collector->Defer(holder);
}

void CPlatformReporter::OnConnected(void*)
{
    m_connected = true;
    Flush();
    // Nothing to say (every batch went out on an earlier connection meanwhile): don't keep it open.
    if (m_queue.empty() && m_sent.empty())
        CloseConnection();
}

void CPlatformReporter::OnReply(void*, uint8_t)
{
    // Acknowledgements come in the order the messages went out.
    if (!m_sent.empty())
        m_sent.pop_front();
    if (m_queue.empty() && m_sent.empty())
        CloseConnection();
}

void CPlatformReporter::OnClosed(void*)
{
    ForgetConnection();
}

void CPlatformReporter::OnConnectFailed(void*)
{
    CloseConnection();
}

void CPlatformReporter::OnReceiveTimeout(void*)
{
    CloseConnection();
}
