#pragma once
// Where a 302/303 answer sends a fetch. Shared by the job downloads that follow redirects.

#include "core/kmCString.h"

// Redirects one fetch follows at most; the one after that fails the fetch.
constexpr int kMaxRedirectsPerFetch = 10;

// Resolves a Location value (already decoded, in the library's character set) against the URL that
// answered with it: an absolute http(s) URL is taken as it is, "//host/..." keeps the scheme, "/path"
// keeps scheme and authority, any other relative reference replaces the last path segment. False, with
// `target` untouched, for an empty value, one with control characters, another scheme, a result the
// HTTP layer would refuse (a space in the host, a bad port), and a step from https down to http.
bool ResolveRedirectLocation(const char* currentUrl, const char* location, kmCString& target);
