/*
 * Unpacks the regular files of a 7z archive held in memory, using libarchive, and writes them
 * below one folder through ExtractionTarget. Extract walks the headers in order and hands each
 * regular file to WriteEntry, which copies its data piece by piece and commits it. An entry that
 * is left out only turns the result into kExtractIncomplete, while any other failure ends the walk
 * at once. The reader is sequential, so an entry's data must be read before the next header is
 * asked for.
 */
#include "engine-client/C7ZipExtractAction.h"

#include "downloadlib/FileSystemUtil.h"
#include "engine-client/ExtractionTarget.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <locale.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// 7z names are UTF-16 in the archive; the reader turns them into the thread's character set, and in
// the "C" set every non-ASCII name is lost. Reading headers under a UTF-8 set gives UTF-8 names
// whatever the process's locale; only the calling thread is switched, and only for that call.
locale_t Utf8Locale()
{
    // Made once on first use and kept for the life of the process. When neither locale is
    // installed this is null, and names are then read under the thread's own locale.
    static const locale_t locale = [] {
        locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return made ? made : ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }();
    return locale;
}

// Puts the thread's former locale back on every way out of the scope. With a null locale nothing
// is switched, previous_ stays null and the destructor does nothing.
class ThreadLocaleScope {
public:
    explicit ThreadLocaleScope(locale_t locale) : previous_(locale ? ::uselocale(locale) : nullptr) {}
    ~ThreadLocaleScope()
    {
        if (previous_)
            ::uselocale(previous_);
    }
    ThreadLocaleScope(const ThreadLocaleScope&) = delete;
    ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

private:
    locale_t previous_;
};

struct ArchiveFree {
    void operator()(struct archive* archive) const { archive_read_free(archive); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveFree>;

constexpr size_t kPiece = 65536;

// One file entry written to its place: kExtractOk, kExtractIncomplete (left out), or a failure code.
int WriteEntry(struct archive* reader, struct archive_entry* entry, const std::string& name, ExtractionTarget& target,
               std::vector<char>& buffer)
{
    // A name that gives no usable relative path leaves out this entry alone; the caller goes on
    // with the next one.
    std::optional<std::string> relative = ExtractionTarget::RelativePath(name);
    if (!relative)
        return kExtractIncomplete;
    // A declared size above the limit is refused before any folder or file is made for the entry.
    if (archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) > static_cast<la_int64_t>(ExtractionTarget::kMaxBytes))
        return kExtractEntryFailed;
    if (!target.MakeFolders(*relative, false))
        return kExtractEntryFailed;
    // Without stored permissions the reader gives an ordinary file's.
    auto mode = static_cast<unsigned>(archive_entry_perm(entry));
    ExtractionTarget::File file = target.Begin(*relative, ExtractionTarget::MaskMode(mode, false));
    if (!file.IsOpen())
        return kExtractEntryFailed;
    for (;;) {
        la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
        if (got == 0)
            break;
        // libarchive's warning code is negative too, so even a warning while reading data fails
        // the entry, and Commit is not reached.
        if (got < 0)
            return archive_errno(reader) == ENOMEM ? kExtractOutOfMemory : kExtractEntryFailed;
        if (!file.Write(buffer.data(), static_cast<size_t>(got)))
            return kExtractEntryFailed;
    }
    std::optional<int64_t> modified;
    if (archive_entry_mtime_is_set(entry))
        modified = archive_entry_mtime(entry);
    return file.Commit(modified) ? kExtractOk : kExtractEntryFailed;
}

} // namespace

int C7ZipExtractAction::Extract(const void* data, int64_t size, const char* folder)
{
    if (!data || size <= 0 || !folder || !*folder)
        return kExtractBadArguments;
    EnsureDirectoryPath(std::string(folder).back() == '/' ? folder : std::string(folder) + "/");
    ExtractionTarget target(folder);

    ArchiveReader reader(archive_read_new());
    if (!reader)
        return kExtractOutOfMemory;
    archive_read_support_format_7zip(reader.get());
    // libarchive reads straight from the caller's memory without copying it, so data must stay
    // valid until the reader is freed.
    if (archive_read_open_memory(reader.get(), data, static_cast<size_t>(size)) != ARCHIVE_OK)
        return kExtractOpenFailed;

    std::vector<char> buffer(kPiece);
    int result = kExtractOk;
    for (;;) {
        struct archive_entry* entry = nullptr;
        std::string name;
        int status;
        {
            // The name is fetched inside this scope because archive_entry_pathname may do the
            // character conversion itself. It is copied into a string, as the entry's own text
            // does not outlast the next header.
            ThreadLocaleScope utf8(Utf8Locale());
            status = archive_read_next_header(reader.get(), &entry);
            if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
                const char* pathname = archive_entry_pathname(entry);
                if (pathname)
                    name = pathname;
            }
        }
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return archive_errno(reader.get()) == ENOMEM ? kExtractOutOfMemory : kExtractEntryFailed;
        // Also covers a null pathname, which left name empty.
        if (name.empty())
            return kExtractEntryFailed;
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR)
            continue;
        // Links and special files are never created.
        if (type != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            result = kExtractIncomplete;
            continue;
        }
        // An incomplete result sticks: with three files written, left out and written, the last
        // kExtractOk does not reset it.
        int written = WriteEntry(reader.get(), entry, name, target, buffer);
        if (written == kExtractIncomplete)
            result = kExtractIncomplete;
        else if (written != kExtractOk)
            return written;
    }
    // Reached only at the archive's end, also when entries were left out; every failure above
    // returns without it.
    target.Keep();
    return result;
}
