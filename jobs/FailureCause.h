#pragma once
// Why a network exchange failed, in words for the service log's failure lines.

#include <cstdint>
#include <string>

class kmIQoSContext;

// The connect attempt's end: "connection refused by 127.0.0.1:8080", "connect timed out", ...
std::string ConnectFailureText(kmIQoSContext* connection);

// An answer's status that is not what the exchange needed.
std::string HttpStatusText(int32_t status);

// An answer that timed out on this HTTP layer: "no header within 30 s" when its header deadline passed
// (the configured one), else idleText (the idle limit's words).
class kmIHttpClientExLayer;
std::string ReceiveTimeoutText(kmIHttpClientExLayer* layer, const std::string& idleText);

// errno's text, with its number.
std::string SystemErrorText(int error);
