/*
 * Paints the launcher's pictures, pulsing button, progress bar and text lines onto a cairo
 * context. Each Draw first checks visibility and the pictures, font or brushes it can't do
 * without, and paints nothing if one is missing. Images and buttons share DrawScaled, while the
 * text controls clip first, then measure and show with the same font. Both animations read
 * UiClockMillis: the pulse is worked out from the current time alone, but the bar's highlight
 * moves by the time since its last drawing and keeps its position in the control.
 */
#include "app/CUIControl.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr double kHighlightSpeed = 600; // pixels a second across a full bar
// The smaller of the two limits applies: a 300 pixel fill allows a 210 pixel highlight, and from
// about 366 pixels the fixed 256 takes over.
constexpr double kHighlightMaxShare = 0.7; // of the filled width
constexpr double kHighlightMaxWidth = 256;
constexpr int kPulseMs = 500;

int64_t SteadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t (*g_clock)() = &SteadyMillis;

void SelectFont(cairo_t* cr, const CUIFont& font)
{
    cairo_set_font_face(cr, font.face);
    cairo_set_font_size(cr, font.size);
}

// Draws text with its top at y (the line's ascent below it).
void ShowTextAt(cairo_t* cr, const CUIFont& font, const std::string& text, double x, double y)
{
    SelectFont(cr, font);
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);
    cairo_move_to(cr, x, y + extents.ascent);
    cairo_show_text(cr, text.c_str());
}

// A text control's clip: its rectangle, grown downward where the font's line (ascent and descent) is
// taller, so no descender or low stroke is cut off at the bottom.
void ClipText(cairo_t* cr, const CUIFont& font, double left, double top, double width, double height)
{
    // The caller must have saved the context, because cairo can only shrink a clip until a
    // restore. With an ascent of 12.2 and a descent of 3.5, a control 14 high is clipped at 16.
    SelectFont(cr, font);
    cairo_font_extents_t extents;
    cairo_font_extents(cr, &extents);
    cairo_rectangle(cr, left, top, width, std::max(height, std::ceil(extents.ascent + extents.descent)));
    cairo_clip(cr);
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) to a lead byte, so a cut never splits a
// character: from the end of a three-byte Korean syllable at 6 it returns 3. At 0 it stays 0.
size_t PreviousCharacter(const std::string& text, size_t end)
{
    size_t i = end;
    while (i > 0) {
        --i;
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            break;
    }
    return i;
}

} // namespace

int64_t UiClockMillis()
{
    return g_clock();
}

void SetUiClockForTesting(int64_t (*source)())
{
    g_clock = source ? source : &SteadyMillis;
}

double MeasureText(cairo_t* cr, const CUIFont& font, const std::string& text)
{
    // The save and restore keep the measured font from replacing the one the caller has selected.
    cairo_save(cr);
    SelectFont(cr, font);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_restore(cr);
    // The advance counts leading and trailing spaces, which the ink width would miss; the file
    // size separator relies on it.
    return extents.x_advance;
}

CUIControl::~CUIControl() = default;

void CUIControl::DrawScaled(cairo_t* cr, cairo_surface_t* image, double opacity) const
{
    int w = cairo_image_surface_get_width(image);
    int h = cairo_image_surface_get_height(image);
    // A zero size would divide by zero or give cairo a scale it can't invert, which puts the whole
    // context into an error state.
    if (w <= 0 || h <= 0 || width <= 0 || height <= 0)
        return;
    cairo_save(cr);
    // The clip is set in window coordinates, before the translate and scale. It also bounds the
    // paint, which would otherwise spread over the window because of the padded edges.
    cairo_rectangle(cr, left, top, width, height);
    cairo_clip(cr);
    cairo_translate(cr, left, top);
    cairo_scale(cr, width / float(w), height / float(h));
    cairo_set_source_surface(cr, image, 0, 0);
    // Padding repeats the edge pixels, so a stretched picture doesn't fade to transparent along
    // its border.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    if (opacity >= 1.0)
        cairo_paint(cr);
    else
        cairo_paint_with_alpha(cr, opacity);
    cairo_restore(cr);
}

CUIImage::CUIImage(int bitmapId) : image(qm::skin::LoadBitmapResource(bitmapId)) {}

void CUIImage::Draw(cairo_t* cr)
{
    if (visible && image)
        DrawScaled(cr, image.get());
}

