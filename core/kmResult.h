#pragma once
// Runtime result codes. Bit 30 means success, bit 31 failure, bits 16-23 the module, the low 20 bits the
// detail. Callers test kmSucceeded(), never equality with one success value; to look for one particular
// failure they compare kmDetail().

#include <cstdint>

using kmResult = uint32_t;

constexpr kmResult KM_OK = 0x40000000; // object model
constexpr kmResult CP_OK = 0x40200000; // locks, sockets, timers, connections
constexpr kmResult NW_OK = 0x40300000; // protocol layers, frame dispatcher
constexpr kmResult KM_E_NOINTERFACE = 0x80010001; // no such interface, or nobody to forward to
constexpr kmResult CP_E_FAIL = 0x80200000;
constexpr kmResult CP_E_NOSOCKETRECORD = 0x80210002;
constexpr kmResult CP_E_NOTSOCK = 0x80220004;
constexpr kmResult CP_E_CONNREFUSED = 0x80220005;
constexpr kmResult CP_E_ALREADY = 0x80220006;
constexpr kmResult CP_E_SOCKETEXISTS = 0x80220007;
constexpr kmResult CP_E_NOBUFS = 0x80220008;
constexpr kmResult CP_E_INPROGRESS = 0x80220009;
constexpr kmResult CP_E_WOULDBLOCK = 0x8022000A;
constexpr kmResult NW_E_FAIL = 0x80300000;

constexpr bool kmSucceeded(kmResult r)
{
    return (r & 0x40000000u) != 0;
}
constexpr bool kmFailed(kmResult r)
{
    return !kmSucceeded(r);
}
constexpr uint32_t kmDetail(kmResult r)
{
    return r & 0xFFFFFu;
}

// Maps a socket error number (would block 10035, refused 10061, ...) to its runtime result.
kmResult kmResultFromSocketError(int error);
