#pragma once
// Archives made at test time: ZIP with the ZIP writer (any name, mode and flag, even ones a packer
// would refuse), 7z with the archive library's writer. Both come back as bytes in memory.

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdint>
#include <fstream>
#include <locale.h>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"

namespace qm::test {

struct ZipEntry {
    std::string name;
    std::string data;
    unsigned unixMode = 0; // 0: written as by a DOS packer, no Unix mode
    unsigned dosAttributes = 0; // read-only 1, folder 16
    uint64_t declaredSize = 0; // non-zero: stored raw with this uncompressed size claimed
};

inline std::string MakeZip(const std::vector<ZipEntry>& entries)
{
    TempDir dir;
    std::string path = dir.Path("a.zip");
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip)
        return std::string();
    for (const ZipEntry& entry : entries) {
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 12, 15, 5, 2021}; // 2021-06-15 12:00:00 local
        info.external_fa = (static_cast<uLong>(entry.unixMode) << 16) | entry.dosAttributes;
        const uLong madeBy = entry.unixMode ? (3u << 8) | 30u : 20u;
        const bool raw = entry.declaredSize != 0;
        zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, raw ? 0 : Z_DEFLATED,
                                raw ? 0 : Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, 0, 0);
        zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size()));
        if (raw)
            zipCloseFileInZipRaw64(zip, entry.declaredSize, 0);
        else
            zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct SevenZipEntry {
    SevenZipEntry(std::string name_, std::string data_, unsigned mode_ = 0100644, std::string linkTarget_ = {})
        : name(std::move(name_)), data(std::move(data_)), mode(mode_), linkTarget(std::move(linkTarget_))
    {
    }
    std::string name; // UTF-8
    std::string data;
    unsigned mode = 0100644; // type and permission bits
    std::string linkTarget; // for a symbolic link (mode 0120777)
};

inline std::string MakeSevenZip(const std::vector<SevenZipEntry>& entries)
{
    // The writer turns names into UTF-16 from the thread's character set: make that UTF-8.
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    locale_t previous = ::uselocale(utf8);
    struct archive* writer = archive_write_new();
    archive_write_set_format_7zip(writer);
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const SevenZipEntry& entry : entries) {
        struct archive_entry* header = archive_entry_new();
        archive_entry_set_pathname_utf8(header, entry.name.c_str());
        archive_entry_set_mode(header, entry.mode);
        archive_entry_set_mtime(header, 1623758400, 0);
        if (!entry.linkTarget.empty())
            archive_entry_set_symlink_utf8(header, entry.linkTarget.c_str());
        archive_entry_set_size(header, static_cast<la_int64_t>(entry.data.size()));
        archive_write_header(writer, header);
        if (!entry.data.empty())
            archive_write_data(writer, entry.data.data(), entry.data.size());
        archive_entry_free(header);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    ::uselocale(previous);
    ::freelocale(utf8);
    return std::string(buffer.data(), used);
}

} // namespace qm::test
