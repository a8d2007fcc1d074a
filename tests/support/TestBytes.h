#pragma once
// Test payloads and reading files back.

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace qm::test {

// Bytes that differ from one seed to the next and repeat for the same seed.
inline std::string RandomBytes(size_t size, uint32_t seed = 1)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

// The whole file, or nothing when it cannot be read.
inline std::optional<std::string> ReadFileIfExists(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
    return ReadFileIfExists(path).value_or(std::string());
}

} // namespace qm::test
