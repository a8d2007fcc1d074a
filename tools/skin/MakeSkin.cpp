// quillmark-skin: draws the launcher window's pictures and packs its font archives at build time.
//
//   quillmark-skin pictures <out-folder> <label-font.ttf> <title-font.ttf> [<locale-dir>]
//       every picture of the window, named after its resource number (133.png, 145.png, …, icon-48.png);
//       with the English catalogue's folder also the labelled ones in English (<out-folder>/en/)
//   quillmark-skin zip [--fast] <out.zip> [<member-name>=<file>]...
//       a zip archive (deflate) of the given files in that order; without members an empty archive;
//       --fast trades size for time (test archives)

#include "tools/skin/SkinPictures.h"
#include "tools/skin/SkinZip.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "pictures") == 0)
        return DrawPictures(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    if (argc >= 4 && std::strcmp(argv[1], "zip") == 0 && std::strcmp(argv[2], "--fast") == 0)
        return PackZip(argv[3], argc - 4, argv + 4, true);
    if (argc >= 3 && std::strcmp(argv[1], "zip") == 0)
        return PackZip(argv[2], argc - 3, argv + 3, false);
    std::fprintf(stderr,
                 "usage: quillmark-skin pictures <out-folder> <label-font.ttf> <title-font.ttf> [<locale-dir>]\n"
                 "       quillmark-skin zip [--fast] <out.zip> [<member-name>=<file>]...\n");
    return 2;
}
