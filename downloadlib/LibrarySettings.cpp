/*
 * Picks the file-list URL; a variable set to empty text counts as unset.
 */
#include "downloadlib/LibrarySettings.h"

#include <cstdlib>

namespace LibrarySettings {

std::string FileListUrl()
{
    if (const char* url = std::getenv(kFileListUrlVariable); url && *url)
        return url;
    return "http://dl.quillmark.example/Quillmark/Install/LocalInstaller/pellam_list.txt";
}

} // namespace LibrarySettings
