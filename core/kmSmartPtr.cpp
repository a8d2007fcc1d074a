#include "core/kmSmartPtr.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

std::mutex& RegistryLock()
{
    static std::mutex lock;
    return lock;
}

std::map<uint32_t, kmClassFactoryFn>& Registry()
{
    static std::map<uint32_t, kmClassFactoryFn> registry;
    return registry;
}

kmClassFactoryFn FindFactory(uint32_t classId)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    auto it = Registry().find(classId);
    return it == Registry().end() ? nullptr : it->second;
}

} // namespace

// Defined with the core's classes; registers their ids once.
void cpRegisterCoreClasses();

void kmRegisterClass(uint32_t classId, kmClassFactoryFn factory)
{
    std::lock_guard<std::mutex> guard(RegistryLock());
    Registry()[classId] = factory;
}

kmSmartPtr::kmSmartPtr(kmIUnknown* object) : m_object(object)
{
    if (m_object)
        m_object->AddRef();
}

kmSmartPtr::kmSmartPtr(const kmSmartPtr& other) : kmSmartPtr(other.m_object) {}

kmSmartPtr::kmSmartPtr(kmSmartPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}

// Self-assignment is safe: the pointer form takes the new reference before it lets go of the old one.
// NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
kmSmartPtr& kmSmartPtr::operator=(const kmSmartPtr& other)
{
    return *this = other.m_object;
}

kmSmartPtr& kmSmartPtr::operator=(kmSmartPtr&& other) noexcept
{
    if (this != &other) {
        kmIUnknown* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
        if (old)
            old->Release();
    }
    return *this;
}

kmSmartPtr& kmSmartPtr::operator=(kmIUnknown* object)
{
    if (object == m_object)
        return *this;
    // Take the new reference before dropping the old one: the old object may own the new one.
    if (object)
        object->AddRef();
    kmIUnknown* old = std::exchange(m_object, object);
    if (old)
        old->Release();
    return *this;
}

kmSmartPtr::~kmSmartPtr()
{
    Reset();
}

bool kmSmartPtr::Create(uint32_t classId)
{
    Reset();
    cpRegisterCoreClasses();
    kmClassFactoryFn factory = FindFactory(classId);
    if (!factory)
        return false;
    kmIUnknown* object = factory();
    if (!object)
        return false;
    m_object = object;
    m_object->AddRef();
    return true;
}

void kmSmartPtr::Reset()
{
    if (kmIUnknown* old = std::exchange(m_object, nullptr))
        old->Release();
}
