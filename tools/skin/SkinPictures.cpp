/*
 * Draws the launcher's pictures with cairo and saves each as a PNG named after a number or an icon
 * size. DrawPictures opens the two fonts into a shared global, draws the labelled pictures, the
 * unlabelled ones and the icons, and then, given a catalogue folder, repeats only the labelled
 * ones in English. Each drawing function makes its own Canvas, paints layers from back to front
 * and saves it, returning false if the file cannot be written. The language is a global switch
 * that Tr reads, so it has to be set before a labelled picture is drawn.
 */
#include "tools/skin/SkinPictures.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <libintl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The labels are drawn in the language being drawn: the Korean source, or its English translation from the
// catalogue. A label without a translation fails the English set rather than showing Korean.
bool g_english = false;
// Raised by Tr and not cleared again. DrawPictures reads it after the English set is drawn, so one
// run can report several missing labels.
bool g_untranslated = false;

const char* Tr(const char* msgid)
{
    if (!g_english)
        return msgid;
    const char* text = dgettext("quillmark", msgid);
    // dgettext returns the very pointer it was given when it finds no translation. The comparison
    // of the text also catches a catalogue entry that merely repeats the source.
    if (text == msgid || std::strcmp(text, msgid) == 0) {
        std::fprintf(stderr, "quillmark-skin: no English text for %s\n", msgid);
        g_untranslated = true;
    }
    // The text is returned even when untranslated, so drawing goes on and the failure shows only
    // in the exit code.
    return text;
}

struct Rgb {
    double r, g, b;
};

// Splits 0xRRGGBB into cairo's range of 0 to 1: 0xF0C060 becomes 240/255, 192/255 and 96/255,
// about 0.94, 0.75 and 0.38.
Rgb Hex(unsigned value)
{
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

// Linear blend per channel: t = 0 gives a, t = 1 gives b. Mixing with white lightens and with
// black darkens; a channel of 0.4 mixed half with white becomes 0.7.
Rgb Mix(Rgb a, Rgb b, double t)
{
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

void Stop(cairo_pattern_t* pattern, double offset, Rgb c, double alpha = 1.0)
{
    cairo_pattern_add_color_stop_rgba(pattern, offset, c.r, c.g, c.b, alpha);
}

// Only adds the outline to the current path; the caller fills or strokes it. The four arcs run
// clockwise from the top right corner, and cairo joins them with the straight sides. The radius
// should be at most half the shorter side, or the corners overlap.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r)
{
    // Starts a separate outline, as cairo_arc would otherwise draw a line from the current point
    // to the first corner.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Holds the two typefaces for the whole run. Open must succeed before a picture with text is
// drawn, since both public faces are null until then.
class Fonts {
public:
    bool Open(const char* labelPath, const char* titlePath)
    {
        if (FT_Init_FreeType(&library_) != 0)
            return false;
        if (FT_New_Face(library_, labelPath, 0, &labelFace_) != 0 ||
            FT_New_Face(library_, titlePath, 0, &titleFace_) != 0)
            return false;
        label = cairo_ft_font_face_create_for_ft_face(labelFace_, 0);
        title = cairo_ft_font_face_create_for_ft_face(titleFace_, 0);
        return true;
    }
    ~Fonts()
    {
        // cairo may keep the faces in its caches; the process ends right after.
        if (label)
            cairo_font_face_destroy(label);
        if (title)
            cairo_font_face_destroy(title);
    }

    cairo_font_face_t* label = nullptr;
    cairo_font_face_t* title = nullptr;

private:
    // The cairo faces draw through these FreeType objects, so they are kept for as long as the
    // fonts are in use.
    FT_Library library_ = nullptr;
    FT_Face labelFace_ = nullptr;
    FT_Face titleFace_ = nullptr;
};

Fonts g_fonts;

// An image and its drawing context, released together. It starts fully transparent, so whatever a
// picture does not paint, such as the area outside rounded corners, stays see-through in the PNG.
// Pass it by reference: a copy would release the same handles a second time.
struct Canvas {
    Canvas(int w, int h)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)), cr(cairo_create(surface)), width(w), height(h)
    {
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_SLIGHT);
        // cairo copies the options, so they can be destroyed at once.
        cairo_set_font_options(cr, options);
        cairo_font_options_destroy(options);
    }
    ~Canvas()
    {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    bool Save(const std::string& path)
    {
        // Completes pending drawing before the pixels are read.
        cairo_surface_flush(surface);
        if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
            std::fprintf(stderr, "quillmark-skin: cannot write %s\n", path.c_str());
            return false;
        }
        return true;
    }

    // The surface must stay declared before the context, because members are initialised in this
    // order and the context is created from the surface.
    cairo_surface_t* surface;
    cairo_t* cr;
    int width, height;
};

