#pragma once
// What the job manager needs of the size checker: collect URLs, check them, sum their lengths.

#include <cstdint>
#include <string>

class ISizeChecker {
public:
    virtual ~ISizeChecker() = default;

    // A result code of the library.
    virtual int AddUrl(const char* url) = 0;
    // The outcome reaches the checker's listener.
    virtual void Start() = 0;
    // The sum of the lengths found so far.
    virtual int64_t Total() const = 0;
    // The length a check measured for this URL text (as added, white space at its ends ignored); -1 when
    // none did.
    virtual int64_t MeasuredSize(const std::string& url) const
    {
        (void)url;
        return -1;
    }

    // Verified products: the size the publisher signed for this URL text; a check that measures another
    // one fails with that URL instead of counting it.
    virtual void ExpectSignedSize(const std::string& url, int64_t size)
    {
        (void)url;
        (void)size;
    }

protected:
    ISizeChecker() = default;
};
