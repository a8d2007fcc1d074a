#pragma once
// Where the unpackers write, and how, so that an archive can only ever produce plain files and folders
// inside its target folder:
// - an entry name is reduced (drive, leading separators and everything up to the last parent step
//   removed), then "\" counts as "/" and a name still holding a ".." component, or nothing at all, is
//   left out; the name is joined to the target folder (the current folder is never used or changed);
// - folders on the way are created, and an existing entry on the way that is not a real folder (a
//   link, a file) stops the entry;
// - a file is written new beside its place and renamed over it once complete and checked, so a running
//   program or a read-only file is replaced and a broken entry leaves the old file alone;
// - modes keep the read, write and execute bits but never setuid, setgid, sticky or world-write;
// - each entry and the whole archive are capped at kMaxBytes of output;
// - all or nothing: an extraction that is not kept (Keep) removes, when the target goes, every file and
//   folder it made and puts back every file it replaced, so a failed package leaves the folder as it was;
// - no folder is ever made under the engine program's name at the top (a package that would turn the
//   program into a folder fails, and so does every later update that relies on it).

#include "platform/ReplacingFile.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The name reduction applied to every entry name before anything else: until no step applies, a
// leading drive ("x:") goes, else one leading "\" or "/", else everything up to and including the
// first "\..\", "\../", "/../" or "/..\" (tried in that order), else a leading "..\" or "../".
std::string ReduceEntryName(std::string_view name);

class ExtractionTarget {
public:
    static constexpr uint64_t kMaxBytes = uint64_t{1} << 30;

    explicit ExtractionTarget(std::string folder);
    // Undoes everything unless Keep was called.
    ~ExtractionTarget();
    ExtractionTarget(const ExtractionTarget&) = delete;
    ExtractionTarget& operator=(const ExtractionTarget&) = delete;

    // The extraction succeeded: what it wrote stays, the replaced files' old copies go.
    void Keep();

    // The relative path (with "/") for an entry name in UTF-8, converted to the locale's set; nullopt
    // when the entry cannot be placed safely inside the target.
    static std::optional<std::string> RelativePath(std::string_view utf8Name);

    // Creates the folders of relative: every one before a "/", and relative itself when whole is set.
    bool MakeFolders(const std::string& relative, bool whole);

    // One file being written. Write fails past the caps; Commit renames it into place.
    class File {
    public:
        bool IsOpen() const { return file_.IsOpen(); }
        bool Write(const void* data, size_t size);
        // Renames the complete file into place with the mode given to Begin, then sets its modification
        // time (seconds since 1970) when there is one. Without Commit the new file is removed.
        bool Commit(std::optional<int64_t> modified);

    private:
        friend class ExtractionTarget;
        ExtractionTarget* target_ = nullptr;
        std::string path_;
        qm::platform::ReplacingFile file_;
        uint64_t written_ = 0;
    };

    // Starts the file at relative (its folders must exist) with the permission bits mode (MaskMode's
    // answer). Not open on failure, also when a folder stands at that place.
    File Begin(const std::string& relative, unsigned mode);

    // The permission bits a file gets: mode masked, with the write bits cleared when readOnly is set.
    static unsigned MaskMode(unsigned mode, bool readOnly);

private:
    struct Written {
        std::string path;
        std::string oldCopy; // a link to the file it replaced; empty when it replaced none
        bool replaced = false; // a file was there before
    };

    // Before a file is renamed to path: remembers it, with a link to what it replaces.
    void NoteWriting(const std::string& path);

    std::string folder_; // ends in "/"
    uint64_t total_ = 0;
    std::vector<Written> written_;
    std::vector<std::string> madeFolders_;
    bool kept_ = false;
};
