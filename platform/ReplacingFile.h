#pragma once
// Writes a file that replaces another one whole: a new file is written next to the target and renamed
// over it at Commit. This works where rewriting in place cannot (a program that is running, a read-only
// file), and the target is never seen half written: it is the old file or the new one.

#include "platform/File.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

class ReplacingFile {
public:
    ReplacingFile() = default;
    // Without a successful Commit the new file is removed and the target stays as it was.
    ~ReplacingFile();
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&& other) noexcept;
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Opens the new file in the target's folder; not open on failure (LastError() says why). The
    // permissions are set exactly as given at Commit (the umask does not apply).
    static ReplacingFile Begin(const std::string& target, unsigned permissions = 0644);

    bool IsOpen() const { return file_.IsOpen(); }
    int Descriptor() const { return file_.Descriptor(); }

    bool Write(const void* data, size_t size) { return file_.Write(data, size); }
    bool Write(std::string_view bytes) { return file_.Write(bytes); }

    // Sets the permissions, flushes the data to disk and renames the new file over the target. On false
    // the target is untouched and the new file is gone; LastError() is the failed step's error.
    bool Commit();

private:
    void Discard();

    File file_;
    std::string target_;
    std::string temporary_;
    unsigned permissions_ = 0644;
};

} // namespace qm::platform
