#pragma once
// Why a network exchange failed, in words for the service log's failure lines.

#include <cstdint>
#include <string>

class kmIQoSContext;

// The connect attempt's end: "connection refused by 127.0.0.1:8080", "connect timed out", ...
std::string ConnectFailureText(kmIQoSContext* connection);

// An answer's status that is not what the exchange needed.
std::string HttpStatusText(int32_t status);

// errno's text, with its number.
std::string SystemErrorText(int error);