void CUIImageButton::Draw(cairo_t* cr)
{
    if (!visible || !normalImage)
        return;
    cairo_surface_t* picture = normalImage.get();
    // Pressed wins over hover, and a missing pressed or hover picture falls back to the normal
    // one.
    if (pressed)
        picture = pressedImage ? pressedImage.get() : normalImage.get();
    else if (hover && hoverImage)
        picture = hoverImage.get();
    DrawScaled(cr, picture);
}

double CUIFlickerImageButton::GlowOpacity(int t)
{
    if (t < 50)
        return 0;
    if (t < 250)
        return (t - 50) / 200.0;
    if (t < 300)
        return 1;
    // Falls from 1 at 300 to nearly 0 at 499; at 400 it is 0.5, as it is at 150 on the way up.
    return (500 - t) / 200.0;
}

bool CUIFlickerImageButton::DrawsNormal(int t)
{
    // From 250 to 299 the glow is at full strength and stands alone.
    return t < 250 || t >= 300;
}

void CUIFlickerImageButton::Draw(cairo_t* cr)
{
    if (!visible || !normalImage)
        return;
    if (pressed) {
        if (pressedImage)
            DrawScaled(cr, pressedImage.get());
        return;
    }
    // The second modulo keeps the point within 0..499 for a negative clock too: -1 gives 499.
    int t = int(((UiClockMillis() % kPulseMs) + kPulseMs) % kPulseMs);
    if (DrawsNormal(t))
        DrawScaled(cr, normalImage.get());
    double opacity = GlowOpacity(t);
    if (glowImage && opacity > 0)
        DrawScaled(cr, glowImage.get(), opacity);
}

// Starting from the current clock keeps the first highlight step from being measured from the
// clock's zero.
CUIProgressbar::CUIProgressbar()
    : fillImage(qm::skin::LoadBitmapResource(qm::skin::kProgressFill)), lastCounter(UiClockMillis())
{
}

void CUIProgressbar::Draw(cairo_t* cr)
{
    // Written as a negated comparison so that a NaN range is refused along with an empty or
    // reversed one; the clamp and the division below need minimum below maximum.
    if (!visible || !fillImage || !(maximum - minimum > 0))
        return;
    float clamped = std::clamp(value, minimum, maximum);
    double fillWidth = (clamped - minimum) / (maximum - minimum) * width;
    double fillHeight = height;
    int pixelsWide = int(fillWidth);
    int pixelsHigh = int(fillHeight);
    // A fill narrower than one pixel is skipped: 0.2 percent of a 300 pixel bar is 0.6, which
    // truncates to 0.
    if (pixelsWide <= 0 || pixelsHigh <= 0)
        return;
    // The off-screen surface is only as large as the filled part, so its edge cuts off a highlight
    // running past the end.
    cairo_surface_t* bar = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelsWide, pixelsHigh);
    cairo_t* off = cairo_create(bar);
    int w = cairo_image_surface_get_width(fillImage.get());
    int h = cairo_image_surface_get_height(fillImage.get());
    cairo_save(off);
    // The whole picture is squeezed into the filled part rather than uncovered bit by bit.
    cairo_scale(off, fillWidth / w, fillHeight / h);
    cairo_set_source_surface(off, fillImage.get(), 0, 0);
    cairo_pattern_set_extend(cairo_get_source(off), CAIRO_EXTEND_PAD);
    cairo_paint(off);
    cairo_restore(off);

    if (highlightOn) {
        highlightHeight = float(fillHeight);
        int64_t now = UiClockMillis();
        double elapsed = double(now - lastCounter) / double(counterFrequency);
        lastCounter = now;
        // Speed follows the filled share, so the highlight's left edge crosses in the same time at
        // any value. Half full, 41 ms gives 0.5 * 0.041 * 600 = 12.3 pixels.
        double step = fillWidth / width * elapsed * kHighlightSpeed;
        double maxWidth = std::min(kHighlightMaxShare * fillWidth, kHighlightMaxWidth);
        // Zero means the highlight is still growing at the bar's left end; any other value means
        // it is travelling at the width it reached.
        if (highlightLeft != 0) {
            highlightLeft = float(highlightLeft + step);
            if (fillWidth <= highlightLeft) {
                highlightLeft = 0;
                highlightWidth = 0;
            }
        } else {
            double grown = highlightWidth + step;
            if (grown >= maxWidth) {
                highlightWidth = float(maxWidth);
                // What exceeds the full width becomes the first travel, so the motion doesn't
                // stall: width 205 plus 12.3 with a limit of 210 leaves the left edge at 7.3.
                highlightLeft = float(grown - maxWidth);
            } else {
                highlightWidth = float(grown);
            }
        }
        if (highlightWidth > 0) {
            cairo_pattern_t* gradient =
                cairo_pattern_create_linear(highlightLeft, 0, double(highlightLeft) + highlightWidth, 0);
            // The blend is interpolated in linear light (gamma-corrected), so the middle stays bright.
            cairo_pattern_add_color_stop_rgba(gradient, 0, 1, 1, 1, 0);
            // About 0.365, where a straight ramp up to the middle would give 0.25.
            cairo_pattern_add_color_stop_rgba(gradient, 0.25, 1, 1, 1, 0.5 * std::pow(0.5, 1 / 2.2));
            cairo_pattern_add_color_stop_rgba(gradient, 0.5, 1, 1, 1, 128 / 255.0);
            cairo_pattern_add_color_stop_rgba(gradient, 0.75, 1, 1, 1, 0.5 * std::pow(0.5, 1 / 2.2));
            cairo_pattern_add_color_stop_rgba(gradient, 1, 1, 1, 1, 0);
            cairo_rectangle(off, highlightLeft, highlightTop, highlightWidth, highlightHeight);
            cairo_set_source(off, gradient);
            cairo_fill(off);
            cairo_pattern_destroy(gradient);
        }
    }
    cairo_destroy(off);
    cairo_set_source_surface(cr, bar, left, top);
    cairo_paint(cr);
    // The context's source holds its own reference to the surface, so only ours is dropped here.
    cairo_surface_destroy(bar);
}

