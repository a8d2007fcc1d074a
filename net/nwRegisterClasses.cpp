/*
 * Registers a creator function for each of the module's classes under its class id, then the
 * secure socket layer's runtime hooks.
 */
#include "net/nwRegisterClasses.h"

#include "core/kmSmartPtr.h"
#include "net/Lib_SSL/nwCSecureSocketClientLayer.h"
#include "net/nwCAgentLayer.h"
#include "net/nwCCDNLocalClientLayer.h"
#include "net/nwCHttpClientExLayer.h"
#include "net/nwCStreamDispatcher.h"

#include <mutex>

void nwRegisterClasses()
{
    static std::once_flag once;
    // Callers that arrive during the first run wait for it to finish, so the classes are
    // registered whenever this returns.
    std::call_once(once, [] {
        kmRegisterClass(KM_CLSID_STREAM_DISPATCHER, &nwCStreamDispatcher::CreateInstance);
        kmRegisterClass(KM_CLSID_AGENT_LAYER, &nwCAgentLayer::CreateInstance);
        kmRegisterClass(KM_CLSID_CDN_LOCAL_CLIENT_LAYER, &nwCCDNLocalClientLayer::CreateInstance);
        kmRegisterClass(KM_CLSID_HTTP_CLIENT_LAYER, &nwCHttpClientExLayer::CreateInstance);
        kmRegisterClass(KM_CLSID_SECURE_SOCKET_CLIENT_LAYER, &nwCSecureSocketClientLayer::CreateInstance);
        nwCSecureSocketClientLayer::RegisterRuntimeHooks();
    });
}
