/*
 * Creates, closes and re-arms the records that tie a TCP socket to a table slot. A new record
 * starts with slot -1, and cpRearm refuses it until a slot is set.
 */
#include "core/cpSocketRecord.h"

#include <atomic>
#include <new>

namespace {
std::atomic<uint64_t> g_nextSerial{1};
}

kmResult cpCreateSocketRecord(int32_t kind, cpSocketRecord*& out)
{
    // Cleared first so that the caller gets null on either failure path.
    out = nullptr;
    auto* record = new (std::nothrow) cpSocketRecord();
    if (!record)
        return CP_E_NOSOCKETRECORD;
    record->kind = kind;
    record->socket = qm::platform::CreateTcpSocket();
    if (record->socket == qm::platform::kNoSocket) {
        delete record;
        return CP_E_NOSOCKETRECORD;
    }
    qm::platform::SetLingerReset(record->socket);
    // Drawn only once the socket exists. Numbering starts at 1, so 0 means no serial was given.
    record->serial = g_nextSerial.fetch_add(1);
    out = record;
    return CP_OK;
}

void cpDestroySocketRecord(cpSocketRecord* record)
{
    if (!record)
        return;
    if (record->socket != qm::platform::kNoSocket)
        qm::platform::CloseSocket(record->socket);
    delete record;
}

kmResult cpRearm(cpSocketRecord* record)
{
    if (!record || record->slot < 0)
        return CP_E_FAIL;
    // The message number carries the slot: slot 5 is reported as 1034 + 5 = 1039.
    int error =
        qm::platform::SelectSocket(record->socket, record->window, CP_WM_SOCKET_FIRST + uint32_t(record->slot), 39);
    return kmResultFromSocketError(error);
}
