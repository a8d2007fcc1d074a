/*
 * Carries out a connection's socket reads and writes on the buffers it shares through the wiring
 * pointers, with or without a byte budget. Create picks the variant by type number. The unlimited
 * variant stops at the socket or the per-call bound; the budgeted ones take a grant before each
 * socket call, return what was not used and raise a blocked flag when the grant is zero. The owner
 * must then refill the budget, collect the flag through TakeRecvBlocked or TakeSendBlocked and
 * rearm the socket, or the transfer stays stopped.
 */
#include "core/cpCQoSContextAction.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// One recv of at most `limit` bytes; the count read, 0 for a closed peer, -1 for any error.
int32_t RecvOnce(cpSocketRecord* record, uint8_t* into, int32_t limit)
{
    size_t got = 0;
    int error = qm::platform::Recv(record->socket, into, static_cast<size_t>(limit), &got);
    if (error != 0)
        return -1;
    return static_cast<int32_t>(got);
}

} // namespace

// The caller owns the result. A null result means either an unknown type or no memory, since the
// allocations do not throw. The strategy keeps the wiring and pool pointers, so what they point to
// must outlive it.
cpCQoSContextAction* cpCQoSContextAction::Create(int32_t type, const cpActionWiring& wiring, cpQoSPools* pools)
{
    switch (type) {
    case 1:
        return new (std::nothrow) cpCQoSHighContextAction(wiring);
    case 2:
        return new (std::nothrow) cpCQoSLowServerContextAction(wiring, pools);
    case 3:
        return new (std::nothrow) cpCQoSLowServerReceiveOnlyContextAction(wiring, pools);
    case 4:
        return new (std::nothrow) cpCQoSLowServerSendOnlyContextAction(wiring, pools);
    case 5:
        return new (std::nothrow) cpCQoSOwnContextAction(wiring);
    case 6:
        return new (std::nothrow) cpCQoSOwnReceiveOnlyContextAction(wiring);
    case 7:
        return new (std::nothrow) cpCQoSOwnSendOnlyContextAction(wiring);
    default:
        return nullptr;
    }
}

// Makes room but does not advance the length; the caller adds what it really read. Growing may
// move the block, so pointers taken earlier are no longer valid.
uint8_t* cpCQoSContextAction::ReserveReceive(int32_t count)
{
    cpReceiveBuffer& buffer = *m_wiring.receive;
    int64_t needed = int64_t(buffer.length) + count;
    if (needed > buffer.capacity) {
        // Doubles from the current capacity: with 1000 bytes held, 1024 of capacity and 1024 more
        // wanted, 2024 are needed and the capacity becomes 2048. The arithmetic is 64-bit so it
        // can pass INT32_MAX and be refused below.
        int64_t capacity = buffer.capacity > 0 ? buffer.capacity : kRecvChunk;
        while (capacity < needed)
            capacity *= 2;
        if (capacity > INT32_MAX)
            return nullptr;
        auto* grown = static_cast<uint8_t*>(std::realloc(buffer.bytes, static_cast<size_t>(capacity)));
        // On failure realloc leaves the old block intact, and the buffer's fields are still
        // untouched, so bytes already received survive.
        if (!grown)
            return nullptr;
        buffer.bytes = grown;
        buffer.capacity = static_cast<int32_t>(capacity);
    }
    return buffer.bytes + buffer.length;
}

// Starts at 16 KiB. After 16 KiB received the next bound is 32 KiB, and after 48 KiB in total it
// is 96 KiB, until it settles at 1 MiB.
int32_t cpCQoSContextAction::ReadStop() const
{
    return std::clamp(m_receivedSoFar * 2, kFirstReadStop, kReadStop);
}

void cpCQoSContextAction::CountReceived(int32_t count)
{
    // Saturating here keeps the doubling in ReadStop within 32 bits, however long the connection
    // lives.
    m_receivedSoFar = int32_t(std::min<int64_t>(int64_t(m_receivedSoFar) + count, kReadStop));
}

