#include "net/nwRegisterClasses.h"

#include "core/kmSmartPtr.h"
#include "net/nwCStreamDispatcher.h"

#include <mutex>

void nwRegisterClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kmRegisterClass(KM_CLSID_STREAM_DISPATCHER, &nwCStreamDispatcher::CreateInstance);
    });
}
