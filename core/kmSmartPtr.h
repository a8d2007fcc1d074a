#pragma once
// Holds at most one reference to a kmIUnknown. Copying a holder takes a reference, destroying it drops
// one, so a holder passed by value carries one reference into the callee. Create() is the one way a
// runtime object comes into being: the new object has exactly one reference, owned by the holder.

#include "core/kmIUnknown.h"

#include <cstdint>

// Class ids known to the factory.
constexpr uint32_t KM_CLSID_TIMER = 4102;
constexpr uint32_t KM_CLSID_MUTEX = 4104;
constexpr uint32_t KM_CLSID_QOS_CONTEXT = 4106;
constexpr uint32_t KM_CLSID_AGENT_LAYER = 8195;
constexpr uint32_t KM_CLSID_STREAM_DISPATCHER = 8198;
constexpr uint32_t KM_CLSID_HTTP_CLIENT_LAYER = 8207;
constexpr uint32_t KM_CLSID_CDN_LOCAL_CLIENT_LAYER = 8213;
constexpr uint32_t KM_CLSID_SECURE_SOCKET_CLIENT_LAYER = 8215;

using kmClassFactoryFn = kmIUnknown* (*)();

// Registers the constructor of a class id (modules above the core register theirs at start-up).
// Registering the same id again replaces the constructor. Thread-safe.
void kmRegisterClass(uint32_t classId, kmClassFactoryFn factory);

class kmSmartPtr {
public:
    kmSmartPtr() = default;
    kmSmartPtr(kmIUnknown* object);
    kmSmartPtr(const kmSmartPtr& other);
    kmSmartPtr(kmSmartPtr&& other) noexcept;
    kmSmartPtr& operator=(const kmSmartPtr& other);
    kmSmartPtr& operator=(kmSmartPtr&& other) noexcept;
    kmSmartPtr& operator=(kmIUnknown* object);
    virtual ~kmSmartPtr();

    // Releases what is held, then builds a new object of the class id. False for an unknown id, with the
    // holder left empty.
    bool Create(uint32_t classId);
    void Reset();

    kmIUnknown* Get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    bool operator==(const kmSmartPtr& other) const { return m_object == other.m_object; }

    template <class T>
    T* As() const
    {
        return dynamic_cast<T*>(m_object);
    }

private:
    kmIUnknown* m_object = nullptr;
};
