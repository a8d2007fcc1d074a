/*
 * Opens a file, walks its ELF sections with libelf and copies out the text of the one with the
 * wanted name. ReadElfVersion owns the descriptor and the Elf handle, while FindSection only
 * borrows the handle. The result is a string of its own, so it outlives both.
 */
#include "platform/ElfVersion.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>

namespace qm::platform {
namespace {

constexpr size_t kMaxVersionLength = 256;

std::optional<std::string> FindSection(Elf* elf, const char* sectionName)
{
    size_t namesIndex = 0;
    if (elf_kind(elf) != ELF_K_ELF || elf_getshdrstrndx(elf, &namesIndex) != 0)
        return std::nullopt;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (!gelf_getshdr(section, &header))
            return std::nullopt;
        const char* name = elf_strptr(elf, namesIndex, header.sh_name);
        // A SHT_NOBITS section occupies no space in the file, so there is no text to read and the
        // search goes on.
        if (!name || std::strcmp(name, sectionName) != 0 || header.sh_type == SHT_NOBITS)
            continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        if (!data || !data->d_buf)
            return std::nullopt;
        const char* bytes = static_cast<const char*>(data->d_buf);
        size_t size = std::min(data->d_size, kMaxVersionLength);
        // strnlen stops at the capped size, so text without a zero byte is not read past its
        // section.
        return std::string(bytes, strnlen(bytes, size));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ReadElfVersion(const std::string& path, const char* sectionName)
{
    // libelf needs this call before elf_begin.
    if (elf_version(EV_CURRENT) == EV_NONE)
        return std::nullopt;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> version;
    if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        version = FindSection(elf, sectionName);
        elf_end(elf);
    }
    ::close(fd);
    return version;
}

} // namespace qm::platform
