#include "core/cpCMutex.h"
#include "core/cpCQoSContext.h"
#include "core/cpCTimer.h"
#include "core/kmSmartPtr.h"

#include <mutex>

// The core's own classes are always known to the factory.
void cpRegisterCoreClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        kmRegisterClass(KM_CLSID_TIMER, &cpCTimer::CreateInstance);
        kmRegisterClass(KM_CLSID_MUTEX, &cpCMutex::CreateInstance);
        kmRegisterClass(KM_CLSID_QOS_CONTEXT, &cpCQoSContext::CreateInstance);
    });
}