CUIStatic::CUIStatic(const CUIFont* textFont, const CUIBrush* textBrush) : font(textFont), brush(textBrush) {}

void CUIStatic::Draw(cairo_t* cr)
{
    if (!visible || !font || !brush || text.empty())
        return;
    cairo_save(cr);
    ClipText(cr, *font, left, top, width, height);
    std::string shown = text;
    if (MeasureText(cr, *font, shown) > width) {
        // Trimmed at a character with an ellipsis, as much as fits.
        const std::string ellipsis = "\xE2\x80\xA6";
        size_t end = shown.size();
        // Each try measures the shortened text together with the ellipsis. If nothing fits, end
        // reaches 0 and the ellipsis alone is drawn, cut by the clip.
        while (end > 0 && MeasureText(cr, *font, shown.substr(0, end) + ellipsis) > width)
            end = PreviousCharacter(shown, end);
        shown = shown.substr(0, end) + ellipsis;
    }
    brush->Apply(cr);
    ShowTextAt(cr, *font, shown, left, top);
    cairo_restore(cr);
}

CUIStaticFileSize::CUIStaticFileSize(const CUIFont* textFont, const CUIBrush* total, const CUIBrush* done)
    : font(textFont), totalBrush(total), doneBrush(done)
{
}

void CUIStaticFileSize::Draw(cairo_t* cr)
{
    if (!visible || !font || !totalBrush || !doneBrush)
        return;
    // Whole mebibytes, rounded down: 1572864 bytes show as 1MB.
    std::string total = std::to_string(totalBytes / 1048576) + "MB";
    std::string done = std::to_string(doneBytes / 1048576) + "MB";
    const std::string separator = " | ";
    double totalWidth = MeasureText(cr, *font, total);
    double separatorWidth = MeasureText(cr, *font, separator);
    double doneWidth = MeasureText(cr, *font, done);
    // The running right edge, moved left after each piece. With the edge at 300 and widths of 40,
    // 15 and 30, the total starts at 260, the separator at 245 and the done size at 215.
    double right = left + width;
    cairo_save(cr);
    ClipText(cr, *font, left, top, width, height);
    totalBrush->Apply(cr);
    ShowTextAt(cr, *font, total, right - totalWidth, top);
    right -= totalWidth;
    doneBrush->Apply(cr);
    ShowTextAt(cr, *font, separator, right - separatorWidth, top);
    right -= separatorWidth;
    ShowTextAt(cr, *font, done, right - doneWidth, top);
    cairo_restore(cr);
}
