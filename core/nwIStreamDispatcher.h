#pragma once
// What a connection without layers needs of a frame dispatcher (the protocol module provides it under
// its class id).

#include "core/kmIUnknown.h"

#include <cstdint>

using nwFrameCallback = void (*)(const uint8_t* payload, int32_t length, void* user);

class nwIStreamDispatcher : public kmIUnknown {
public:
    virtual kmResult RegisterHandler(uint16_t group, uint32_t type, nwFrameCallback callback, void* user) = 0;
    // Consumes whole frames; `consumed` is -1 for a frame nobody handles.
    virtual kmResult Parse(const uint8_t* bytes, int32_t length, int32_t* consumed) = 0;
};