// Text centred on (cx, baseline by the font's extents), with a soft shadow below it.
void CenteredText(cairo_t* cr, cairo_font_face_t* face, double size, const char* text, double cx, double cy, Rgb colour,
                  double shadowAlpha)
{
    cairo_set_font_face(cr, face);
    cairo_set_font_size(cr, size);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text, &extents);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    // Centres the visible ink rather than the advance width. With a width of 40, a bearing of 2
    // and cx = 62, x becomes 40 and the ink runs from 42 to 82.
    double x = cx - extents.width / 2 - extents.x_bearing;
    // Uses the font's ascent and descent, not those of the text, so labels of one size share a
    // baseline whatever their letters. With 14 and 4 around cy = 18 the baseline is 23.
    double y = cy + (font.ascent - font.descent) / 2;
    // The shadow goes first and one pixel lower, so the text covers all but its lower edge.
    if (shadowAlpha > 0) {
        cairo_set_source_rgba(cr, 0, 0, 0, shadowAlpha);
        cairo_move_to(cr, x, y + 1);
        cairo_show_text(cr, text);
    }
    cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text);
}

// A feather quill: the vane as two curves around a slightly bent shaft, pointing down to the left.
void Quill(cairo_t* cr, double x, double y, double scale, Rgb light, Rgb dark)
{
    // The caller's transform, line width, cap and colour come back at the restore below.
    // Everything between works in the unit box, widths included: at a scale of 40 the shaft of
    // 0.035 is 1.4 pixels wide.
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, scale, scale);
    // Vane, in a unit box: tip of the nib at (0, 1), top of the feather at (0.78, 0).
    cairo_move_to(cr, 0.08, 0.90);
    cairo_curve_to(cr, 0.10, 0.55, 0.35, 0.18, 0.80, 0.0);
    cairo_curve_to(cr, 0.72, 0.30, 0.52, 0.62, 0.16, 0.86);
    cairo_close_path(cr);
    cairo_pattern_t* vane = cairo_pattern_create_linear(0.1, 0.9, 0.8, 0.0);
    Stop(vane, 0, dark);
    Stop(vane, 0.55, light);
    Stop(vane, 1, Mix(light, Hex(0xFFFFFF), 0.5));
    cairo_set_source(cr, vane);
    cairo_fill(cr);
    cairo_pattern_destroy(vane);
    // Barbs: thin cuts across the vane.
    cairo_set_line_width(cr, 0.018);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
    for (int i = 1; i <= 5; ++i) {
        // Steps along the vane from its lower end to the top; the first cut, at t = 1/6, starts
        // near (0.21, 0.74).
        double t = i / 6.0;
        double sx = 0.12 + 0.55 * t, sy = 0.86 - 0.75 * t;
        cairo_move_to(cr, sx, sy);
        cairo_line_to(cr, sx + 0.10, sy - 0.02);
        cairo_stroke(cr);
    }
    // Shaft and nib.
    cairo_set_line_width(cr, 0.035);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_source_rgb(cr, Mix(light, Hex(0xFFFFFF), 0.7).r, Mix(light, Hex(0xFFFFFF), 0.7).g,
                         Mix(light, Hex(0xFFFFFF), 0.7).b);
    cairo_move_to(cr, 0.02, 1.0);
    cairo_curve_to(cr, 0.20, 0.62, 0.45, 0.30, 0.78, 0.02);
    cairo_stroke(cr);
    cairo_restore(cr);
}

