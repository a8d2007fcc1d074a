/*
 * Looks pictures, icons and binary blobs up in the GResource bundle under "/quillmark/", by kind
 * and number, and decodes PNG data into cairo surfaces. Lookups rely on the bundle being
 * registered first, which the entry points trigger on demand. Pictures go through a language
 * choice and then a decoder that feeds cairo from memory; binary blobs are handed back as they are
 * stored.
 */
#include "app/SkinResources.h"

#include "launcher/Translation.h"

#include <gio/gio.h>

#include <cstring>
#include <string>

extern "C" void qm_skin_register_resource(void);

namespace qm::skin {
namespace {

const int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

void EnsureRegistered()
{
    // The initialiser of a function-local static runs once, even when several threads arrive
    // together, so repeated calls do not register the bundle again.
    static bool registered = [] {
        qm_skin_register_resource();
        return true;
    }();
    (void)registered;
}

GBytes* Lookup(const std::string& path)
{
    EnsureRegistered();
    return g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
}

struct PngReader {
    const unsigned char* data;
    size_t size;
    size_t offset;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length)
{
    auto* reader = static_cast<PngReader*>(closure);
    // The offset never passes the size, so this subtraction cannot wrap; a short remainder is an
    // error because cairo expects exactly the length it asked for.
    if (reader->size - reader->offset < length)
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

Surface Decode(const std::string& path)
{
    GBytes* bytes = Lookup(path);
    if (!bytes)
        return nullptr;
    gsize size = 0;
    PngReader reader{static_cast<const unsigned char*>(g_bytes_get_data(bytes, &size)), 0, 0};
    reader.size = size;
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(&ReadPng, &reader);
    // The PNG has been read completely by now, so the surface no longer needs these bytes.
    g_bytes_unref(bytes);
    // Cairo reports a failed decode through an error surface, not a null pointer, and that surface
    // still has to be destroyed.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return Surface(surface);
}

} // namespace

namespace {

// A picture with a label in the current language: its English drawing when English is in use and the
// picture has one, else the Korean one.
Surface DecodeInLanguage(const std::string& kind, int id)
{
    if (qm::i18n::CurrentLanguage() == qm::i18n::Language::kEnglish) {
        std::string english = "/quillmark/" + kind + "/en/" + std::to_string(id);
        // Tests for existence before decoding: a missing English drawing falls through to the
        // Korean one, while one that exists but cannot be decoded gives nullptr.
        if (g_resources_get_info(english.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr))
            return Decode(english);
    }
    return Decode("/quillmark/" + kind + "/" + std::to_string(id));
}

} // namespace

Surface LoadBitmapResource(int id)
{
    EnsureRegistered();
    return DecodeInLanguage("BITMAP", id);
}

Surface LoadPngResource(int id)
{
    EnsureRegistered();
    return DecodeInLanguage("PNG", id);
}

GBytes* LoadBinaryResource(int id)
{
    return Lookup("/quillmark/BINARY/" + std::to_string(id));
}

GList* LoadIconList(int id)
{
    EnsureRegistered();
    GList* icons = nullptr;
    for (int size : kIconSizes) {
        std::string path = "/quillmark/ICON/" + std::to_string(id) + "/" + std::to_string(size);
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), nullptr))
            icons = g_list_append(icons, pixbuf);
    }
    return icons;
}

} // namespace qm::skin
