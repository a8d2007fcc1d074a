#pragma once
// Socket error numbers as the runtime knows them (the numbering its callers compare against), and the one
// table that maps errno onto them. 0 is success.

namespace qm::platform {

constexpr int kSocketInterrupted = 10004;
constexpr int kSocketAccessDenied = 10013;
constexpr int kSocketBadAddress = 10014;
constexpr int kSocketInvalidArgument = 10022;
constexpr int kSocketTooManyOpen = 10024;
constexpr int kSocketWouldBlock = 10035;
constexpr int kSocketInProgress = 10036;
constexpr int kSocketAlready = 10037;
constexpr int kSocketNotSocket = 10038;
constexpr int kSocketDestinationRequired = 10039;
constexpr int kSocketMessageSize = 10040;
constexpr int kSocketProtocolType = 10041;
constexpr int kSocketProtocolOption = 10042;
constexpr int kSocketProtocolUnsupported = 10043;
constexpr int kSocketTypeUnsupported = 10044;
constexpr int kSocketOperationUnsupported = 10045;
constexpr int kSocketFamilyUnsupported = 10047;
constexpr int kSocketAddressInUse = 10048;
constexpr int kSocketAddressUnavailable = 10049;
constexpr int kSocketNetworkDown = 10050;
constexpr int kSocketNetworkReset = 10052;
constexpr int kSocketConnectionAborted = 10053;
constexpr int kSocketConnectionReset = 10054;
constexpr int kSocketNoBuffers = 10055;
constexpr int kSocketAlreadyConnected = 10056;
constexpr int kSocketNotConnected = 10057;
constexpr int kSocketShutDown = 10058;
constexpr int kSocketTimedOut = 10060;
constexpr int kSocketConnectionRefused = 10061;
constexpr int kSocketNameTooLong = 10063;
constexpr int kSocketHostDown = 10064;
constexpr int kSocketHostUnreachable = 10065;
constexpr int kSocketSystemCallFailure = 10107; // any errno the table does not name

// 0 for 0. A network that cannot be reached counts as an unreachable host: the runtime treats both alike.
int SocketErrorFromErrno(int error);

} // namespace qm::platform
