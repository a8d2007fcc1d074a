#pragma once
// The skinned controls of the launcher window. The window has no child widgets: it owns these objects,
// draws them in its own order into one off-screen picture every 41 ms, and hit-tests the buttons itself.
// Pictures are owned by their control; fonts and brushes belong to the window.

#include "app/CLauncherFonts.h"
#include "app/SkinResources.h"

#include <cairo.h>

#include <cstdint>
#include <string>

// The animations' clock: milliseconds of a monotonic clock. Tests freeze it.
int64_t UiClockMillis();
void SetUiClockForTesting(int64_t (*source)());

class CUIControl {
public:
    virtual void Draw(cairo_t* cr) = 0;
    virtual ~CUIControl();

    // Left and top inclusive, right and bottom exclusive.
    bool Contains(double x, double y) const { return x >= left && y >= top && x < left + width && y < top + height; }
    void Place(float x, float y, float w, float h)
    {
        left = x;
        top = y;
        width = w;
        height = h;
    }

    int visible = 1;
    float left = 0, top = 0, width = 0, height = 0;

protected:
    CUIControl() = default;
    // Draws a whole picture scaled into the control's rectangle.
    void DrawScaled(cairo_t* cr, cairo_surface_t* image, double opacity = 1.0) const;
};

class CUIImage final : public CUIControl {
public:
    explicit CUIImage(int bitmapId);
    void Draw(cairo_t* cr) override;

    qm::skin::Surface image;
};

class CUIButton : public CUIControl {
public:
    int pressed = 0;
    int hover = 0;

protected:
    CUIButton() = default;
};

class CUIImageButton final : public CUIButton {
public:
    void Draw(cairo_t* cr) override;

    qm::skin::Surface normalImage, pressedImage, hoverImage;
};

// A button whose picture pulses twice a second: the glow picture fades in over the normal one, stays,
// and fades out.
class CUIFlickerImageButton final : public CUIButton {
public:
    void Draw(cairo_t* cr) override;
    // The glow's opacity at a point of the pulse (t in 0..499), and whether the normal picture is drawn.
    static double GlowOpacity(int t);
    static bool DrawsNormal(int t);

    qm::skin::Surface normalImage, pressedImage, hoverImage, glowImage;
};

// A bar filled with a picture up to its value, with a highlight that runs along the filled part.
class CUIProgressbar final : public CUIControl {
public:
    CUIProgressbar();
    void Draw(cairo_t* cr) override;

    qm::skin::Surface fillImage;
    float value = 0, minimum = 0, maximum = 100;
    int highlightOn = 1;
    float highlightLeft = 0, highlightTop = 0, highlightWidth = 0, highlightHeight = 0;
    int64_t counterFrequency = 1000; // the clock counts milliseconds
    int64_t lastCounter = 0;
};

// One line of text, left and top aligned, cut with an ellipsis when it does not fit.
class CUIStatic final : public CUIControl {
public:
    CUIStatic(const CUIFont* textFont, const CUIBrush* textBrush);
    void Draw(cairo_t* cr) override;

    const CUIFont* font;
    const CUIBrush* brush;
    std::string text;
};

// "<done>MB | <total>MB", right-aligned: the total in the total brush, the rest in the done brush.
class CUIStaticFileSize final : public CUIControl {
public:
    CUIStaticFileSize(const CUIFont* textFont, const CUIBrush* total, const CUIBrush* done);
    void Draw(cairo_t* cr) override;

    const CUIFont* font;
    const CUIBrush* totalBrush;
    const CUIBrush* doneBrush;
    int64_t totalBytes = 0;
    int64_t doneBytes = 0;
};

// The advance width of a text in a font (no layout limits).
double MeasureText(cairo_t* cr, const CUIFont& font, const std::string& text);
