#pragma once
// The runtime's byte string. Up to three bytes live inline; longer contents live in a heap block of
// exactly length + 1 bytes. Always zero-terminated. Rejected input (null append, a too long substring,
// a position past the end, a length that would overflow) leaves the string unchanged.

#include <cstddef>
#include <cstdint>

class kmCString {
public:
    static constexpr uint32_t kMaxSubstring = 0x100000; // 1 MiB; longer substrings are refused

    kmCString() = default;
    kmCString(const char* text);
    kmCString(const char* bytes, uint32_t length);
    kmCString(const kmCString& other);
    kmCString& operator=(const kmCString& other);
    kmCString& operator=(const char* text);
    virtual ~kmCString();

    void Assign(const char* text);
    // A null source or one whose first byte is zero empties the string, whatever the length.
    void Assign(const char* bytes, uint32_t length);
    void Append(const char* text);
    void Append(const char* bytes, uint32_t length);

    // Appends up to `length` bytes from `position` to `target` (as a C string: stops at a zero byte).
    // Returns the length cut to what remains, or 0 when refused.
    uint32_t Substring(kmCString& target, uint32_t position, uint32_t length) const;
    kmCString Substring(uint32_t position, uint32_t length) const;

    const char* c_str() const { return UsesHeap() ? m_heap : m_inline; }
    uint32_t Length() const { return m_length; }
    bool IsEmpty() const { return m_length == 0; }
    bool operator==(const char* text) const;

    // True while the contents live in a heap block (length above 3).
    bool UsesHeap() const { return m_length > 3; }

private:
    void Clear();

    uint32_t m_length = 0;
    union {
        char m_inline[4] = {0, 0, 0, 0};
        char* m_heap;
    };
};
