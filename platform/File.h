#pragma once
// An open file, closed when the holder goes. Every descriptor is close-on-exec, so programs the process
// starts inherit none. Failures leave the reason in LastError() (FileSystem.h).

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::platform {

enum class FileMode {
    Read, // an existing file, read only
    Write, // created if missing, emptied if present
    Append, // created if missing; every write goes to the end
    CreateNew, // created; fails with kErrorAlreadyExists when the path exists
    Update, // read and write, created if missing, never emptied (positioned writes into a partial file)
};

// The open(2) flags of a mode, close-on-exec included.
int OpenFlags(FileMode mode);

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // A file that is not open on failure. permissions apply to a file this creates (less the umask).
    static File Open(const std::string& path, FileMode mode, unsigned permissions = 0644);

    bool IsOpen() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }

    // Writes every byte, going on after short writes. False when a write fails: LastError() is that
    // write's error (kErrorDiskFull on a full disk) and an unknown part of the bytes may be written.
    bool Write(const void* data, size_t size);
    bool Write(std::string_view bytes) { return Write(bytes.data(), bytes.size()); }

    // Up to size bytes; 0 at the end of the file, -1 on failure.
    long Read(void* data, size_t size);

    // Puts the written bytes on the disk (fdatasync) before the caller makes them visible elsewhere.
    bool Sync();

    // False when closing reported an error (a late write error); the file is closed either way.
    bool Close();

private:
    friend class ReplacingFile; // adopts the descriptor of the file it creates
    friend class Folder; // opens files relative to its own descriptor
    explicit File(int fd) : fd_(fd) {}

    int fd_ = -1;
};

} // namespace qm::platform
