#pragma once
// The public face of the TLS layer (class id 8215). It adds no operation: the layer is driven entirely
// through its layer-side view by the connection and the HTTP client layer above it.

#include "core/kmIUnknown.h"

class kmISecureSocketClientLayer : public kmIUnknown {};
