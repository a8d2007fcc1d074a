/*
 * Packs files into a deflate zip one after another, reading each whole into memory before it is
 * written; the first failure ends the loop, and the half-made archive is then closed and deleted.
 */
#include "tools/skin/SkinZip.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int PackZip(const char* out, int count, char** members, bool fast)
{
    const int level = fast ? Z_BEST_SPEED : Z_DEFAULT_COMPRESSION;
    zipFile zip = zipOpen64(out, APPEND_STATUS_CREATE);
    if (!zip) {
        std::fprintf(stderr, "quillmark-skin: cannot create %s\n", out);
        return 1;
    }
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        // The first '=' splits the member, so "a=b=c" stores the file "b=c" under the name "a"; a
        // name therefore cannot hold '='.
        const char* equals = std::strchr(members[i], '=');
        if (!equals) {
            std::fprintf(stderr, "quillmark-skin: a member is name=file, not %s\n", members[i]);
            status = 1;
            break;
        }
        std::string name(members[i], size_t(equals - members[i]));
        std::ifstream in(equals + 1, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "quillmark-skin: cannot read %s\n", equals + 1);
            status = 1;
            break;
        }
        // Zeroed, so the entry carries no time from the source file or the clock.
        zip_fileinfo info{};
        if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level,
                                  bytes.size() >= 0xFFFFFFFFu) != ZIP_OK ||
            zipWriteInFileInZip(zip, bytes.data(), unsigned(bytes.size())) != ZIP_OK ||
            zipCloseFileInZip(zip) != ZIP_OK) {
            std::fprintf(stderr, "quillmark-skin: cannot pack %s\n", name.c_str());
            status = 1;
        }
    }
    // Runs after a failed member too: it releases the handle, and the file must be closed before
    // Windows lets it be removed.
    if (zipClose(zip, nullptr) != ZIP_OK)
        status = 1;
    if (status != 0)
        std::remove(out);
    return status;
}
