#pragma once
// One socket as the connection table holds it. Records get a serial number that is never reused, so an
// event queued for a record that has since been freed (and whose address may be reused) is recognised.

#include "core/kmResult.h"
#include "platform/MessageLoop.h"
#include "platform/Socket.h"
#include "platform/SocketError.h"

#include <cstdint>

struct cpSocketRecord {
    qm::platform::SocketHandle socket = qm::platform::kNoSocket;
    int32_t kind = 0; // 0 = stream; nothing else is made
    uint32_t peerAddress = 0; // network order
    uint16_t peerPort = 0; // network order
    int32_t addressLength = 16;
    uint32_t nonBlocking = 1;
    int32_t slot = -1; // index in the connection table, -1 when detached
    qm::platform::WindowHandle window = 0;
    uint64_t serial = 0;
};

// Allocates a record with a new TCP socket whose close resets the connection at once.
// CP_E_NOSOCKETRECORD when the socket cannot be created (nothing is left allocated).
kmResult cpCreateSocketRecord(int32_t kind, cpSocketRecord*& out);
// Closes the socket (if any) and frees the record.
void cpDestroySocketRecord(cpSocketRecord* record);
// Selects the socket again for read, write, OOB and close, so a pending readiness is posted anew.
kmResult cpRearm(cpSocketRecord* record);

constexpr uint32_t CP_WM_DESTROY_TABLE = 1032; // WM_USER + 8
constexpr uint32_t CP_WM_DEFERRED_EVENT = 1033;
constexpr uint32_t CP_WM_SOCKET_FIRST = 1034;
constexpr uint32_t CP_SLOT_COUNT = 64;
