/*
 * Binds connections to slots and turns window messages and the one-second tick into calls on them.
 * Attach stores a connection with a reference of its own and selects its socket to the hidden
 * window; WindowProc decodes each message, and Route passes socket events to the slot's
 * connection. These steps run under the shared recursive lock, and a connection is held by an
 * extra reference while it is called, since the call may free its slot.
 */
#include "core/cpCQoS.h"

#include "core/cpCMutex.h"
#include "core/cpCQoSContext.h"
#include "core/cpCTimer.h"
#include "platform/SocketError.h"

namespace {

cpCQoS* g_table = nullptr;
// Atomic because WindowUsers reads it without taking the lock.
std::atomic<int32_t> g_windowUsers{0};
// The window procedure's own reference to the shared lock.
kmSmartPtr g_windowProcLock;

// Socket notification events.
constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 2;
constexpr uint32_t kConnect = 16;
constexpr uint32_t kClose = 32;

// Event router kinds.
enum RouteKind { kReadable = 2, kWritable = 3, kConnected = 4, kCloseKind = 7, kConnectFailed = 8, kUnreachable = 9 };

} // namespace

bool cpCQoS::Startup(const kmSmartPtr& sharedLock)
{
    if (g_table)
        return false;
    auto* table = new cpCQoS();
    table->m_lock = sharedLock;
    table->m_pools = cpQoSPools{kDefaultPoolLimit, 0, kDefaultPoolLimit, 0};
    // Has to be in place before the window exists, since WindowProc takes the lock through it.
    g_windowProcLock = sharedLock;
    table->m_window = qm::platform::CreateMessageWindow(&cpCQoS::WindowProc, nullptr);
    if (table->m_window == 0) {
        g_windowProcLock.Reset();
        delete table;
        return false;
    }
    g_windowUsers.fetch_add(1);
    g_table = table;
    if (table->m_tickTimer.Create(KM_CLSID_TIMER))
        table->m_tickTimer.As<cpCTimer>()->Start(kTickMs, &cpCQoS::TickCallback, table, kmSmartPtr());
    return true;
}

void cpCQoS::Shutdown()
{
    cpCQoS* table = g_table;
    if (!table)
        return;
    // The timer goes first: its callback holds a plain pointer to the table that is deleted below.
    if (cpCTimer* timer = table->m_tickTimer.As<cpCTimer>())
        timer->Stop();
    table->m_tickTimer.Reset();
    g_windowUsers.fetch_sub(1);
    g_windowProcLock.Reset();
    // Notifications still queued for the window are dropped with it.
    qm::platform::DestroyMessageWindow(table->m_window);
    g_table = nullptr;
    delete table;
}

cpCQoS::~cpCQoS()
{
    // Drops the references Attach took for connections that were not detached before the shutdown.
    for (cpCQoSContext*& slot : m_slots) {
        if (slot) {
            slot->Release();
            slot = nullptr;
        }
    }
}

cpCQoS* cpCQoS::Instance()
{
    return g_table;
}

int32_t cpCQoS::WindowUsers()
{
    return g_windowUsers.load();
}

cpCMutex* cpCQoS::Lock() const
{
    return m_lock.As<cpCMutex>();
}

cpCQoSContext* cpCQoS::SlotConnection(int32_t slot) const
{
    return slot >= 0 && slot < int32_t(CP_SLOT_COUNT) ? m_slots[slot] : nullptr;
}

// The search leaves out index itself, as does FirstEmptyBefore. From 62 the two look at 63 and
// then 0 to 61, so the caller has to check slot 62 on its own.
int32_t cpCQoS::FirstEmptyAfter(int32_t index) const
{
    for (int32_t i = index + 1; i < int32_t(CP_SLOT_COUNT); ++i)
        if (!m_slots[i])
            return i;
    return -1;
}

int32_t cpCQoS::FirstEmptyBefore(int32_t index) const
{
    for (int32_t i = 0; i < index; ++i)
        if (!m_slots[i])
            return i;
    return -1;
}

kmResult cpCQoS::Attach(cpCQoSContext* connection, cpSocketRecord* record, cpSocketRecord*& out)
{
    out = nullptr;
    bool created = false;
    if (!record) {
        kmResult result = cpCreateSocketRecord(0, record);
        if (kmFailed(result))
            return result;
        created = true;
    }
    qm::platform::SetNonBlocking(record->socket);

    cpCLockGuard guard(Lock());
    int32_t slot = m_nextIndex;
    // The hint can point at a taken slot: an Attach that fills the table leaves it unchanged, and
    // a slot freed since then has to be searched for.
    if (m_slots[slot]) {
        int32_t next = FirstEmptyAfter(slot);
        if (next < 0)
            next = FirstEmptyBefore(slot);
        if (next < 0) {
            // Only a record made by this call is destroyed; one passed in stays with the caller on
            // failure.
            if (created)
                cpDestroySocketRecord(record);
            return CP_E_FAIL;
        }
        slot = m_nextIndex = next;
    }
    record->slot = slot;
    record->window = m_window;
    // The slot is encoded in the message number: slot 5 gets CP_WM_SOCKET_FIRST + 5, and
    // WindowProc subtracts the base again. A notification that arrives before m_slots is filled
    // waits there for the lock.
    qm::platform::SelectSocket(record->socket, m_window, CP_WM_SOCKET_FIRST + uint32_t(slot), 63);
    m_slots[slot] = connection;
    connection->AddRef();
    // Moves the hint past the slot just taken. After slot 0 is filled it goes to 1 if that is
    // free, so slot 0, once freed, comes up again only after the search wraps round.
    int32_t next = FirstEmptyAfter(slot);
    if (next < 0)
        next = FirstEmptyBefore(slot);
    if (next >= 0)
        m_nextIndex = next;
    out = record;
    return CP_OK;
}

