#pragma once
// The root interface of every shared runtime object. An object counts its own references and destroys
// itself in the Release that brings the count to zero. A new object has no reference until its creator
// (always a kmSmartPtr) takes the first one.

#include "core/kmResult.h"

#include <atomic>
#include <cstdint>

// Interface ids answered by QueryInterface.
constexpr uint32_t NW_IID_QOS_NET_STACK = 0x2016;

class kmIUnknown {
public:
    virtual kmResult AddRef() = 0;
    virtual kmResult Release() = 0;
    // Another view of the same object by id, without adding a reference; the root answers
    // KM_E_NOINTERFACE for every id.
    virtual kmResult QueryInterface(uint32_t id, void** out) = 0;
    virtual ~kmIUnknown() = default;

protected:
    kmIUnknown() = default;
    kmIUnknown(const kmIUnknown&) = delete;
    kmIUnknown& operator=(const kmIUnknown&) = delete;
};

// Plain counting, for objects only touched under the shared lock.
template <class Base>
class kmTRefCounted : public Base {
public:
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
    kmResult QueryInterface(uint32_t, void** out) override
    {
        if (out)
            *out = nullptr;
        return KM_E_NOINTERFACE;
    }
    int32_t RefCount() const { return m_refs; }

private:
    int32_t m_refs = 0;
};

// Interlocked counting, for objects that other threads may hold and drop outside the lock.
template <class Base>
class kmTAtomicRefCounted : public Base {
public:
    kmResult AddRef() override
    {
        m_refs.fetch_add(1, std::memory_order_relaxed);
        return KM_OK;
    }
    kmResult Release() override
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
        return KM_OK;
    }
    int32_t RefCount() const { return m_refs.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> m_refs{0};
};
