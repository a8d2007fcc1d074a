#pragma once
// Bandwidth strategies. A strategy performs a connection's recv and send calls and decides how many
// bytes may move. The unlimited one (type 1) moves what the socket allows, bounded per call; the budgeted
// ones draw on a per-second budget, either their own (types 5-7) or the connection table's process-wide
// pools (types 2-4). A spent budget stops its side and raises a blocked flag; the table's one-second tick
// refills the budgets and the connection selects its socket again, which resumes the transfer.
//
// Reads take at most 1024 bytes per recv, and one call reads at most 1 MiB.
// Writes put at most 4096 bytes into one send.

#include "core/cpSocketRecord.h"

#include <cstdint>

struct cpSendBuffer {
    uint8_t* bytes = nullptr;
    int32_t sent = 0;
    int32_t length = 0;
};

struct cpReceiveBuffer {
    uint8_t* bytes = nullptr;
    int32_t length = 0;
    int32_t capacity = 0;
};

// The three things of its connection a strategy works on.
struct cpActionWiring {
    cpSendBuffer* send;
    cpReceiveBuffer* receive;
    cpSocketRecord** record;
};

// The process-wide pools, owned by the connection table.
struct cpQoSPools {
    int32_t sendLimit = 0;
    int32_t sendUsed = 0;
    int32_t recvLimit = 0;
    int32_t recvUsed = 0;
};

class cpCQoSContextAction {
public:
    static constexpr int32_t kRecvChunk = 1024;
    static constexpr int32_t kSendChunk = 4096;
    static constexpr int32_t kReadStop = 0x100000;
    // A new connection reads at most this much per notification at first, doubling with what it has
    // received up to kReadStop: an exchange that needs only an answer's header (a size probe) stops
    // after a few KiB instead of taking a mebibyte of body it throws away.
    static constexpr int32_t kFirstReadStop = 16 * 1024;

    // Types 1 to 7; nullptr for any other.
    static cpCQoSContextAction* Create(int32_t type, const cpActionWiring& wiring, cpQoSPools* pools);

    explicit cpCQoSContextAction(const cpActionWiring& wiring) : m_wiring(wiring) {}
    cpCQoSContextAction(const cpCQoSContextAction&) = delete;
    cpCQoSContextAction& operator=(const cpCQoSContextAction&) = delete;

    virtual int32_t GetType() const = 0;
    // Bytes read into the receive buffer in this call.
    virtual int32_t Receive() = 0;
    // False on a real socket error; `sent` counts the bytes written in this call.
    virtual bool Send(int32_t& sent) = 0;
    virtual bool TakeSendBlocked() { return false; }
    virtual bool TakeRecvBlocked() { return false; }
    // kind 0: receive limit, 1: send limit, in bytes per second.
    virtual void SetLimit(int32_t kind, int32_t value) {}
    // The per-second refill.
    virtual void Reset() {}
    virtual ~cpCQoSContextAction() = default;

protected:
    cpSocketRecord* Record() const { return *m_wiring.record; }
    // Room for `count` more bytes at the end of the receive buffer (which is kept between
    // notifications), doubling its capacity as needed; where to read them, or nullptr when memory ran
    // out.
    uint8_t* ReserveReceive(int32_t count);
    // What one notification may read now, and the count of what was read.
    int32_t ReadStop() const;
    void CountReceived(int32_t count);

    cpActionWiring m_wiring;
    int32_t m_receivedSoFar = 0; // saturates at kReadStop
};

class cpCQoSHighContextAction : public cpCQoSContextAction {
public:
    using cpCQoSContextAction::cpCQoSContextAction;
    int32_t GetType() const override { return 1; }
    int32_t Receive() override;
    bool Send(int32_t& sent) override;
};

// Budgeted strategies: the budget functions decide; an unlimited side grants every amount.
class cpCQoSLowContextAction : public cpCQoSContextAction {
public:
    using cpCQoSContextAction::cpCQoSContextAction;
    int32_t Receive() override;
    bool Send(int32_t& sent) override;
    bool TakeSendBlocked() override;
    bool TakeRecvBlocked() override;

