/*
 * Translates errno values into the runtime's socket error numbers through one constant table,
 * searched from the top. Zero stays zero, and an errno the table lacks still gives a non-zero
 * code, so a failure cannot pass for success.
 */
#include "platform/SocketError.h"

#include <cerrno>

namespace qm::platform {

int SocketErrorFromErrno(int error)
{
    struct Mapping {
        int error;
        int socketError;
    };
    // The first match wins, so a repeated key is harmless: EAGAIN and EWOULDBLOCK are the same
    // number on Linux, which a switch would reject as duplicate cases. Several errno values may
    // share one result, so the mapping cannot be inverted; EMFILE and ENFILE both give 10024.
    static constexpr Mapping kTable[] = {
        {EINTR, kSocketInterrupted},
        {EACCES, kSocketAccessDenied},
        {EPERM, kSocketAccessDenied},
        {EFAULT, kSocketBadAddress},
        {EINVAL, kSocketInvalidArgument},
        {EMFILE, kSocketTooManyOpen},
        {ENFILE, kSocketTooManyOpen},
        {EAGAIN, kSocketWouldBlock},
        {EWOULDBLOCK, kSocketWouldBlock},
        {EINPROGRESS, kSocketWouldBlock}, // a non-blocking connect under way
        {EALREADY, kSocketAlready},
        {ENOTSOCK, kSocketNotSocket},
        {EBADF, kSocketNotSocket},
        {EDESTADDRREQ, kSocketDestinationRequired},
        {EMSGSIZE, kSocketMessageSize},
        {EPROTOTYPE, kSocketProtocolType},
        {ENOPROTOOPT, kSocketProtocolOption},
        {EPROTONOSUPPORT, kSocketProtocolUnsupported},
        {ESOCKTNOSUPPORT, kSocketTypeUnsupported},
        {EOPNOTSUPP, kSocketOperationUnsupported},
        {EAFNOSUPPORT, kSocketFamilyUnsupported},
        {EADDRINUSE, kSocketAddressInUse},
        {EADDRNOTAVAIL, kSocketAddressUnavailable},
        {ENETDOWN, kSocketNetworkDown},
        {ENETUNREACH, kSocketHostUnreachable},
        {ENETRESET, kSocketNetworkReset},
        {ECONNABORTED, kSocketConnectionAborted},
        {ECONNRESET, kSocketConnectionReset},
        {EPIPE, kSocketConnectionReset}, // sending on a connection the peer has closed or reset
        {ENOBUFS, kSocketNoBuffers},
        {ENOMEM, kSocketNoBuffers},
        {EISCONN, kSocketAlreadyConnected},
        {ENOTCONN, kSocketNotConnected},
        {ESHUTDOWN, kSocketShutDown},
        {ETIMEDOUT, kSocketTimedOut},
        {ECONNREFUSED, kSocketConnectionRefused},
        {ENAMETOOLONG, kSocketNameTooLong},
        {EHOSTDOWN, kSocketHostDown},
        {EHOSTUNREACH, kSocketHostUnreachable},
    };
    if (error == 0)
        return 0;
    for (const Mapping& m : kTable)
        if (m.error == error)
            return m.socketError;
    // An unknown errno ends here as 10107; returning it raw would mix two numberings.
    return kSocketSystemCallFailure;
}

} // namespace qm::platform