// Paints the 580 x 145 window ground in layers, each over the one before, so the order of the
// blocks matters. It contains a translated subtitle and therefore belongs to the labelled
// pictures.
bool Background(const std::string& out)
{
    Canvas c(580, 145);
    cairo_t* cr = c.cr;
    // Night-blue ground, lighter at the top.
    cairo_pattern_t* ground = cairo_pattern_create_linear(0, 0, 0, 145);
    Stop(ground, 0, Hex(0x243049));
    Stop(ground, 0.45, Hex(0x151c2c));
    Stop(ground, 1, Hex(0x0b0f18));
    cairo_set_source(cr, ground);
    cairo_paint(cr);
    // The context holds its own reference to the pattern, so ours can be dropped as soon as the
    // drawing is done.
    cairo_pattern_destroy(ground);

    // A warm glow behind the name, and faint diagonal light streaks across the top.
    cairo_pattern_t* glow = cairo_pattern_create_radial(120, 26, 4, 120, 26, 260);
    Stop(glow, 0, Hex(0xe0a040), 0.30);
    Stop(glow, 1, Hex(0xe0a040), 0.0);
    cairo_set_source(cr, glow);
    cairo_paint(cr);
    cairo_pattern_destroy(glow);
    for (int i = 0; i < 7; ++i) {
        // Seven slanted bands, each 26 wide and leaning 66 to the left on the way down to y = 82.
        // Their opacity cycles through 0.018, 0.024 and 0.030. The panel drawn later covers their
        // lowest two rows.
        double x = 250 + i * 48;
        cairo_move_to(cr, x, 0);
        cairo_line_to(cr, x + 26, 0);
        cairo_line_to(cr, x - 40, 82);
        cairo_line_to(cr, x - 66, 82);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.018 + 0.006 * (i % 3));
        cairo_fill(cr);
    }
    // A scatter of small stars.
    unsigned seed = 20261218;
    // The fixed seed gives the same stars on each run, so the picture is reproducible. The
    // unsigned arithmetic wraps by design of the generator, and the shifts skip its lowest bits,
    // which repeat after short periods. Stars land at x 200 to 569 and y 4 to 45, with an opacity
    // from 0.15 to 0.64.
    for (int i = 0; i < 40; ++i) {
        seed = seed * 1103515245u + 12345u;
        double x = 200 + (seed >> 8) % 370;
        seed = seed * 1103515245u + 12345u;
        double y = 4 + (seed >> 8) % 42;
        seed = seed * 1103515245u + 12345u;
        double a = 0.15 + ((seed >> 8) % 50) / 100.0;
        cairo_arc(cr, x, y, 0.6 + ((seed >> 4) % 3) * 0.25, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 0.85, 0.9, 1.0, a);
        cairo_fill(cr);
    }

    // The product's name with its quill.
    Quill(cr, 14, 6, 40, Hex(0xf2c46a), Hex(0x9a5a16));
    cairo_set_font_face(cr, g_fonts.title);
    cairo_set_font_size(cr, 27);
    const char* name = "QUILLMARK";
    cairo_move_to(cr, 60, 37);
    // Taken as an outline and not shown as text, so that the same path can be filled with the gold
    // gradient and then edged with a dark stroke.
    cairo_text_path(cr, name);
    cairo_pattern_t* gold = cairo_pattern_create_linear(0, 14, 0, 38);
    Stop(gold, 0, Hex(0xfff1c4));
    Stop(gold, 0.5, Hex(0xf0c060));
    Stop(gold, 1, Hex(0xb07420));
    cairo_set_source(cr, gold);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(gold);
    cairo_set_line_width(cr, 0.8);
    cairo_set_source_rgba(cr, 0.25, 0.12, 0.0, 0.8);
    cairo_stroke(cr);
    cairo_text_extents_t extents;
    // Measured while the title font is still set. The advance tells where the name ends, and the
    // subtitle starts two pixels after it.
    cairo_text_extents(cr, name, &extents);
    cairo_set_font_face(cr, g_fonts.label);
    cairo_set_font_size(cr, 11);
    cairo_set_source_rgba(cr, 0.80, 0.85, 0.95, 0.85);
    cairo_move_to(cr, 62 + extents.x_advance, 37);
    cairo_show_text(cr, Tr("게임 다운로더"));

    // The groove the progress bar runs in (18, 56, 544 × 10).
    RoundedRect(cr, 16.5, 54.5, 547, 13, 3);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.55);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.10);
    cairo_stroke(cr);
    cairo_rectangle(cr, 18, 56, 544, 10);
    cairo_pattern_t* groove = cairo_pattern_create_linear(0, 56, 0, 66);
    Stop(groove, 0, Hex(0x05070c));
    Stop(groove, 1, Hex(0x1a2130));
    cairo_set_source(cr, groove);
    cairo_fill(cr);
    cairo_pattern_destroy(groove);

    // The lower panel the texts and buttons sit on.
    cairo_rectangle(cr, 0, 80, 580, 65);
    cairo_pattern_t* panel = cairo_pattern_create_linear(0, 80, 0, 145);
    Stop(panel, 0, Hex(0x1c2436), 0.92);
    Stop(panel, 1, Hex(0x0d111b), 0.96);
    cairo_set_source(cr, panel);
    cairo_fill(cr);
    cairo_pattern_destroy(panel);
    // Lines one pixel wide are centred on half coordinates so that they fill one row exactly; at y
    // = 80 the line would smear over two. The width of 1 set for the groove's rim still applies to
    // the strokes from here on.
    cairo_move_to(cr, 0, 80.5);
    cairo_line_to(cr, 580, 80.5);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    cairo_stroke(cr);
    // Fades out towards both ends, as the outer stops have an opacity of zero.
    cairo_pattern_t* line = cairo_pattern_create_linear(0, 0, 580, 0);
    Stop(line, 0, Hex(0xf0c060), 0.0);
    Stop(line, 0.3, Hex(0xf0c060), 0.55);
    Stop(line, 0.7, Hex(0xf0c060), 0.55);
    Stop(line, 1, Hex(0xf0c060), 0.0);
    cairo_move_to(cr, 0, 81.5);
    cairo_line_to(cr, 580, 81.5);
    cairo_set_source(cr, line);
    cairo_stroke(cr);
    cairo_pattern_destroy(line);

    // Window frame: a dark outer line and a light inner one.
    cairo_rectangle(cr, 0.5, 0.5, 579, 144);
    cairo_set_source_rgb(cr, 0.02, 0.03, 0.05);
    cairo_stroke(cr);
    cairo_rectangle(cr, 1.5, 1.5, 577, 142);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.08);
    cairo_stroke(cr);
    return c.Save(out);
}