void cpCQoS::Detach(cpSocketRecord* record)
{
    if (!record)
        return;
    cpCQoSContext* released = nullptr;
    {
        cpCLockGuard guard(Lock());
        if (record->slot >= 0) {
            int32_t slot = record->slot;
            record->slot = -1;
            // Ends the notifications while the lock is still held, before another connection can
            // take the slot.
            qm::platform::SelectSocket(record->socket, m_window, 0, 0);
            released = m_slots[slot];
            m_slots[slot] = nullptr;
        }
    }
    cpDestroySocketRecord(record);
    // Done last, after the guard has ended and the record is gone, because this may be the final
    // reference to the connection.
    if (released)
        released->Release();
}

bool cpCQoS::PostDeferredEvent(const cpSocketRecord* record)
{
    // The serial travels with the slot because the slot may have changed hands by the time the
    // message is handled; OnDeferredEvent receives it.
    return qm::platform::PostWindowMessage(m_window, CP_WM_DEFERRED_EVENT, uintptr_t(record->slot),
                                           intptr_t(record->serial));
}

void cpCQoS::TickCallback(void* user)
{
    static_cast<cpCQoS*>(user)->Tick();
}

void cpCQoS::Tick()
{
    m_pools.sendLimit = m_configuredSendLimit;
    // The count starts again from zero, so budget left unused in one second does not carry over to
    // the next.
    m_pools.sendUsed = 0;
    m_pools.recvLimit = m_configuredRecvLimit;
    m_pools.recvUsed = 0;
    cpCLockGuard guard(Lock());
    for (uint32_t i = 0; i < CP_SLOT_COUNT; ++i) {
        // A connection's tick may close it and free the slot; keep it alive for the call.
        if (cpCQoSContext* connection = m_slots[i]) {
            kmSmartPtr hold(static_cast<kmIQoSContext*>(connection));
            connection->Tick();
        }
    }
}

void cpCQoS::Route(int32_t slot, int32_t kind, uintptr_t socket)
{
    cpCLockGuard guard(Lock());
    cpCQoSContext* connection = SlotConnection(slot);
    // A notification for a socket the slot no longer holds is stale.
    if (!connection || uintptr_t(connection->Socket()) != socket)
        return;
    kmSmartPtr hold(static_cast<kmIQoSContext*>(connection));
    switch (kind) {
    case kReadable:
        connection->OnReadable();
        break;
    case kWritable:
        connection->OnWritable();
        break;
    case kConnected:
        connection->OnConnectedNotification();
        break;
    case kCloseKind:
        connection->Close();
        break;
    case kConnectFailed:
        connection->OnConnectFailed(qm::platform::kSocketConnectionRefused);
        break;
    case kUnreachable:
        connection->OnConnectFailed(qm::platform::kSocketHostUnreachable);
        // The hold above keeps the connection valid here even if OnConnectFailed freed its slot.
        connection->NotifyHostUnreachable();
        break;
    default:
        break;
    }
}

intptr_t cpCQoS::WindowProc(void*, const qm::platform::Message& message)
{
    // This copy is destroyed after the guard, so the mutex outlives its own unlock even when
    // Shutdown resets the global holder meanwhile.
    kmSmartPtr lock = g_windowProcLock;
    cpCLockGuard guard(lock.As<cpCMutex>());
    uint32_t msg = message.msg;
    bool ours = msg == CP_WM_DEFERRED_EVENT || (msg >= CP_WM_SOCKET_FIRST && msg < CP_WM_SOCKET_FIRST + CP_SLOT_COUNT);
    cpCQoS* table = g_table;
    if (!ours || g_windowUsers.load() == 0 || !table)
        return 0;

    if (msg == CP_WM_DEFERRED_EVENT) {
        cpCLockGuard tableGuard(table->Lock());
        // A record without a slot (-1) posts a huge unsigned value, which this check drops.
        if (message.wparam < CP_SLOT_COUNT) {
            if (cpCQoSContext* connection = table->m_slots[message.wparam]) {
                kmSmartPtr hold(static_cast<kmIQoSContext*>(connection));
                connection->OnDeferredEvent(uint64_t(message.lparam));
            }
        }
        return 0;
    }

    // Checked under the lock: a close or re-select on another thread may have ended the registration.
    if (message.wparam == uintptr_t(-1) || !qm::platform::SocketNotificationIsCurrent(message))
        return 0;
    int32_t slot = int32_t(msg - CP_WM_SOCKET_FIRST);
    // The low 16 bits carry the event and the high 16 the error: 0x00050010 is event 16, kConnect,
    // with error 5.
    uint32_t event = uint32_t(message.lparam) & 0xFFFF;
    int error = int((uint32_t(message.lparam) >> 16) & 0xFFFF);
    switch (event) {
    case kRead:
        table->Route(slot, kReadable, message.wparam);
        break;
    case kWrite:
        table->Route(slot, kWritable, message.wparam);
        break;
    case kConnect:
        if (error == 0)
            table->Route(slot, kConnected, message.wparam);
        else if (error == qm::platform::kSocketConnectionRefused)
            table->Route(slot, kConnectFailed, message.wparam);
        else if (error == qm::platform::kSocketHostUnreachable)
            table->Route(slot, kUnreachable, message.wparam);
        // Other errors: the connection's own connect timer ends the attempt.
        break;
    case kClose:
        table->Route(slot, kCloseKind, message.wparam);
        break;
    default:
        break;
    }
    return 0;
}
