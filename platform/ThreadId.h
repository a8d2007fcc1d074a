#pragma once
// A process-unique number for the calling thread, assigned on first use and never reused. Messages are
// posted to a thread by this number.

#include <cstdint>

namespace qm::platform {

using ThreadId = uint64_t;

ThreadId CurrentThreadId();

} // namespace qm::platform
