#pragma once
// Whether the computer is connected to a network at all: an interface other than loopback is up and has
// an address. Asked about once a second, from any thread.
//
// Tests can decide the answer: in the process with SetNetworkStateForTesting, or for programs started
// by an end-to-end test through the file named by QUILLMARK_NETWORK_STATE_FILE, read on every call:
// "down" as its first word means disconnected; any other content, or no file, means connected.

#include <optional>

namespace qm::platform {

inline constexpr const char* kNetworkStateFileVariable = "QUILLMARK_NETWORK_STATE_FILE";

bool IsNetworkConnected();

// true / false force the answer for the whole process; nullopt goes back to the real state.
void SetNetworkStateForTesting(std::optional<bool> state);

} // namespace qm::platform
