#pragma once
// The window's typeface, carried as zip archives among the resources: unpacked in memory, loaded into
// private font collections (FreeType memory faces), and made into the four fonts and two text colours
// the skinned controls draw with. The unpacked font is also registered with fontconfig for this process,
// so that the message boxes and the folder picker show Korean on a system without a Korean font.

#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct UnzippedEntry {
    std::string name;
    std::vector<unsigned char> data;
    uint32_t size = 0; // the member's uncompressed size
};

// Unpacks every member of a zip archive held in memory, in order. 1 when every member was unpacked;
// 0 for no archive, an archive that cannot be opened, or at the first member that fails (the members
// unpacked before it stay in the list).
int UnzipAll(const void* data, long length, std::vector<UnzippedEntry>& entries);

// A font at a pixel size (the em size).
struct CUIFont {
    cairo_font_face_t* face = nullptr; // one reference, held by the font
    double size = 0;

    CUIFont(cairo_font_face_t* fontFace, double pixels);
    ~CUIFont();
    CUIFont(const CUIFont&) = delete;
    CUIFont& operator=(const CUIFont&) = delete;
};

// A solid text colour.
struct CUIBrush {
    uint32_t argb = 0;
    void Apply(cairo_t* cr) const;
};

// A private font collection: the faces of the fonts added from memory. Each face keeps the bytes it
// was made from for as long as it lives (cairo may keep a face in its caches beyond the collection).
class CUIFontCollection {
public:
    CUIFontCollection() = default;
    ~CUIFontCollection();
    CUIFontCollection(const CUIFontCollection&) = delete;
    CUIFontCollection& operator=(const CUIFontCollection&) = delete;

    // False when FreeType refuses the bytes as a font.
    bool AddMemoryFont(std::vector<unsigned char> bytes);
    // The first font's face, or nullptr when none was added (not a new reference).
    cairo_font_face_t* FirstFamily() const { return faces_.empty() ? nullptr : faces_.front(); }
    size_t Count() const { return faces_.size(); }

private:
    std::vector<cairo_font_face_t*> faces_;
};

class CLauncherFonts {
public:
    // Where the archive comes from (normally resource 130); nullopt-like empty function: the resource.
    using ArchiveSource = std::function<std::vector<unsigned char>(bool& found)>;
    // Shows "Font add fails" (after closing an open box of the window).
    using FailureReport = std::function<void()>;

    CLauncherFonts(ArchiveSource source, FailureReport report);
    ~CLauncherFonts();

    // Builds the two collections, the four fonts and the two brushes; once.
    void CreateFonts();
    // 1 when the archive's first member was added to the collection.
    int LoadFontArchive(CUIFontCollection& collection);

    const CUIFont* small() const { return small_.get(); }
    const CUIFont* statusLarge() const { return statusLarge_.get(); }
    const CUIFont* normal() const { return normal_.get(); }
    const CUIFont* big() const { return big_.get(); }
    const CUIBrush* green() const { return green_.get(); }
    const CUIBrush* white() const { return white_.get(); }
    const CUIFontCollection& first() const { return first_; }
    const CUIFontCollection& second() const { return second_; }

private:
    ArchiveSource source_;
    FailureReport report_;
    CUIFontCollection first_;
    CUIFontCollection second_;
    std::unique_ptr<CUIFont> small_, statusLarge_, normal_, big_;
    std::unique_ptr<CUIBrush> green_, white_;
    bool created_ = false;
};

// Makes the font bytes known to fontconfig for the rest of this process (the message boxes and the
// picker find Korean glyphs in it). Only the first call registers anything.
bool RegisterFontForProcess(const std::vector<unsigned char>& bytes);
// The same for the typeface of resource 130, for boxes shown before the window exists.
bool RegisterTypefaceForProcess();
