/*
 * Turns a zipped typeface into the fonts and brushes the controls draw with. UnzipAll unpacks an
 * archive held in memory through the zip reader's file callbacks, AddMemoryFont makes a cairo face
 * from the first member, and CreateFonts builds the sized fonts on such faces. The same bytes are
 * also registered with fontconfig, so that text drawn through Pango can find the typeface.
 * Ownership is the delicate part: FreeType reads the font bytes in place, so they must live as
 * long as the face does.
 */
#include "app/CLauncherFonts.h"

#include "app/SkinResources.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Colours are packed as alpha, red, green, blue from the high byte down, the order CUIBrush::Apply
// unpacks.
constexpr uint32_t kGreen = 0xFF90FF98;
constexpr uint32_t kWhite = 0xFFFFFFFF;
// A font archive member larger than this is no font of ours; refusing it keeps a broken resource from
// asking for gigabytes.
constexpr uint64_t kMaxMemberBytes = 64u << 20;

// The zip reader's file functions over one buffer in memory.
struct MemoryArchive {
    const unsigned char* data;
    uint64_t size;
    // Never exceeds size: it starts at 0, reads stop at the end and SeekMemory refuses to pass it.
    // ReadMemory's subtraction relies on that.
    uint64_t offset;
};

// The archive passed as opaque serves as the stream itself, so there is no file name to look at.
voidpf OpenMemory(voidpf opaque, const void*, int)
{
    return opaque;
}

uLong ReadMemory(voidpf, voidpf stream, void* buffer, uLong length)
{
    auto* archive = static_cast<MemoryArchive*>(stream);
    uint64_t left = archive->size - archive->offset;
    // Near the end the read is cut short: with size 100 and offset 90, a request for 64 gives 10
    // bytes, and the next gives 0.
    uLong count = uLong(std::min<uint64_t>(left, length));
    std::memcpy(buffer, archive->data + archive->offset, count);
    archive->offset += count;
    return count;
}

uLong WriteMemory(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T TellMemory(voidpf, voidpf stream)
{
    return static_cast<MemoryArchive*>(stream)->offset;
}

long SeekMemory(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* archive = static_cast<MemoryArchive*>(stream);
    uint64_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        base = 0;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = archive->offset;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = archive->size;
        break;
    default:
        return -1;
    }
    // Compares without adding, so a huge offset cannot wrap around. With size 100 and base 90,
    // offset 10 passes and lands on 100, while offset 11 fails because 90 > 89. The first test
    // keeps the subtraction from going below zero.
    if (offset > archive->size || base > archive->size - offset)
        return -1;
    archive->offset = base + offset;
    return 0;
}

// Nothing to free: the buffer belongs to the caller of UnzipAll.
int CloseMemory(voidpf, voidpf)
{
    return 0;
}

int ErrorMemory(voidpf, voidpf)
{
    return 0;
}

FT_Library SharedFreeType()
{
    // One library for the process: faces may outlive any one collection in cairo's caches.
    static FT_Library library = [] {
        FT_Library made = nullptr;
        // The failure is kept as null for the rest of the process, and AddMemoryFont then refuses
        // every font.
        if (FT_Init_FreeType(&made) != 0)
            made = nullptr;
        return made;
    }();
    return library;
}

struct FaceHolder {
    std::vector<unsigned char> bytes; // read by the face for its whole life
    FT_Face face = nullptr;
};

// cairo tells user data apart by the address of the key; its content is not used.
cairo_user_data_key_t g_faceHolderKey;

// Called by cairo when the last reference to the font face is gone. The FreeType face is closed
// before the delete frees the bytes it reads.
void ReleaseFaceHolder(void* data)
{
    auto* holder = static_cast<FaceHolder*>(data);
    FT_Done_Face(holder->face);
    delete holder;
}

} // namespace

