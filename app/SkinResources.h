#pragma once
// The window's pictures, icon and font archives, compiled into the executable and found by their
// resource numbers: bitmaps and PNG images (decoded to cairo surfaces), the icon in several sizes, and
// binary blobs.

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <memory>

namespace qm::skin {

struct SurfaceRelease {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// Resource numbers of the layout table.
enum ResourceId : int {
    kIconApp = 128,
    kFontRegular = 130,
    kFontLight = 131,
    kBackground = 133,
    kProgressFill = 136,
    kInstallGlow = 138,
    kInstallNormal = 139,
    kInstallPressed = 140,
    kPauseNormal = 141,
    kPausePressed = 142,
    kResumeNormal = 143,
    kResumePressed = 144,
    kStartNormal = 145,
    kStartPressed = 146,
    kCompletion = 148,
    kInstallHover = 149,
    kPauseHover = 150,
    kResumeHover = 151,
    kStartHover = 152,
    kCloseNormal = 153,
    kCloseHover = 154,
    kClosePressed = 155,
    kChangeNormal = 159,
    kChangeHover = 160,
    kChangePressed = 161,
};

// Nothing when the resource is missing or cannot be decoded.
Surface LoadBitmapResource(int id);
Surface LoadPngResource(int id);
// The bytes of a "BINARY" resource; nullptr when it is missing. The caller unrefs.
GBytes* LoadBinaryResource(int id);
// The icon in every size it is drawn in, for gtk_window_set_icon_list; the caller frees the list
// (g_list_free_full with g_object_unref).
GList* LoadIconList(int id);

} // namespace qm::skin
