/*
 * Turns a socket error number into a runtime result that callers can test with kmSucceeded.
 */
#include "core/kmResult.h"

#include "platform/SocketError.h"

kmResult kmResultFromSocketError(int error)
{
    using namespace qm::platform;
    switch (error) {
    case 0:
        return CP_OK;
    case kSocketNotSocket:
        return CP_E_NOTSOCK;
    case kSocketConnectionRefused:
        return CP_E_CONNREFUSED;
    case kSocketAlready:
        return CP_E_ALREADY;
    case kSocketNoBuffers:
        return CP_E_NOBUFS;
    case kSocketInProgress:
        return CP_E_INPROGRESS;
    case kSocketWouldBlock:
        return CP_E_WOULDBLOCK;
    default:
        // A number without a case of its own still counts as a failure, with detail 0.
        return CP_E_FAIL;
    }
}