// Returns 1 when every member was unpacked and 0 otherwise, but members unpacked before the damage
// stay in entries. The callers here go by whether entries is empty and ignore the result.
int UnzipAll(const void* data, long length, std::vector<UnzippedEntry>& entries)
{
    if (!data || length <= 0)
        return 0;
    MemoryArchive archive{static_cast<const unsigned char*>(data), uint64_t(length), 0};
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &OpenMemory;
    functions.zread_file = &ReadMemory;
    functions.zwrite_file = &WriteMemory;
    functions.ztell64_file = &TellMemory;
    functions.zseek64_file = &SeekMemory;
    functions.zclose_file = &CloseMemory;
    functions.zerror_file = &ErrorMemory;
    functions.opaque = &archive;
    unzFile zip = unzOpen2_64(nullptr, &functions);
    if (!zip)
        return 0;
    int result = 1;
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        unzClose(zip);
        return 0;
    }
    int status = global.number_entry > 0 ? unzGoToFirstFile(zip) : UNZ_END_OF_LIST_OF_FILE;
    while (status == UNZ_OK) {
        unz_file_info64 info{};
        // Zero-filled, and one byte is held back in the call below, so a name cut at 511
        // characters still ends in a null.
        char name[512] = {};
        if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK ||
            info.uncompressed_size > kMaxMemberBytes) {
            result = 0;
            break;
        }
        UnzippedEntry entry;
        entry.name = name;
        entry.size = uint32_t(info.uncompressed_size);
        entry.data.resize(entry.size);
        bool unpacked = unzOpenCurrentFile(zip) == UNZ_OK;
        if (unpacked) {
            // One read may give fewer bytes than asked, hence the loop. It stops early at 0 for
            // the end of the data or at a negative error code, and the size check below then
            // rejects the member.
            uint32_t done = 0;
            while (done < entry.size) {
                int got = unzReadCurrentFile(zip, entry.data.data() + done, unsigned(entry.size - done));
                if (got <= 0)
                    break;
                done += uint32_t(got);
            }
            unsigned char extra = 0;
            // A member longer than its header says, or a CRC mismatch (reported at close), is damaged.
            bool longer = unzReadCurrentFile(zip, &extra, 1) != 0;
            // The close stands first in the condition, so it runs even when the size is wrong.
            unpacked = unzCloseCurrentFile(zip) == UNZ_OK && done == entry.size && !longer;
        }
        if (!unpacked) {
            result = 0;
            break;
        }
        entries.push_back(std::move(entry));
        status = unzGoToNextFile(zip);
    }
    if (status != UNZ_OK && status != UNZ_END_OF_LIST_OF_FILE)
        result = 0;
    unzClose(zip);
    return result;
}

// Takes its own reference, so a font stays usable after the collection that made its face is gone.
CUIFont::CUIFont(cairo_font_face_t* fontFace, double pixels) : face(cairo_font_face_reference(fontFace)), size(pixels)
{
}

CUIFont::~CUIFont()
{
    cairo_font_face_destroy(face);
}

void CUIBrush::Apply(cairo_t* cr) const
{
    // kGreen, 0xFF90FF98, becomes red 144/255 (about 0.56), green 1, blue 152/255 (about 0.60) and
    // alpha 1.
    cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                          ((argb >> 24) & 0xFF) / 255.0);
}

CUIFontCollection::~CUIFontCollection()
{
    for (cairo_font_face_t* face : faces_)
        cairo_font_face_destroy(face);
}

bool CUIFontCollection::AddMemoryFont(std::vector<unsigned char> bytes)
{
    FT_Library library = SharedFreeType();
    if (!library || bytes.empty())
        return false;
    auto holder = std::make_unique<FaceHolder>();
    // Moved into the holder before the face is opened, because FreeType keeps pointing into this
    // buffer.
    holder->bytes = std::move(bytes);
    if (FT_New_Memory_Face(library, holder->bytes.data(), FT_Long(holder->bytes.size()), 0, &holder->face) != 0)
        return false;
    if (!FT_IS_SCALABLE(holder->face)) {
        FT_Done_Face(holder->face);
        return false;
    }
    cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(holder->face, 0);
    // Until this succeeds the FreeType face must be closed by hand on failure; afterwards
    // ReleaseFaceHolder does it. On failure the cairo face is dropped first, as it refers to the
    // FreeType face.
    if (cairo_font_face_set_user_data(face, &g_faceHolderKey, holder.get(), &ReleaseFaceHolder) !=
        CAIRO_STATUS_SUCCESS) {
        cairo_font_face_destroy(face);
        FT_Done_Face(holder->face);
        return false;
    }
    static_cast<void>(holder.release()); // the face owns it now
    faces_.push_back(face);
    return true;
}

