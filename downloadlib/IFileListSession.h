#pragma once
// What the job manager needs of the file-list session: fetch one URL into memory and hold the data.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

// What the publisher signed for one file of the product.
struct SignedFileExpectation {
    std::string entry; // as the list names it
    int64_t size = 0;
    std::array<uint8_t, 32> sha256{};
    // The engine's pieces digest of the file (net/EngineProtocol.h); none in a version 1 list.
    std::optional<std::array<uint8_t, 32>> pieces;
};

class IFileListSession {
public:
    virtual ~IFileListSession() = default;

    virtual void SetUrl(const char* url) = 0;
    // Begins (or restarts) the fetch; the outcome reaches the session's listener.
    virtual void Start() = 0;
    // The size of the data held; 0 or less while there is none.
    virtual int64_t ContentLength() const = 0;
    // ContentLength() bytes, or null.
    virtual const char* Data() const = 0;
    // Once a signed list was accepted: what it says of the file at this URL text (as a host adds it), or
    // null when it names no such file (or nothing was verified).
    virtual const SignedFileExpectation* SignedFile(const std::string& urlText) const
    {
        (void)urlText;
        return nullptr;
    }

protected:
    IFileListSession() = default;
};