// The colours of a button at rest: the two ends of its vertical gradient and the rim around it.
// GlossyButton derives the other states from them.
struct ButtonLook {
    Rgb top, bottom, border;
};

// The states a button can be drawn in. kGlow adds a warm tint and a lit rim, and is used only
// where ButtonSet gets a number for it.
enum class Face { kNormal, kHover, kPressed, kGlow };

// A glossy rounded button of the given size with its label.
void GlossyButton(Canvas& c, const ButtonLook& look, const char* label, double labelSize, double radius, Face face)
{
    cairo_t* cr = c.cr;
    double w = c.width, h = c.height;
    Rgb top = look.top, bottom = look.bottom;
    if (face == Face::kHover) {
        top = Mix(top, Hex(0xFFFFFF), 0.18);
        bottom = Mix(bottom, Hex(0xFFFFFF), 0.12);
    } else if (face == Face::kPressed) {
        // The gradient is turned over, dark above and light below, so the button looks sunken. For
        // a top red of 245 and a bottom red of 180, the pressed top gets 135 and the bottom about
        // 220.
        top = Mix(look.bottom, Hex(0x000000), 0.25);
        bottom = Mix(look.top, Hex(0x000000), 0.10);
    } else if (face == Face::kGlow) {
        top = Mix(top, Hex(0xFFC878), 0.40);
        bottom = Mix(bottom, Hex(0xFF8030), 0.35);
    }
    // Outer border.
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
    cairo_set_source_rgb(cr, look.border.r, look.border.g, look.border.b);
    cairo_fill(cr);
    // Body.
    RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, radius - 1);
    cairo_pattern_t* body = cairo_pattern_create_linear(0, 1, 0, h - 1);
    Stop(body, 0, top);
    Stop(body, 1, bottom);
    cairo_set_source(cr, body);
    cairo_fill(cr);
    cairo_pattern_destroy(body);
    if (face == Face::kGlow) {
        cairo_pattern_t* glow = cairo_pattern_create_radial(w / 2, h / 2, 2, w / 2, h / 2, w / 2);
        Stop(glow, 0, Hex(0xFFF0C0), 0.35);
        Stop(glow, 1, Hex(0xFFE090), 0.0);
        RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, radius - 1);
        cairo_set_source(cr, glow);
        cairo_fill(cr);
        cairo_pattern_destroy(glow);
        // A golden light along the rim, fading inwards.
        for (int i = 0; i < 4; ++i) {
            // The opacity falls from 0.75 through 0.57 and 0.39 to 0.21. The lower bound keeps the
            // radius positive; for a button radius of 4 the fourth ring would otherwise reach 0.
            RoundedRect(cr, 1.5 + i, 1.5 + i, w - 3 - 2 * i, h - 3 - 2 * i, std::max(1.0, radius - 1 - i));
            cairo_set_line_width(cr, 1);
            cairo_set_source_rgba(cr, 1.0, 0.86, 0.45, 0.75 - 0.18 * i);
            cairo_stroke(cr);
        }
    }
    // Gloss on the upper half (none when pressed: the button is pushed in).
    if (face != Face::kPressed) {
        // Reaches just past the middle: on a button 36 high it runs from 2.5 to 18.5.
        RoundedRect(cr, 2.5, 2.5, w - 5, h / 2 - 2, std::max(1.0, radius - 2));
        cairo_pattern_t* gloss = cairo_pattern_create_linear(0, 2, 0, h / 2);
        Stop(gloss, 0, Hex(0xFFFFFF), face == Face::kHover ? 0.55 : 0.45);
        Stop(gloss, 1, Hex(0xFFFFFF), 0.08);
        cairo_set_source(cr, gloss);
        cairo_fill(cr);
        cairo_pattern_destroy(gloss);
    } else {
        RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, radius - 1);
        cairo_pattern_t* shade = cairo_pattern_create_linear(0, 1, 0, 7);
        Stop(shade, 0, Hex(0x000000), 0.35);
        Stop(shade, 1, Hex(0x000000), 0.0);
        cairo_set_source(cr, shade);
        cairo_fill(cr);
        cairo_pattern_destroy(shade);
    }
    // Inner light line.
    RoundedRect(cr, 1.5, 1.5, w - 3, h - 3, radius - 1);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 1, 1, 1, face == Face::kPressed ? 0.08 : 0.28);
    cairo_stroke(cr);
    // A null label gives a button without text.
    if (label) {
        // A longer label (English) is set smaller until it fits inside the rim.
        cairo_set_font_face(cr, g_fonts.label);
        for (;;) {
            cairo_set_font_size(cr, labelSize);
            cairo_text_extents_t extents;
            cairo_text_extents(cr, label, &extents);
            // The room is the width less one radius on each side: 112 pixels for a button 124 wide
            // with radius 6. The size drops in steps of 0.5 and the shrinking ends at about 6,
            // where a very long label may still be wider. labelSize is a copy, so other buttons
            // are not affected.
            if (extents.width <= w - 2 * radius || labelSize <= 6)
                break;
            labelSize -= 0.5;
        }
        // The label moves one pixel right and down along with the pressed button.
        double offset = face == Face::kPressed ? 1 : 0;
        CenteredText(cr, g_fonts.label, labelSize, label, w / 2 + offset, h / 2 + offset,
                     face == Face::kPressed ? Hex(0xE8E8E8) : Hex(0xFFFFFF), face == Face::kGlow ? 0.85 : 0.55);
    }
}

