#pragma once
// The font archives: a zip (deflate) of the given files in the given order.

// members are "name=file"; without members an empty archive. fast trades size for time (test archives).
// The process's exit status: 0 when the archive was written whole; on a failure no archive is left.
int PackZip(const char* out, int count, char** members, bool fast);
