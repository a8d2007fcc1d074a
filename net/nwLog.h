#pragma once
// The protocol module's diagnostics. The module sits below the library and its service log, so the
// library hands it a sink at start-up; without one, messages are dropped. The sink receives each message
// as formatted (fixed texts keep their own trailing "\n") and may be called from the worker thread at
// any time, so it must be thread-safe.

#include <cstdarg>

using nwLogSink = void (*)(const char* message);

// Replaces the sink; nullptr drops messages again.
void nwSetLogSink(nwLogSink sink);

// printf-style; the text is never cut.
void nwLogF(const char* format, ...) __attribute__((format(printf, 1, 2)));
