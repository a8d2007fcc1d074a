/*
 * Turns file contents held in memory into the parts of a release: package bytes, a block hash list
 * and the manifest text. WritePackage picks the route by format: 7z goes through libarchive, whose
 * output AppendBytes collects in a string, while ZIP goes through minizip into a temporary file
 * that is read back and removed. Both routes give entries a fixed date and mask their modes with
 * 0755, and both report failure as an empty string with error filled in. WriteManifest passes
 * attribute values through EscapeAttribute but writes element names as they come.
 */
#include "tools/release/ReleaseWriter.h"

#include "engine-client/VerifyHash.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace qm::release {
namespace {

// Lets a unique_ptr release the libarchive writer on the early error returns too.
struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The write callback of libarchive: user is the string given to archive_write_open2. Returning the
// full length says that the whole buffer was taken; a negative value would stop the writing.
la_ssize_t AppendBytes(archive*, void* user, const void* buffer, size_t length)
{
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return la_ssize_t(length);
}

// The file type bits of a Unix mode; or-ed with 0755 they give 0100755, a regular executable file.
constexpr unsigned kRegularFile = 0100000;
// The ZIP "version made by" field: the high byte 3 means Unix, which makes readers take the upper
// half of the external attributes as a mode; the low byte 20 means ZIP version 2.0.
constexpr unsigned kMadeByUnix = 3u << 8 | 20u;

// ZIP with the plain local and central headers only (no extra fields): modes in the external
// attributes, marked as made on Unix.
std::string WriteZip(const std::vector<PackageEntry>& entries, std::string& error)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base == '/' ? base : "/tmp") + "/quillmark-release-XXXXXX";
    // mkstemp replaces the six X in place, so it needs a writable, null-terminated copy, and the X
    // must stay at the end of the pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
        error = "cannot make a temporary file";
        return {};
    }
    ::close(fd);
    std::string path = name.data();
    // Declared before the package is opened, so the temporary file goes away on each return below.
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{path};

    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) {
        error = "cannot start the package";
        return {};
    }
    bool ok = true;
    for (const PackageEntry& item : entries) {
        zip_fileinfo info{};
        info.tmz_date = {0, 0, 0, 1, 0, 1980};
        // The Unix mode sits in the upper 16 bits. A mode of 0775 is cut to 0755 and 0664 to 0644,
        // so write permission stays with the owner.
        info.external_fa = uLong(kRegularFile | (item.mode & 0755)) << 16;
        // Negative window bits ask for raw deflate without the zlib header, as ZIP stores it. The
        // final 0 turns the zip64 extra field off. An empty file skips the write call and gets
        // just its headers.
        ok = zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                     Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr,
                                     0, kMadeByUnix, 0, 0) == ZIP_OK &&
             (item.bytes.empty() ||
              zipWriteInFileInZip(zip, item.bytes.data(), unsigned(item.bytes.size())) == ZIP_OK) &&
             zipCloseFileInZip(zip) == ZIP_OK;
        if (!ok) {
            error = item.name + ": write failed";
            break;
        }
    }
    // zipClose comes first in the condition because it must run after a failed entry too, to
    // release the handle; testing ok second keeps the entry's own error message.
    if (zipClose(zip, nullptr) != ZIP_OK && ok) {
        error = "cannot finish the package";
        ok = false;
    }
    if (!ok)
        return {};
    // Read back only after zipClose, which writes the central directory at the end of the file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

std::string WritePackage(PackageFormat format, const std::vector<PackageEntry>& entries, std::string& error)
{
    if (format == PackageFormat::kZip)
        return WriteZip(entries, error);

    std::unique_ptr<archive, ArchiveFree> writer(archive_write_new());
    std::string out;
    // A light LZMA level: packages stay small, and a release is made in a moment.
    int set = archive_write_set_format_7zip(writer.get());
    if (set == ARCHIVE_OK)
        set = archive_write_set_options(writer.get(), "7zip:compression-level=1");
    // Write straight through: the memory callback needs no block padding.
    if (set != ARCHIVE_OK || archive_write_set_bytes_per_block(writer.get(), 0) != ARCHIVE_OK ||
        archive_write_open2(writer.get(), &out, nullptr, &AppendBytes, nullptr, nullptr) != ARCHIVE_OK) {
        // libarchive may have no message to give, and a null pointer must not reach the string.
        error = archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "cannot start the package";
        return {};
    }
    for (const PackageEntry& item : entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), item.mode & 0755);
        // The size has to be known before the header is written; the data call below must then
        // take exactly that many bytes.
        archive_entry_set_size(entry.get(), la_int64_t(item.bytes.size()));
        archive_entry_set_mtime(entry.get(), 0, 0);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
            (!item.bytes.empty() &&
             archive_write_data(writer.get(), item.bytes.data(), item.bytes.size()) != la_ssize_t(item.bytes.size()))) {
            error = item.name + ": " +
                    (archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "write failed");
            return {};
        }
    }
    // Closing writes what libarchive still holds back, so out is complete only after this
    // succeeds.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        error = archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "cannot finish the package";
        return {};
    }
    return out;
}

std::string BlockHashFile(const std::string& data)
{
    return BuildHashList(data.data(), int64_t(data.size()));
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a&b" becomes "a&amp;b", 3 bytes turned into 7. Other bytes, UTF-8 sequences included, pass
// unchanged.
std::string EscapeAttribute(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string WriteManifest(const std::string& version, const std::vector<ManifestFile>& files, const std::string& allUrl,
                          const std::string& allHashUrl)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updater>\n  <file>\n";
    for (size_t i = 0; i < files.size(); ++i) {
        // The name becomes the element name unescaped, so callers must limit its characters first,
        // as the publish command does.
        xml += "    <" + files[i].name;
        if (i == 0)
            xml += " ver=\"" + EscapeAttribute(version) + "\"";
        xml += " url=\"" + EscapeAttribute(files[i].url) + "\"";
        if (!files[i].hashUrl.empty())
            xml += " hash=\"" + EscapeAttribute(files[i].hashUrl) + "\"";
        xml += "/>\n";
    }
    xml += "  </file>\n  <all>\n    <all url=\"" + EscapeAttribute(allUrl) + "\"";
    if (!allHashUrl.empty())
        xml += " hash=\"" + EscapeAttribute(allHashUrl) + "\"";
    xml += "/>\n  </all>\n</updater>\n";
    return xml;
}

} // namespace qm::release
