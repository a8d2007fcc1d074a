/*
 * Numbers threads from an atomic counter starting at 1, leaving 0 for none.
 */
#include "platform/ThreadId.h"

#include <atomic>

namespace qm::platform {

ThreadId CurrentThreadId()
{
    static std::atomic<ThreadId> next{1};
    thread_local ThreadId id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

} // namespace qm::platform