// Draws one button in its states and saves each under its number. The numbers come in the order
// normal, pressed, hover, glow, which callers have to keep, as nothing checks it. Stops at the
// first file that cannot be saved.
bool ButtonSet(const std::string& folder, const ButtonLook& look, const char* label, int normal, int pressed, int hover,
               int glow = 0)
{
    struct Item {
        int id;
        Face face;
    } items[] = {{normal, Face::kNormal}, {pressed, Face::kPressed}, {hover, Face::kHover}, {glow, Face::kGlow}};
    for (const Item& item : items) {
        // Zero means that the button has no picture for this state; glow defaults to it.
        if (item.id == 0)
            continue;
        Canvas c(124, 36);
        GlossyButton(c, look, label, 15, 6, item.face);
        if (!c.Save(folder + "/" + std::to_string(item.id) + ".png"))
            return false;
    }
    return true;
}

// Draws the full bar at the size of the groove in Background, 544 x 10, from dark green on the
// left to light green on the right.
bool ProgressFill(const std::string& out)
{
    Canvas c(544, 10);
    cairo_t* cr = c.cr;
    cairo_pattern_t* across = cairo_pattern_create_linear(0, 0, 544, 0);
    Stop(across, 0, Hex(0x1f9a5a));
    Stop(across, 0.6, Hex(0x45d07a));
    Stop(across, 1, Hex(0x9cf5a4));
    cairo_set_source(cr, across);
    cairo_paint(cr);
    cairo_pattern_destroy(across);
    cairo_pattern_t* gloss = cairo_pattern_create_linear(0, 0, 0, 10);
    Stop(gloss, 0, Hex(0xFFFFFF), 0.55);
    // The gloss turns from white to black between 0.45 and 0.55, so the upper half looks lit and
    // the lower half shaded.
    Stop(gloss, 0.45, Hex(0xFFFFFF), 0.10);
    Stop(gloss, 0.55, Hex(0x000000), 0.05);
    Stop(gloss, 1, Hex(0x000000), 0.30);
    cairo_set_source(cr, gloss);
    cairo_paint(cr);
    cairo_pattern_destroy(gloss);
    // Fine diagonal stripes.
    for (int x = -10; x < 544; x += 8) {
        // The stripes lean right by ten pixels, so the first starts at -10 and meets the top edge
        // at 0, leaving no bare corner. All of them join one path and are filled together after
        // the loop.
        cairo_move_to(cr, x, 10);
        cairo_line_to(cr, x + 4, 10);
        cairo_line_to(cr, x + 14, 0);
        cairo_line_to(cr, x + 10, 0);
        cairo_close_path(cr);
    }
    cairo_set_source_rgba(cr, 1, 1, 1, 0.07);
    cairo_fill(cr);
    return c.Save(out);
}

