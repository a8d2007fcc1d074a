/*
 * Builds a fresh connection and drives it to a sent GET, one step after another under a single
 * lock. The connection is opened before its options are set, and the HTTP layer is added before
 * the listener, URL and headers that go to it. nwHttpLayerOf finds that layer again through the
 * connection, here and for callers.
 */
#include "net/nwHttpAttempt.h"

#include "core/cpCMutex.h"
#include "net/kmIHttpClientExLayer.h"

bool nwOpenHttpAttempt(kmSmartPtr& connection, const kmSmartPtr& lock, const char* url,
                       nwIHttpClientExEventListener* listener, const nwHttpAttempt& how)
{
    // Taken before the Reset, so dropping the previous connection is covered by the lock too.
    cpCLockGuard guard(lock.As<cpCMutex>());
    connection.Reset();
    if (!connection.Create(KM_CLSID_QOS_CONTEXT))
        return false;
    auto* context = connection.As<kmIQoSContext>();
    if (!context || kmFailed(context->Open(how.strategy, how.eventMask, nullptr)))
        return false;
    if (how.connectTimeoutSeconds > 0)
        context->SetOption(CP_OPTION_CONNECT_TIMEOUT, &how.connectTimeoutSeconds);
    if (how.idleLimitSeconds > 0)
        context->SetOption(CP_OPTION_IDLE_LIMIT, &how.idleLimitSeconds);
    if (kmFailed(context->AddLayer(KM_CLSID_HTTP_CLIENT_LAYER, 0)))
        return false;
    kmIHttpClientExLayer* layer = nwHttpLayerOf(connection);
    if (!layer)
        return false;
    if (how.action != 0 && (kmFailed(context->SetAction(how.action)) ||
                            kmFailed(context->SetActionLimit(how.actionLimitKind, &how.actionLimit))))
        return false;
    layer->SetListener(listener, nullptr);
    if (kmFailed(layer->Open(url)))
        return false;
    for (const auto& [name, value] : how.headers)
        layer->SetHeader(name.c_str(), value.c_str());
    kmResult sent = layer->SendGet();
    return kmSucceeded(sent) || !how.sendMustSucceed;
}

kmIHttpClientExLayer* nwHttpLayerOf(const kmSmartPtr& connection)
{
    auto* context = connection.As<kmIQoSContext>();
    // The cast also answers null when the top layer is of another kind.
    return context ? dynamic_cast<kmIHttpClientExLayer*>(context->GetTopLayer()) : nullptr;
}