    virtual int32_t TakeRecvBudget(int32_t n) = 0;
    virtual int32_t TakeSendBudget(int32_t n) = 0;
    virtual void ReturnRecvBudget(int32_t n) = 0;
    virtual void ReturnSendBudget(int32_t n) = 0;

protected:
    bool m_sendBlocked = false;
    bool m_recvBlocked = false;
};

// Types 2 to 4: the table's pools on the limited sides.
class cpCQoSLowServerContextAction : public cpCQoSLowContextAction {
public:
    cpCQoSLowServerContextAction(const cpActionWiring& wiring, cpQoSPools* pools, bool limitRecv = true,
                                 bool limitSend = true)
        : cpCQoSLowContextAction(wiring), m_pools(pools), m_limitRecv(limitRecv), m_limitSend(limitSend)
    {
    }
    int32_t GetType() const override { return 2; }
    int32_t TakeRecvBudget(int32_t n) override;
    int32_t TakeSendBudget(int32_t n) override;
    void ReturnRecvBudget(int32_t n) override;
    void ReturnSendBudget(int32_t n) override;

private:
    cpQoSPools* m_pools;
    bool m_limitRecv;
    bool m_limitSend;
};

class cpCQoSLowServerReceiveOnlyContextAction : public cpCQoSLowServerContextAction {
public:
    cpCQoSLowServerReceiveOnlyContextAction(const cpActionWiring& wiring, cpQoSPools* pools)
        : cpCQoSLowServerContextAction(wiring, pools, true, false)
    {
    }
    int32_t GetType() const override { return 3; }
};

class cpCQoSLowServerSendOnlyContextAction : public cpCQoSLowServerContextAction {
public:
    cpCQoSLowServerSendOnlyContextAction(const cpActionWiring& wiring, cpQoSPools* pools)
        : cpCQoSLowServerContextAction(wiring, pools, false, true)
    {
    }
    int32_t GetType() const override { return 4; }
};

// Types 5 to 7: budgets of their own, zero until the first refill.
class cpCQoSOwnContextAction : public cpCQoSLowContextAction {
public:
    explicit cpCQoSOwnContextAction(const cpActionWiring& wiring, bool limitRecv = true, bool limitSend = true)
        : cpCQoSLowContextAction(wiring), m_limitRecv(limitRecv), m_limitSend(limitSend)
    {
    }
    int32_t GetType() const override { return 5; }
    void SetLimit(int32_t kind, int32_t value) override;
    void Reset() override;
    int32_t TakeRecvBudget(int32_t n) override;
    int32_t TakeSendBudget(int32_t n) override;
    void ReturnRecvBudget(int32_t n) override;
    void ReturnSendBudget(int32_t n) override;

    int32_t RecvBudget() const { return m_recvBudget; }

private:
    bool m_limitRecv;
    bool m_limitSend;
    int32_t m_recvLimit = 0;
    int32_t m_sendLimit = 0;
    int32_t m_recvBudget = 0;
    int32_t m_sendBudget = 0;
    int32_t m_recvUsed = 0;
    int32_t m_sendUsed = 0;
};

class cpCQoSOwnReceiveOnlyContextAction : public cpCQoSOwnContextAction {
public:
    explicit cpCQoSOwnReceiveOnlyContextAction(const cpActionWiring& wiring)
        : cpCQoSOwnContextAction(wiring, true, false)
    {
    }
    int32_t GetType() const override { return 6; }
};

class cpCQoSOwnSendOnlyContextAction : public cpCQoSOwnContextAction {
public:
    explicit cpCQoSOwnSendOnlyContextAction(const cpActionWiring& wiring) : cpCQoSOwnContextAction(wiring, false, true)
    {
    }
    int32_t GetType() const override { return 7; }
};
