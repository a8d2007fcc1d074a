/*
 * Formats each message in full and hands it to the current sink, an atomic pointer that can be
 * replaced while other threads log.
 */
#include "net/nwLog.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace {
std::atomic<nwLogSink> g_sink{nullptr};
} // namespace

void nwSetLogSink(nwLogSink sink)
{
    g_sink.store(sink, std::memory_order_release);
}

void nwLogF(const char* format, ...)
{
    nwLogSink sink = g_sink.load(std::memory_order_acquire);
    if (!sink || !format)
        return;
    va_list args;
    va_start(args, format);
    va_list measure;
    // Measuring uses up its argument list, so it works on a copy and args stays fresh for the real
    // formatting.
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length >= 0) {
        std::vector<char> text(size_t(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        sink(text.data());
    }
    va_end(args);
}
