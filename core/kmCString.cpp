/*
 * Stores text in a union of four inline bytes and a heap pointer, where m_length alone tells which
 * is live. Storage and length must therefore change together. When a new block is needed, it is
 * allocated and filled before the old one is freed, so a failed allocation keeps the old text and
 * the source may lie inside this string.
 */
#include "core/kmCString.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

char* NewBlock(uint64_t length)
{
    // The zeroed extra byte is the terminator, so callers copy only the contents.
    return static_cast<char*>(std::calloc(static_cast<size_t>(length) + 1, 1));
}

} // namespace

kmCString::kmCString(const char* text)
{
    Assign(text);
}

kmCString::kmCString(const char* bytes, uint32_t length)
{
    Assign(bytes, length);
}

kmCString::kmCString(const kmCString& other)
{
    // Works on a new object because m_length starts at 0, so Assign finds no heap block to free.
    Assign(other.c_str(), other.m_length);
}

kmCString& kmCString::operator=(const kmCString& other)
{
    if (this != &other)
        Assign(other.c_str(), other.m_length);
    return *this;
}

kmCString& kmCString::operator=(const char* text)
{
    Assign(text);
    return *this;
}

kmCString::~kmCString()
{
    Clear();
}

void kmCString::Clear()
{
    // Must be tested before m_length changes, and the block freed before the memset, which
    // overwrites the pointer's bytes.
    if (UsesHeap())
        std::free(m_heap);
    m_length = 0;
    std::memset(m_inline, 0, sizeof m_inline);
}

void kmCString::Assign(const char* text)
{
    if (!text) {
        Clear();
        return;
    }
    size_t n = std::strlen(text);
    if (n > std::numeric_limits<uint32_t>::max() - 1)
        return;
    Assign(text, static_cast<uint32_t>(n));
}

void kmCString::Assign(const char* bytes, uint32_t length)
{
    if (!bytes || bytes[0] == 0 || length == 0) {
        Clear();
        return;
    }
    // Refused because length + 1 would not fit where size_t has 32 bits.
    if (length == std::numeric_limits<uint32_t>::max())
        return;
    if (length < 4) {
        char copy[4] = {0, 0, 0, 0};
        std::memcpy(copy, bytes, length); // the source may be our own heap block
        Clear();
        std::memcpy(m_inline, copy, length);
        m_length = length;
        return;
    }
    if (UsesHeap() && length <= m_length) {
        // Keep the block; memmove because the source may lie inside it.
        std::memmove(m_heap, bytes, length);
        // Zeroes from the new end through the old terminator: going from 10 bytes to 6 clears
        // indexes 6 to 10. The spare room is not remembered, so growing to 8 later allocates
        // again.
        std::memset(m_heap + length, 0, m_length - length + 1);
        m_length = length;
        return;
    }
    char* block = NewBlock(length);
    if (!block)
        return;
    std::memcpy(block, bytes, length);
    Clear();
    m_heap = block;
    m_length = length;
}

void kmCString::Append(const char* text)
{
    if (!text)
        return;
    size_t n = std::strlen(text);
    if (n > std::numeric_limits<uint32_t>::max())
        return;
    Append(text, static_cast<uint32_t>(n));
}

void kmCString::Append(const char* bytes, uint32_t length)
{
    if (!bytes || length == 0)
        return;
    // Added in 64 bits so that the limit test sees the true sum.
    uint64_t total = uint64_t(m_length) + length;
    if (total >= std::numeric_limits<uint32_t>::max())
        return;
    if (total < 4) {
        // A total below 4 means the present contents are inline too. Adding one byte to two writes
        // index 2 and puts the terminator at index 3.
        std::memmove(m_inline + m_length, bytes, length);
        m_length = static_cast<uint32_t>(total);
        m_inline[m_length] = 0;
        return;
    }
    char* block = NewBlock(total);
    if (!block)
        return;
    std::memcpy(block, c_str(), m_length);
    std::memcpy(block + m_length, bytes, length); // before the old block is freed: it may be the source
    if (UsesHeap())
        std::free(m_heap);
    m_heap = block;
    m_length = static_cast<uint32_t>(total);
}

uint32_t kmCString::Substring(kmCString& target, uint32_t position, uint32_t length) const
{
    if (length > kMaxSubstring || position > m_length)
        return 0;
    // Compared with what remains, since position + length could wrap. With 10 bytes, position 5
    // and length 8, the cut is 5. A position right at the end is accepted and cuts to 0.
    uint32_t cut = length < m_length - position ? length : m_length - position;
    // The separate copy lets the target be this same string and ends the piece with a zero for
    // Append.
    char* temp = NewBlock(cut);
    if (!temp)
        return 0;
    std::memcpy(temp, c_str() + position, cut);
    target.Append(temp);
    std::free(temp);
    return cut;
}

kmCString kmCString::Substring(uint32_t position, uint32_t length) const
{
    kmCString result;
    // The count is dropped, so a refused range simply yields an empty string.
    Substring(result, position, length);
    return result;
}

bool kmCString::operator==(const char* text) const
{
    // Null equals nothing, not even an empty string. The comparison ends at the first zero byte,
    // so contents behind an embedded zero do not count.
    return text && std::strcmp(c_str(), text) == 0;
}