bool CompletionBadge(const std::string& out)
{
    Canvas c(32, 32);
    cairo_t* cr = c.cr;
    cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.05, 0.25, 0.12);
    cairo_fill(cr);
    // One pixel smaller than the dark disc below it, which stays visible as a rim.
    cairo_arc(cr, 16, 16, 14, 0, 2 * M_PI);
    cairo_pattern_t* body = cairo_pattern_create_linear(0, 2, 0, 30);
    Stop(body, 0, Hex(0x7ee88e));
    Stop(body, 1, Hex(0x178a45));
    cairo_set_source(cr, body);
    cairo_fill(cr);
    cairo_pattern_destroy(body);
    cairo_save(cr);
    // Squashes the circle into a highlight centred at (16, 8.4), with radii 11 and 6.6. Points are
    // transformed as they enter the path, so the restore before the fill keeps the ellipse and
    // leaves the tick below unscaled.
    cairo_scale(cr, 1, 0.6);
    cairo_arc(cr, 16, 14, 11, 0, 2 * M_PI);
    cairo_restore(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.30);
    cairo_fill(cr);
    cairo_move_to(cr, 9, 16.5);
    cairo_line_to(cr, 14, 21.5);
    cairo_line_to(cr, 23.5, 11);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 4);
    cairo_set_source_rgba(cr, 0, 0.2, 0.05, 0.5);
    // Keeps the path, so the narrower white stroke follows the same tick and leaves a dark edge of
    // 0.7 on both sides.
    cairo_stroke_preserve(cr);
    cairo_set_line_width(cr, 2.6);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_stroke(cr);
    return c.Save(out);
}

