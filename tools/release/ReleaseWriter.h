#pragma once
// What the release tool writes: packages (7z with libarchive, ZIP with minizip; modes kept), their
// block hash files, their signatures and the engine manifest.

#include <cstdint>
#include <string>
#include <vector>

namespace qm::release {

struct PackageEntry {
    std::string name; // the file name inside the package (one path component)
    std::string bytes;
    unsigned mode = 0644; // permission bits; the executable bit is what matters
};

enum class PackageFormat { k7z, kZip };

// The package bytes; empty on failure (error says why).
std::string WritePackage(PackageFormat format, const std::vector<PackageEntry>& entries, std::string& error);

// The block digest list of a package: the MD4 of every 1 MiB block, then the MD4 of those digests.
std::string BlockHashFile(const std::string& data);

struct ManifestFile {
    std::string name; // element name: the file's name in the downloader folder
    std::string url; // its package
    std::string hashUrl; // its hash file
};

// The manifest text. version goes on the engine program's element (the first file).
std::string WriteManifest(const std::string& version, const std::vector<ManifestFile>& files, const std::string& allUrl,
                          const std::string& allHashUrl);

// The attribute form of a text: & < > " ' written as entities.
std::string EscapeAttribute(const std::string& text);

} // namespace qm::release
