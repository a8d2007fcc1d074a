#pragma once
// The two faces of a layer on one reference count.
//
//   class nwCAgentLayer : public nwTApplicationLayer<kmIAgentLayer> { ... };
//   kmRegisterClass(KM_CLSID_AGENT_LAYER, &nwCAgentLayer::CreateLayer<nwCAgentLayer>);
//
// AddRef, Release and QueryInterface here are the final overriders of both faces (the layer-side view
// and PublicInterface), so a reference taken through one face and dropped through the other changes
// the same plain count (layers live under the shared lock). QueryInterface answers the same ids from
// either face. CreateLayer builds the object, lets it register its frame handlers once and returns the
// public face with no reference yet: the creating kmSmartPtr takes the first one. The concrete layer's
// default constructor must be reachable from here (public, or befriend nwTApplicationLayer).

#include "net/nwCApplicationStack.h"

#include <type_traits>

template <class PublicInterface>
class nwTApplicationLayer : public nwCApplicationStack, public PublicInterface {
    static_assert(std::is_base_of_v<kmIUnknown, PublicInterface>, "a layer's public interface is a kmIUnknown");

public:
    template <class Layer>
    static kmIUnknown* CreateLayer()
    {
        static_assert(std::is_base_of_v<nwTApplicationLayer, Layer>);
        Layer* layer = new Layer();
        layer->RegisterHandlers();
        return static_cast<PublicInterface*>(layer);
    }

    kmResult AddRef() override
    {
        ++m_refs;
        return KM_OK;
    }
    kmResult Release() override
    {
        if (--m_refs == 0)
            delete this;
        return KM_OK;
    }
    kmResult QueryInterface(uint32_t id, void** out) override { return nwCApplicationStack::QueryInterface(id, out); }

    int32_t RefCount() const { return m_refs; }

    // The face the owner holds (what AddLayer's holder and GetTopLayer point to).
    PublicInterface* PublicFace() { return this; }
    nwIQoSNetStack* LayerView() { return this; }

protected:
    nwTApplicationLayer() = default;
    ~nwTApplicationLayer() override = default;

private:
    int32_t m_refs = 0;
};
