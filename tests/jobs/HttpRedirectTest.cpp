// Where a Location sends a fetch, and which ones are refused.

#include "jobs/HttpRedirect.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpRedirect, LocationsResolveAgainstTheAnsweringUrl)
{
    struct Case {
        const char* current;
        const char* location;
        const char* expected; // null: refused
    } cases[] = {
        {"http://a.example/x/list.txt", "http://b.example:8080/y/z.txt", "http://b.example:8080/y/z.txt"},
        {"http://a.example/x/list.txt", "HTTPS://b.example/z", "HTTPS://b.example/z"},
        {"http://a.example:81/x/list.txt", "/y/z.txt", "http://a.example:81/y/z.txt"},
        {"https://a.example/x/list.txt", "//c.example/z", "https://c.example/z"},
        {"http://a.example/x/list.txt?v=1", "other.txt", "http://a.example/x/other.txt"},
        {"http://a.example", "z.txt", "http://a.example/z.txt"},
        // A decoded %20 in the path: the request builder encodes it again.
        {"http://a.example/x", "/new dir/f.bin", "http://a.example/new dir/f.bin"},
        {"https://a.example/x", "https://b.example/", "https://b.example/"},
        // Refused: nothing, other schemes, control characters, a space in the host, and https down to http.
        {"http://a.example/x", "", nullptr},
        {"http://a.example/x", "ftp://a.example/x", nullptr},
        {"http://a.example/x", "javascript:alert(1)", nullptr},
        {"http://a.example/x", "/x\r\nSet-Cookie: a=b", nullptr},
        {"http://a.example/x", "http://a b.example/x", nullptr},
        {"https://a.example/x", "http://a.example/x", nullptr},
        {"https://a.example/x", "HTTP://a.example/x", nullptr},
        {"http://a.example/x", "http://:80/x", nullptr},
        {"not a url", "/x", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + " -> " + c.location);
        kmCString target("unchanged");
        bool resolved = ResolveRedirectLocation(c.current, c.location, target);
        if (c.expected) {
            EXPECT_TRUE(resolved);
            EXPECT_STREQ(target.c_str(), c.expected);
        } else {
            EXPECT_FALSE(resolved);
            EXPECT_STREQ(target.c_str(), "unchanged");
        }
    }
}

} // namespace
