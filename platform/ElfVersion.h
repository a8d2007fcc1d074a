#pragma once
// The version text a program carries in an ELF section of its own, read from the file without running
// it. The engine program puts its version there (kVersionSectionName); the updater compares it with the
// manifest's.

#include <optional>
#include <string>

namespace qm::platform {

inline constexpr const char* kVersionSectionName = ".qm_version";

// The text up to the section's first zero byte (at most 256 bytes). nullopt when the file cannot be read,
// is not ELF, or has no such section: a file without one has no version.
std::optional<std::string> ReadElfVersion(const std::string& path, const char* sectionName = kVersionSectionName);

} // namespace qm::platform
