// Feeds arbitrary byte strings (up to the first zero byte) to the percent codec and the path encoder.
// Output buffers are allocated at exactly the size the codec asked for, so a write past it is caught;
// a buffer one byte short must be refused untouched. Encoding must keep only safe bytes and escapes,
// and decoding an encoding must give the input back byte for byte.

#include "net/utCUriCodec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

std::string RunExact(bool encode, const std::string& input)
{
    utCUriCodec codec;
    auto run = [&](char* output, uint32_t* length) {
        return encode ? codec.Encode(input.c_str(), output, length) : codec.Decode(input.c_str(), output, length);
    };
    uint32_t length = 0;
    if (input.empty()) {
        Check(run(nullptr, &length) == UT_E_FAIL);
        return std::string();
    }
    Check(run(nullptr, &length) == UT_OK);

    // One byte short of the result and its NUL: refused, nothing written.
    auto shortBuffer = std::make_unique<char[]>(length);
    std::memset(shortBuffer.get(), 0x5A, length);
    uint32_t room = length;
    Check(run(shortBuffer.get(), &room) == UT_E_BUFFERTOOSMALL && room == length);
    for (uint32_t i = 0; i < length; ++i)
        Check(shortBuffer[i] == 0x5A);

    auto buffer = std::make_unique<char[]>(size_t(length) + 1);
    room = length + 1;
    Check(run(buffer.get(), &room) == UT_OK && room == length && buffer[length] == 0);
    return std::string(buffer.get(), length);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));

    std::string encoded = RunExact(true, input);
    Check(encoded.size() >= input.size() && encoded.size() <= 3 * input.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%') {
            Check(i + 2 < encoded.size() && IsUpperHex(encoded[i + 1]) && IsUpperHex(encoded[i + 2]));
            i += 2;
        } else {
            Check(utCUriCodec::IsSafeByte(static_cast<unsigned char>(encoded[i])));
        }
    }
    Check(RunExact(false, encoded) == input);

    std::string decoded = RunExact(false, input);
    Check(decoded.size() <= input.size());

    kmCString text(input.c_str());
    bool decodedOk = UriDecodeString(text);
    if (decodedOk)
        Check(std::string(text.c_str(), text.Length()) == decoded);
    else
        Check(input.empty() || decoded.find('\0') != std::string::npos);

    kmCString path;
    Check(EncodeUrlPath(kmCString(input.c_str()), path));
    const std::string target(path.c_str(), path.Length());
    Check(!target.empty() && target[0] == '/');
    Check(target == "/" || (target.find("//") == std::string::npos && target.back() != '/'));
    for (char c : target)
        Check(c == '/' || c == '%' || utCUriCodec::IsSafeByte(static_cast<unsigned char>(c)));
    return 0;
}
