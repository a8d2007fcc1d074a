/*
 * Forwards locking to the recursive section; the owner is stored, not checked.
 */
#include "core/cpCMutex.h"

kmResult cpCMutex::SetOwner(void* owner)
{
    m_owner = owner;
    return CP_OK;
}

kmResult cpCMutex::Lock()
{
    m_section.lock();
    return CP_OK;
}

kmResult cpCMutex::Unlock()
{
    m_section.unlock();
    return CP_OK;
}