CLauncherFonts::CLauncherFonts(ArchiveSource source, FailureReport report)
    : source_(std::move(source)), report_(std::move(report))
{
}

CLauncherFonts::~CLauncherFonts() = default;

// Returns 1 only when a face was added. A missing or empty archive fails silently; report_ is
// called only for a font that AddMemoryFont refuses. Only the first member of the archive is used.
int CLauncherFonts::LoadFontArchive(CUIFontCollection& collection)
{
    bool found = false;
    std::vector<unsigned char> archive;
    if (source_) {
        archive = source_(found);
    } else if (GBytes* bytes = qm::skin::LoadBinaryResource(qm::skin::kFontRegular)) {
        gsize size = 0;
        auto* data = static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size));
        archive.assign(data, data + size);
        g_bytes_unref(bytes);
        found = true;
    }
    if (!found)
        return 0;
    std::vector<UnzippedEntry> entries;
    UnzipAll(archive.data(), long(archive.size()), entries);
    if (entries.empty())
        return 0;
    std::vector<unsigned char> font = std::move(entries.front().data);
    // AddMemoryFont consumes its bytes, and the registration below needs them too.
    std::vector<unsigned char> copy = font;
    if (!collection.AddMemoryFont(std::move(font))) {
        if (report_)
            report_();
        return 0;
    }
    RegisterFontForProcess(copy);
    return 1;
}

void CLauncherFonts::CreateFonts()
{
    if (created_)
        return;
    // Set before loading, so a call made while a failure report is on screen does not start over.
    created_ = true;
    LoadFontArchive(first_);
    LoadFontArchive(second_);
    // A collection without a face leaves its two fonts null, so users of the fonts must allow for
    // that. The brushes are made in any case.
    if (cairo_font_face_t* family = first_.FirstFamily()) {
        small_ = std::make_unique<CUIFont>(family, 11);
        statusLarge_ = std::make_unique<CUIFont>(family, 16);
    }
    if (cairo_font_face_t* family = second_.FirstFamily()) {
        normal_ = std::make_unique<CUIFont>(family, 12);
        big_ = std::make_unique<CUIFont>(family, 30);
    }
    green_ = std::make_unique<CUIBrush>(CUIBrush{kGreen});
    white_ = std::make_unique<CUIBrush>(CUIBrush{kWhite});
}

bool RegisterFontForProcess(const std::vector<unsigned char>& bytes)
{
    static std::mutex mutex;
    static bool registered = false;
    std::lock_guard<std::mutex> lock(mutex);
    // One registration serves the whole process: once it has succeeded, later calls return true
    // without looking at their bytes. A failed attempt leaves the flag unset, so the next call
    // tries again.
    if (registered)
        return true;
    // fontconfig and Pango open fonts by file name: an anonymous memory file of this process serves,
    // and vanishes with it. It stays open for the rest of the process.
    int fd = memfd_create("quillmark-font", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += size_t(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()))) {
        ::close(fd);
        return false;
    }
    registered = true;
    // A font map made before the registration would not see the font.
    PangoFontMap* map = pango_cairo_font_map_get_default();
    if (PANGO_IS_FC_FONT_MAP(map))
        pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(map));
    return true;
}

bool RegisterTypefaceForProcess()
{
    GBytes* bytes = qm::skin::LoadBinaryResource(qm::skin::kFontRegular);
    if (!bytes)
        return false;
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    std::vector<UnzippedEntry> entries;
    UnzipAll(data, long(size), entries);
    // The unpacked entries hold their own copies, so the resource can be released before they are
    // used.
    g_bytes_unref(bytes);
    return !entries.empty() && RegisterFontForProcess(entries.front().data);
}