// Draws the small cross button in three colourings, one file each. It has no text, so one set
// serves both languages.
bool CloseButtons(const std::string& folder)
{
    struct Item {
        int id;
        Rgb fill;
        Rgb cross;
    } items[] = {
        {153, Hex(0x3a4254), Hex(0xc8d0e0)}, {155, Hex(0x8a1c1c), Hex(0xffd8d8)}, {154, Hex(0xd03a3a), Hex(0xFFFFFF)}};
    for (const Item& item : items) {
        Canvas c(15, 15);
        cairo_t* cr = c.cr;
        RoundedRect(cr, 0.5, 0.5, 14, 14, 3);
        cairo_pattern_t* body = cairo_pattern_create_linear(0, 0, 0, 15);
        // Only the top is lightened, by a fifth towards white; the bottom keeps the plain fill
        // colour.
        Stop(body, 0, Mix(item.fill, Hex(0xFFFFFF), 0.2));
        Stop(body, 1, item.fill);
        cairo_set_source(cr, body);
        cairo_fill_preserve(cr);
        cairo_pattern_destroy(body);
        cairo_set_line_width(cr, 1);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.6);
        cairo_stroke(cr);
        cairo_set_line_width(cr, 1.6);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
        cairo_set_source_rgb(cr, item.cross.r, item.cross.g, item.cross.b);
        cairo_move_to(cr, 4.5, 4.5);
        cairo_line_to(cr, 10.5, 10.5);
        // Moving without drawing starts a second line, so one stroke paints both arms and they do
        // not darken where they cross.
        cairo_move_to(cr, 10.5, 4.5);
        cairo_line_to(cr, 4.5, 10.5);
        cairo_stroke(cr);
        if (!c.Save(folder + "/" + std::to_string(item.id) + ".png"))
            return false;
    }
    return true;
}

// A smaller relative of ButtonSet with its own size and a single grey-blue look. With a width of
// 44 and a radius of 4 the label has 36 pixels, and GlossyButton shrinks it from size 10 if it
// needs more.
bool ChangeButtons(const std::string& folder)
{
    ButtonLook look{Hex(0x56627c), Hex(0x2c3446), Hex(0x0c0f16)};
    struct Item {
        int id;
        // The numbers are not in the order of the states: 161 is the pressed picture and 160 the
        // hover one.
        Face face;
    } items[] = {{159, Face::kNormal}, {161, Face::kPressed}, {160, Face::kHover}};
    for (const Item& item : items) {
        Canvas c(44, 14);
        GlossyButton(c, look, Tr("변경"), 10, 4, item.face);
        if (!c.Save(folder + "/" + std::to_string(item.id) + ".png"))
            return false;
    }
    return true;
}

bool Icon(const std::string& folder, int size)
{
    Canvas c(size, size);
    cairo_t* cr = c.cr;
    // The rest is laid out on a 128-unit square, and line widths scale too: the border of 3 is 12
    // pixels at size 512 but only 0.375 at size 16.
    cairo_scale(cr, size / 128.0, size / 128.0);
    RoundedRect(cr, 4, 4, 120, 120, 24);
    cairo_pattern_t* ground = cairo_pattern_create_linear(0, 4, 0, 124);
    Stop(ground, 0, Hex(0x2d3b5a));
    Stop(ground, 1, Hex(0x0c111c));
    cairo_set_source(cr, ground);
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(ground);
    cairo_set_line_width(cr, 3);
    cairo_set_source_rgb(cr, 0.90, 0.70, 0.32);
    cairo_stroke(cr);
    cairo_pattern_t* glow = cairo_pattern_create_radial(64, 60, 6, 64, 60, 64);
    Stop(glow, 0, Hex(0xf0b050), 0.45);
    Stop(glow, 1, Hex(0xf0b050), 0.0);
    // The same outline as the tile, so the glow does not spill into the transparent corners.
    RoundedRect(cr, 4, 4, 120, 120, 24);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
    Quill(cr, 28, 18, 84, Hex(0xf6cc78), Hex(0xa0601c));
    // The download arrow in the lower right corner.
    cairo_move_to(cr, 92, 78);
    cairo_line_to(cr, 92, 96);
    cairo_move_to(cr, 82, 88);
    cairo_line_to(cr, 92, 98);
    cairo_line_to(cr, 102, 88);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_width(cr, 8);
    cairo_set_source_rgb(cr, 0.05, 0.08, 0.12);
    // The wide dark stroke is laid under the green one and leaves an edge of 1.5 units, which sets
    // the arrow off from the quill and the ground.
    cairo_stroke_preserve(cr);
    cairo_set_line_width(cr, 5);
    cairo_set_source_rgb(cr, 0.56, 1.0, 0.60);
    cairo_stroke(cr);
    return c.Save(folder + "/icon-" + std::to_string(size) + ".png");
}

