#pragma once
// The connection table: 64 slots on one hidden message window. Slot i receives the socket notifications
// of its connection as message 1034 + i; message 1033 carries a connection's deferred events. Slots are
// handed out in rotation, so a freshly freed slot is not reused at once. The table also holds the
// process-wide bandwidth pools and the one-second tick that refills budgets and drives every
// connection's idle count.

#include "core/cpCQoSContextAction.h"
#include "core/cpSocketRecord.h"
#include "core/kmSmartPtr.h"

#include <atomic>
#include <cstdint>

class cpCMutex;
class cpCQoSContext;

class cpCQoS {
public:
    static constexpr int32_t kDefaultPoolLimit = 104857600; // 100 MiB/s
    static constexpr uint32_t kTickMs = 1000;

    // Creates the table in its process-wide slot on the calling thread (which owns the hidden window).
    // False when the window cannot be made; nothing is left behind then.
    static bool Startup(const kmSmartPtr& sharedLock);
    static void Shutdown();
    static cpCQoS* Instance();
    // Users of the hidden window still alive (the window procedure checks it).
    static int32_t WindowUsers();

    // Takes a slot for the connection, making a new TCP socket record when none is given. Fails, with every
    // slot untouched, when all 64 are in use or the socket cannot be created.
    kmResult Attach(cpCQoSContext* connection, cpSocketRecord* record, cpSocketRecord*& out);
    // Frees the record's slot, closes its socket and frees the record.
    void Detach(cpSocketRecord* record);
    // Posts a connection's deferred-event message.
    bool PostDeferredEvent(const cpSocketRecord* record);

    // One second of the table: refill the pools, then tick every connection in slot order.
    void Tick();

    cpCMutex* Lock() const;
    const kmSmartPtr& LockHolder() const { return m_lock; }
    cpQoSPools* Pools() { return &m_pools; }
    qm::platform::WindowHandle Window() const { return m_window; }
    cpCQoSContext* SlotConnection(int32_t slot) const;
    int32_t NextIndex() const { return m_nextIndex; }

private:
    cpCQoS() = default;
    ~cpCQoS();
    static intptr_t WindowProc(void* user, const qm::platform::Message& message);
    static void TickCallback(void* user);
    void Route(int32_t slot, int32_t kind, uintptr_t socket);
    int32_t FirstEmptyAfter(int32_t index) const;
    int32_t FirstEmptyBefore(int32_t index) const;

    kmSmartPtr m_lock;
    kmSmartPtr m_tickTimer;
    qm::platform::WindowHandle m_window = 0;
    cpCQoSContext* m_slots[CP_SLOT_COUNT] = {};
    int32_t m_nextIndex = 0;
    cpQoSPools m_pools;
    int32_t m_configuredSendLimit = kDefaultPoolLimit;
    int32_t m_configuredRecvLimit = kDefaultPoolLimit;
};