int32_t cpCQoSHighContextAction::Receive()
{
    cpSocketRecord* record = Record();
    if (!record)
        return 0;
    int32_t total = 0;
    // Fixed before the loop, so bytes read in this call raise only the next call's bound.
    const int32_t stop = ReadStop();
    // The bound is on what one notification reads, not on what is buffered: bytes a layer keeps for a
    // unit larger than the bound (a big frame) must not stop the reads that would complete it.
    while (total < stop) {
        uint8_t* into = ReserveReceive(kRecvChunk);
        if (!into)
            break;
        int32_t n = RecvOnce(record, into, kRecvChunk);
        // A closed peer, an error and an empty socket all end the loop alike; bytes read before
        // that are still counted and returned.
        if (n <= 0)
            break;
        m_wiring.receive->length += n;
        total += n;
    }
    CountReceived(total);
    return total;
}

bool cpCQoSHighContextAction::Send(int32_t& sent)
{
    sent = 0;
    cpSendBuffer& buffer = *m_wiring.send;
    cpSocketRecord* record = Record();
    if (!buffer.bytes || buffer.length == 0 || !record)
        return true;
    // Sends in pieces, so 10000 bytes go as 4096, 4096 and 1808, less when the socket takes only
    // part. The position is kept in buffer.sent, which lets a later call continue after a block.
    while (buffer.bytes) {
        int32_t chunk = std::min(buffer.length - buffer.sent, kSendChunk);
        size_t written = 0;
        int error =
            qm::platform::Send(record->socket, buffer.bytes + buffer.sent, static_cast<size_t>(chunk), &written);
        if (error == qm::platform::kSocketWouldBlock)
            break;
        if (error != 0)
            return false;
        buffer.sent += static_cast<int32_t>(written);
        sent += static_cast<int32_t>(written);
        if (buffer.sent >= buffer.length) {
            cpRearm(record);
            return true;
        }
    }
    cpRearm(record);
    return true;
}

int32_t cpCQoSLowContextAction::Receive()
{
    cpSocketRecord* record = Record();
    if (!record)
        return 0;
    int32_t total = 0;
    const int32_t stop = ReadStop();
    // Bounded per call like the unlimited reader: a large budget must not pull a whole fast stream into
    // memory before the layers see any of it. What is left is announced again by the next notification.
    while (total < stop) {
        int32_t grant = TakeRecvBudget(kRecvChunk);
        if (grant == 0) {
            // The flag tells the owner's tick that reading stopped for lack of budget and not for
            // lack of data.
            m_recvBlocked = true;
            break;
        }
        uint8_t* into = ReserveReceive(grant);
        if (!into) {
            // Nothing was read for this grant, so it goes back; otherwise a shared pool would lose
            // bytes that no connection used.
            ReturnRecvBudget(grant);
            break;
        }
        int32_t n = RecvOnce(record, into, grant);
        if (n <= 0) {
            ReturnRecvBudget(grant);
            break;
        }
        if (n < grant)
            ReturnRecvBudget(grant - n);
        m_wiring.receive->length += n;
        total += n;
    }
    CountReceived(total);
    return total;
}

bool cpCQoSLowContextAction::Send(int32_t& sent)
{
    sent = 0;
    cpSendBuffer& buffer = *m_wiring.send;
    cpSocketRecord* record = Record();
    // Once blocked, writing is not tried again until TakeSendBlocked clears the flag, even if the
    // socket is writable.
    if (!buffer.bytes || buffer.length == 0 || m_sendBlocked || !record)
        return true;
    for (;;) {
        int32_t grant = TakeSendBudget(std::min(buffer.length - buffer.sent, kSendChunk));
        if (grant == 0) {
            m_sendBlocked = true;
            return true;
        }
        size_t written = 0;
        int error =
            qm::platform::Send(record->socket, buffer.bytes + buffer.sent, static_cast<size_t>(grant), &written);
        // The byte count is settled before the error is examined, so bytes written along with an
        // error are still recorded and paid for. A grant of 4096 with 1000 written returns 3096.
        if (written == 0) {
            ReturnSendBudget(grant);
        } else {
            if (static_cast<int32_t>(written) < grant)
                ReturnSendBudget(grant - static_cast<int32_t>(written));
            buffer.sent += static_cast<int32_t>(written);
            sent += static_cast<int32_t>(written);
            if (buffer.sent >= buffer.length)
                break;
        }
        if (error == qm::platform::kSocketWouldBlock)
            break;
        if (error != 0)
            return false;
    }
    cpRearm(record);
    return true;
}