// The pictures that carry a label, in the current language.
bool LabelledPictures(const std::string& folder)
{
    // The chain stops at the first picture that fails. Labels are looked up as each call is
    // reached, so the language must not change while it runs. Only the last button set has a glow
    // picture, number 138.
    return Background(folder + "/133.png") &&
           ButtonSet(folder, {Hex(0xf5a53a), Hex(0xb45a0c), Hex(0x3a1c02)}, Tr("다운로드 시작"), 145, 146, 152) &&
           ButtonSet(folder, {Hex(0x5d8fd8), Hex(0x264c8c), Hex(0x0a1730)}, Tr("일시정지"), 141, 142, 150) &&
           ButtonSet(folder, {Hex(0x4cc46c), Hex(0x1b7a3a), Hex(0x062a12)}, Tr("이어받기"), 143, 144, 151) &&
           ButtonSet(folder, {Hex(0xf06a3a), Hex(0xa8260e), Hex(0x3a0a02)}, Tr("게임설치"), 139, 140, 149, 138) &&
           ChangeButtons(folder);
}

} // namespace

// Returns the process exit code: 0 when all pictures were written, 1 otherwise. The output folder
// must already exist, since only its en subfolder is created here. Without localeDir the English
// set is left out.
int DrawPictures(const std::string& folder, const char* labelFont, const char* titleFont, const char* localeDir)
{
    if (!g_fonts.Open(labelFont, titleFont)) {
        std::fprintf(stderr, "quillmark-skin: cannot open the fonts %s, %s\n", labelFont, titleFont);
        return 1;
    }
    bool ok = LabelledPictures(folder) && CompletionBadge(folder + "/148.png") && ProgressFill(folder + "/136.png") &&
              CloseButtons(folder);
    // Once something has failed, `ok` keeps the remaining sizes from being drawn.
    for (int size : {16, 22, 24, 32, 36, 48, 64, 72, 96, 128, 192, 256, 512})
        ok = ok && Icon(folder, size);
    if (ok && localeDir) {
        // The English set beside the Korean one, its labels from the catalogue.
        std::string english = folder + "/en";
        // A folder left by an earlier run is fine; its pictures are overwritten.
        if (::mkdir(english.c_str(), 0755) != 0 && errno != EEXIST) {
            std::fprintf(stderr, "quillmark-skin: cannot create %s: %s\n", english.c_str(), std::strerror(errno));
            return 1;
        }
        // gettext looks at LANGUAGE only when the message locale is not plain C, so the locale and
        // the variable are set together. The codeset is fixed because cairo takes its text as
        // UTF-8. These calls do not prove that a catalogue exists; a missing one shows up later,
        // when Tr finds no translation.
        if (!bindtextdomain("quillmark", localeDir) || !bind_textdomain_codeset("quillmark", "UTF-8") ||
            !std::setlocale(LC_MESSAGES, "C.UTF-8") || ::setenv("LANGUAGE", "en", 1) != 0) {
            std::fprintf(stderr, "quillmark-skin: cannot use the catalogue in %s\n", localeDir);
            return 1;
        }
        g_english = true;
        // The flag must be read after the drawing, which raises it. An untranslated label makes
        // the run fail although the pictures have been written.
        ok = LabelledPictures(english) && !g_untranslated;
        g_english = false;
    }
    return ok ? 0 : 1;
}
