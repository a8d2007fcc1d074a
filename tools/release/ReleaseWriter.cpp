#include "tools/release/ReleaseWriter.h"

#include "engine/VerifyHash.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace qm::release {
namespace {

struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t AppendBytes(archive*, void* user, const void* buffer, size_t length)
{
    static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
    return la_ssize_t(length);
}

} // namespace

std::string WritePackage(PackageFormat format, const std::vector<PackageEntry>& entries, std::string& error)
{
    std::unique_ptr<archive, ArchiveFree> writer(archive_write_new());
    std::string out;
    int set = format == PackageFormat::k7z ? archive_write_set_format_7zip(writer.get())
                                           : archive_write_set_format_zip(writer.get());
    // Write straight through: the memory callback needs no block padding.
    if (set != ARCHIVE_OK || archive_write_set_bytes_per_block(writer.get(), 0) != ARCHIVE_OK ||
        archive_write_open2(writer.get(), &out, nullptr, &AppendBytes, nullptr, nullptr) != ARCHIVE_OK) {
        error = archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "cannot start the package";
        return {};
    }
    for (const PackageEntry& item : entries) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), item.mode & 0755);
        archive_entry_set_size(entry.get(), la_int64_t(item.bytes.size()));
        archive_entry_set_mtime(entry.get(), 0, 0);
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK ||
            (!item.bytes.empty() &&
             archive_write_data(writer.get(), item.bytes.data(), item.bytes.size()) != la_ssize_t(item.bytes.size()))) {
            error = item.name + ": " + (archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "write failed");
            return {};
        }
    }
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

std::string EscapeAttribute(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string WriteManifest(const std::string& version, const std::vector<ManifestFile>& files,
                          const std::string& allUrl, const std::string& allHashUrl)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updater>\n  <file>\n";
    for (size_t i = 0; i < files.size(); ++i) {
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