// Reading the flag also clears it, so one stop leads to one rearm and Send may try again.
bool cpCQoSLowContextAction::TakeSendBlocked()
{
    bool blocked = m_sendBlocked;
    m_sendBlocked = false;
    return blocked;
}

bool cpCQoSLowContextAction::TakeRecvBlocked()
{
    bool blocked = m_recvBlocked;
    m_recvBlocked = false;
    return blocked;
}

int32_t cpCQoSLowServerContextAction::TakeRecvBudget(int32_t n)
{
    // An unlimited side gets the full amount and leaves the pool's counters alone.
    if (!m_limitRecv)
        return n;
    if (m_pools->recvUsed >= m_pools->recvLimit)
        return 0;
    // Whoever asks first is served from what is left: with a limit of 10000 and 9500 used, a
    // request for 1024 gets 500 and the next one gets 0.
    int32_t grant = std::min(m_pools->recvLimit - m_pools->recvUsed, n);
    m_pools->recvUsed += grant;
    return grant;
}

int32_t cpCQoSLowServerContextAction::TakeSendBudget(int32_t n)
{
    if (!m_limitSend)
        return n;
    if (m_pools->sendUsed >= m_pools->sendLimit)
        return 0;
    int32_t grant = std::min(m_pools->sendLimit - m_pools->sendUsed, n);
    m_pools->sendUsed += grant;
    return grant;
}

void cpCQoSLowServerContextAction::ReturnRecvBudget(int32_t n)
{
    // Mirrors the test in TakeRecvBudget. Without it an unlimited side would give back bytes it
    // never charged.
    if (m_limitRecv)
        m_pools->recvUsed -= n;
}

void cpCQoSLowServerContextAction::ReturnSendBudget(int32_t n)
{
    if (m_limitSend)
        m_pools->sendUsed -= n;
}

// Changes the limit only. The current budget stays as it is until the next Reset; other kinds are
// ignored.
void cpCQoSOwnContextAction::SetLimit(int32_t kind, int32_t value)
{
    if (kind == 0)
        m_recvLimit = value;
    else if (kind == 1)
        m_sendLimit = value;
}

void cpCQoSOwnContextAction::Reset()
{
    // The budget is replaced, not added to, so bytes left unused in one period do not build up
    // into a later burst.
    m_recvBudget = m_recvLimit;
    m_recvUsed = 0;
    m_sendBudget = m_sendLimit;
    m_sendUsed = 0;
}

int32_t cpCQoSOwnContextAction::TakeRecvBudget(int32_t n)
{
    if (!m_limitRecv)
        return n;
    // A partial grant is allowed: 300 left against a request for 1024 gives 300. The lower bound
    // of zero keeps a negative limit from producing a negative grant.
    int32_t grant = std::max(0, std::min(m_recvBudget, n));
    m_recvBudget -= grant;
    m_recvUsed += grant;
    return grant;
}

int32_t cpCQoSOwnContextAction::TakeSendBudget(int32_t n)
{
    if (!m_limitSend)
        return n;
    int32_t grant = std::max(0, std::min(m_sendBudget, n));
    m_sendBudget -= grant;
    m_sendUsed += grant;
    return grant;
}

void cpCQoSOwnContextAction::ReturnRecvBudget(int32_t n)
{
    if (!m_limitRecv)
        return;
    // Budget and used move by the same amount in opposite directions, so their sum stays at the
    // limit set by the last Reset.
    m_recvBudget += n;
    m_recvUsed -= n;
}

void cpCQoSOwnContextAction::ReturnSendBudget(int32_t n)
{
    if (!m_limitSend)
        return;
    m_sendBudget += n;
    m_sendUsed -= n;
}
