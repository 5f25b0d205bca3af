// The program's own progress bar, drawn off-screen with the classic GDI pixel rules.
#include "ui/XP_ProgressBar.h"

#include <QApplication>
#include <QBrush>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ark {
namespace {

// An OleColor keeps red in its lowest byte, then green, then blue, while a QRgb keeps blue lowest.
// Colours therefore pass through ToQRgb before they reach the surface; stored directly, red and
// blue would change places.
int Red(OleColor c) {
    return c & 0xFF;
}
int Green(OleColor c) {
    return (c >> 8) & 0xFF;
}
int Blue(OleColor c) {
    return (c >> 16) & 0xFF;
}

// qRgb also sets the alpha byte to 255. Pure red, 0x0000FF as an OleColor, becomes 0xFFFF0000.
QRgb ToQRgb(OleColor c) {
    return qRgb(Red(c), Green(c), Blue(c));
}
OleColor FromQColor(const QColor& c) {
    return Rgb(c.red(), c.green(), c.blue());
}

// Rounds to the nearest whole number, halves to the even neighbour, as the classic conversions do.
int RoundEven(double v) {
    // nearbyint follows the current floating-point rounding mode; the halves-to-even result (2.5
    // to 2, 3.5 to 4) holds while that mode is the default one.
    return static_cast<int>(std::nearbyint(v));
}

// The hatch patterns of style 7, numbered as GDI numbers them.
Qt::BrushStyle HatchPattern(int style) {
    // Number 4, the default of the BrushStyle property, has no case of its own: it shares the
    // cross pattern with every number outside 0 to 5.
    switch (style) {
        case 0:
            return Qt::HorPattern;
        case 1:
            return Qt::VerPattern;
        case 2:
            return Qt::BDiagPattern;  // GDI's forward diagonal rises to the right
        case 3:
            return Qt::FDiagPattern;
        case 5:
            return Qt::DiagCrossPattern;
        default:
            return Qt::CrossPattern;
    }
}

// The colours of the 3-D edges, as the classic system colours give them.
constexpr OleColor k3dHighlight = Rgb(255, 255, 255);
// These edge colours are fixed, so DrawEdge looks the same under every palette; the colours that
// TranslateColor resolves do follow the palette.
constexpr OleColor k3dLight = Rgb(227, 227, 227);
constexpr OleColor k3dShadow = Rgb(160, 160, 160);
constexpr OleColor k3dDarkShadow = Rgb(105, 105, 105);
constexpr OleColor kWhite = Rgb(255, 255, 255);
constexpr OleColor kBlack = Rgb(0, 0, 0);
constexpr OleColor kSilver = Rgb(192, 192, 192);

}  // namespace

// ---- PropertyBag ----

void PropertyBag::WriteProperty(const std::string& name, const QVariant& value,
                                const QVariant& defaultValue) {
    // A value equal to its default is not stored, so a bag holds just the deviations. ReadProperty
    // must then be given the same default, or a property left out here comes back changed.
    auto it = std::find_if(values_.begin(), values_.end(), [&](const auto& p) { return p.first == name; });
    if (value == defaultValue) {
        // An entry from an earlier write has to go when the property returns to its default,
        // otherwise ReadProperty would still find the old value.
        if (it != values_.end())
            values_.erase(it);
        return;
    }
    if (it != values_.end())
        it->second = value;
    else
        values_.emplace_back(name, value);
}

QVariant PropertyBag::ReadProperty(const std::string& name, const QVariant& defaultValue) const {
    auto it = std::find_if(values_.begin(), values_.end(), [&](const auto& p) { return p.first == name; });
    return it == values_.end() ? defaultValue : it->second;
}

bool PropertyBag::Contains(const std::string& name) const {
    return std::any_of(values_.begin(), values_.end(), [&](const auto& p) { return p.first == name; });
}

// Names come in the order of their first write. Overwriting keeps an entry's place; one removed by
// a default value and written again goes to the end.
std::vector<std::string> PropertyBag::Names() const {
    std::vector<std::string> names;
    for (const auto& p : values_)
        names.push_back(p.first);
    return names;
}

// ---- XP_ProgressBar ----

XP_ProgressBar::XP_ProgressBar(QWidget* parent) : QWidget(parent), font_("Tahoma") {
    font_.setPointSize(8);
    // The whole control is repainted from the surface: nothing behind it needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    SetHdc();
    // The fields are set directly, not through the setters, so that the constructor draws once at
    // the end instead of once for each property.
    max_ = 100;
    min_ = 0;
    value_ = 0;
    scrolling_ = 0;
    orientation_ = 0;
    // The system colour is resolved here, and in SetColor, to a plain RGB value. A later palette
    // change does not reach color_ until a colour is set again.
    color_ = TranslateColor(kSysHighlight);
    DrawProgressBar();
}

XP_ProgressBar::~XP_ProgressBar() = default;

void XP_ProgressBar::SetColor(OleColor color) {
    color_ = TranslateColor(color);
    DrawProgressBar();
}

void XP_ProgressBar::SetImage(const QImage& image) {
    image_ = image;
    DrawProgressBar();
}

// For styles 0 to 2, 0 is horizontal and any other value vertical. Style 8 uses it to choose its
// edge; the remaining styles ignore it.
void XP_ProgressBar::SetOrientation(int value) {
    orientation_ = value;
    DrawProgressBar();
}

// The number is kept as given. Render draws anything outside 0 to 9 as style 1, whereas
// PercentText looks at the stored number.
void XP_ProgressBar::SetScrolling(int value) {
    scrolling_ = value;
    DrawProgressBar();
}

void XP_ProgressBar::SetShowText(bool on) {
    showText_ = on;
    DrawProgressBar();
}

// The value is not limited here. DrawSegmentedPath treats a negative fraction as 0, and a bar
// longer than the control is cut off by the clipping of the primitives.
void XP_ProgressBar::SetValue(std::int32_t value) {
    value_ = value;
    DrawProgressBar();
}

void XP_ProgressBar::SetHdc() {
    EnsureSurface(width(), height());
}

// Keeps the surface while both dimensions fit, so it can be larger than the control. A surface of
// 200 × 20 stays for a request of 100 × 20, but a request of 100 × 30 replaces it with one of 100
// × 30. The old pixels are not carried over, so a caller has to render again.
void XP_ProgressBar::EnsureSurface(int w, int h) {
    if (!surface_.isNull() && w <= surface_.width() && h <= surface_.height())
        return;
    // Without a surface and without an area there is nothing to make yet; the surface stays null
    // and the drawing code returns early until the control has a size.
    if (surface_.isNull() && (w < 1 || h < 1))
        return;
    // Grows only by being made anew at exactly the asked size, never shrinks.
    QImage made(std::max(w, 1), std::max(h, 1), QImage::Format_RGB32);
    // A QImage that could not be allocated is null. Dropping the surface then makes Render, Frame
    // and pDraw stop at their null checks instead of drawing at the wrong size.
    if (made.isNull()) {
        surface_ = QImage();
        return;
    }
    // 96 dots per inch, so that the 8-point font has the size the control was designed with.
    made.setDotsPerMeterX(3780);
    // 96 dots per inch ÷ 0.0254 metres per inch is 3779.5, rounded to 3780. Eight points then come
    // to 8 × 96 ÷ 72, about 10.7 pixels.
    made.setDotsPerMeterY(3780);
    // A new QImage holds undefined pixels until it is filled.
    made.fill(Qt::white);
    surface_ = std::move(made);
    ownsSurface_ = true;
}

// A system-colour reference has its top bit set and so reads as negative. A plain RGB value passes
// through unchanged, which lets DrawLine and DrawGradient translate colours that were already
// resolved.
OleColor XP_ProgressBar::TranslateColor(OleColor color) {
    if (color >= 0)
        return color;
    // Clearing the top bit leaves the system colour's index: 0x8000000D gives 13, the highlight.
    const int index = color & 0x7FFFFFFF;
    const QPalette palette = QApplication::palette();
    switch (index) {
        case 5:  // window
            return FromQColor(palette.color(QPalette::Base));
        case 8:  // window text
            return FromQColor(palette.color(QPalette::Text));
        case 13:  // highlight
            return FromQColor(palette.color(QPalette::Highlight));
        case 14:  // highlight text
            return FromQColor(palette.color(QPalette::HighlightedText));
        case 15:  // button face
            return FromQColor(palette.color(QPalette::Button));
        case 16:  // button shadow
            return FromQColor(palette.color(QPalette::Dark));
        case 18:  // button text
            return FromQColor(palette.color(QPalette::ButtonText));
        case 20:  // button highlight
            return FromQColor(palette.color(QPalette::Light));
        default:
            return kBlack;
    }
}

// Moves each channel towards white: amount 0 leaves it alone and 255 gives white. A channel of 100
// lightened by 150 is 100 × 105 ÷ 255 = 41, plus 150 = 191. The colour must already be plain RGB,
// because just its three low bytes are read.
OleColor XP_ProgressBar::LightenColor(OleColor color, int amount) {
    auto channel = [amount](int k) { return std::min(255, k * (255 - amount) / 255 + amount); };
    return Rgb(channel(Red(color)), channel(Green(color)), channel(Blue(color)));
}

// The amount is the weight of color1 out of 255. Blending a channel of 100 with black at 200 gives
// 100 × 200 ÷ 255 = 78.4, rounded to 78.
OleColor XP_ProgressBar::BlendColors(OleColor color1, OleColor color2, int amount) {
    auto channel = [amount](int a, int b) {
        return std::clamp(RoundEven(a * amount / 255.0 + b * (255 - amount) / 255.0), 0, 255);
    };
    return Rgb(channel(Red(color1), Red(color2)), channel(Green(color1), Green(color2)),
               channel(Blue(color1), Blue(color2)));
}

// ---- primitives: every one clips to the surface ----

void XP_ProgressBar::SetPixel(int x, int y, OleColor color) {
    // A null surface has width and height 0, so this test also turns every pixel away before
    // scanLine is asked for a row.
    if (x < 0 || y < 0 || x >= surface_.width() || y >= surface_.height())
        return;
    // The cast relies on the surface being Format_RGB32, which stores one QRgb per pixel.
    reinterpret_cast<QRgb*>(surface_.scanLine(y))[x] = ToQRgb(color);
}

// The right and bottom edges are exclusive: a rectangle from 4 to 6 covers columns 4 and 5.
void XP_ProgressBar::FillRect(const Rect& r, OleColor color) {
    const int left = std::max(r.left, 0), top = std::max(r.top, 0);
    const int right = std::min(r.right, surface_.width()), bottom = std::min(r.bottom, surface_.height());
    const QRgb rgb = ToQRgb(color);
    for (int y = top; y < bottom; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(surface_.scanLine(y));
        // When the rectangle is inverted or lies outside the surface, right can be less than left.
        // Taking the larger of the two makes the range empty; an end before its start would send
        // std::fill past the row.
        std::fill(line + left, line + std::max(left, right), rgb);
    }
}

void XP_ProgressBar::FrameRect(const Rect& r, OleColor color) {
    // An empty rectangle has no border. Without this test, left = right = 5 would still paint
    // column 4 as its right edge.
    if (r.right <= r.left || r.bottom <= r.top)
        return;
    FillRect(r.left, r.top, r.right, r.top + 1, color);
    FillRect(r.left, r.bottom - 1, r.right, r.bottom, color);
    FillRect(r.left, r.top, r.left + 1, r.bottom, color);
    FillRect(r.right - 1, r.top, r.right, r.bottom, color);
}

void XP_ProgressBar::DrawLine(int x1, int y1, int x2, int y2, OleColor color) {
    if (surface_.isNull())
        return;
    color = TranslateColor(color);
    // Bresenham from the start point; the end point itself is left out, as GDI's LineTo does.
    const int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
    // The step signs let a line run in either direction. Swapping the ends of a line changes which
    // end pixel is left out.
    const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
    int err = dx + dy;
    int x = x1, y = y1;
    // A line whose two ends are the same point draws nothing. The callers use this: a vertical bar
    // at 0 % gets gradient columns of no height.
    while (x != x2 || y != y2) {
        SetPixel(x, y, color);
        // Doubling the error keeps the tests in whole numbers. Both can succeed in one pass, which
        // makes a diagonal step; on a horizontal line the second never does, so y stays put.
        const int e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// The meaning of x2 and y2 depends on `vertical`. When it is true, vertical lines are laid side by
// side: x2 is a count of columns and y2 the row where they end. Otherwise y2 is a count of rows
// and x2 the column where they end. That end row or column is itself not drawn.
void XP_ProgressBar::DrawGradient(OleColor color1, OleColor color2, int x, int y, int x2, int y2,
                                  bool vertical) {
    color1 = TranslateColor(color1);
    color2 = TranslateColor(color2);
    const int count = vertical ? x2 : y2;
    // The step is kept in single precision, as the original computes it.
    auto step = [count](int a, int b) { return count == 0 ? 0.0f : static_cast<float>(b - a) / count; };
    const float stepR = step(Red(color1), Red(color2));
    const float stepG = step(Green(color1), Green(color2));
    const float stepB = step(Blue(color1), Blue(color2));
    // A single-precision step times a whole number is worked out in double precision.
    auto channel = [](int start, float stepValue, int i) {
        return std::clamp(RoundEven(start + static_cast<double>(stepValue) * i), 0, 255);
    };
    // The count is inclusive: 6 gives seven lines, the first in color1 and the last in color2. A
    // count of 0 or less still draws one line in color1, so callers with nothing to fill must not
    // call at all.
    for (int i = 0; i <= std::max(count, 0); ++i) {
        const OleColor c = Rgb(channel(Red(color1), stepR, i), channel(Green(color1), stepG, i),
                               channel(Blue(color1), stepB, i));
        if (vertical)
            DrawLine(x + i, y, x + i, y2, c);
        else
            DrawLine(x, y + i, x2, y + i, c);
    }
}

// A 3-D edge of one or two one-pixel borders: raised borders are light at the top left and dark at
// the bottom right, sunken ones the other way round.
void XP_ProgressBar::DrawEdge(const Rect& r, bool raisedOuter, bool raisedInner, bool outer, bool inner) {
    // The light strips stop one pixel short, so the top right and bottom left corners belong to
    // the bottom-right colour.
    auto border = [this](const Rect& b, OleColor topLeft, OleColor bottomRight) {
        FillRect(b.left, b.top, b.right - 1, b.top + 1, topLeft);
        FillRect(b.left, b.top, b.left + 1, b.bottom - 1, topLeft);
        FillRect(b.left, b.bottom - 1, b.right, b.bottom, bottomRight);
        FillRect(b.right - 1, b.top, b.right, b.bottom, bottomRight);
    };
    if (outer) {
        if (raisedOuter)
            border(r, k3dLight, k3dDarkShadow);
        else
            border(r, k3dShadow, k3dHighlight);
    }
    if (inner) {
        // The inner border is always set in by one pixel, even when the outer one is not drawn.
        const Rect in{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
        if (raisedInner)
            border(in, k3dHighlight, k3dShadow);
        else
            border(in, k3dDarkShadow, k3dLight);
    }
}

// ---- drawing ----

void XP_ProgressBar::DrawProgressBar() {
    // Rendering at once, not in the paint event, means Frame shows the new state right after a
    // setter returns.
    Render();
    // The copy to the screen happens in one block in the paint that this schedules.
    if (ownsSurface_)
        update();
}

void XP_ProgressBar::Render() {
    EnsureSurface(width(), height());
    if (surface_.isNull())
        return;
    // Set anew on each pass from the control's size, not the surface's, which may be larger.
    // DrawSegmentedPath also shifts the left edge while it works.
    client_ = {0, 0, width(), height()};
    const int style = (scrolling_ < 0 || scrolling_ > 9) ? 1 : scrolling_;
    FillRect(client_, style == 6 ? kBlack : kWhite);
    if (style <= 2)
        DrawSegmentedPath(style);
    else
        DrawFlatStyle(style);
    // The text goes last because the bar would otherwise cover it.
    DrawText(style);
}

void XP_ProgressBar::DrawSegmentedPath(int style) {
    const int W = client_.right, H = client_.bottom;
    // Style 0 has segments of 6 pixels and gaps of 2, a unit of 8. For styles 1 and 2 the unit is
    // 2, so their bar is continuous and its end moves in steps of two pixels.
    const int segment = style == 0 ? 6 : 0;
    const int gap = 2;
    const int unit = segment + gap;
    client_.left = 3;
    Rect bar = client_;
    // A maximum of 0 counts as an empty bar, which avoids dividing by it.
    double fraction = max_ == 0 ? 0.0 : static_cast<double>(value_) / static_cast<double>(max_);
    if (fraction < 0 || std::isnan(fraction))
        fraction = 0;
    const OleColor light = LightenColor(color_, 150);

    if (orientation_ != 0) {
        DrawSegmentedVertical(style, fraction, light);
    } else {
        // The bar's end is cut back to 3 plus a whole number of units. With W = 200 at 50 % in
        // style 0, w is 100, the remainder of 97 by 8 is 1 and the end is 99, which is 12 units.
        // At 0 % the remainder is -3, so the end becomes 3 and is then raised to 12 below.
        const int w = RoundEven(W * fraction);
        bar.right = w - ((w - 3) % unit);  // C++'s remainder takes the sign of w - 3, as the original's
        if (bar.right < 3)
            bar.right = 3;
        // At least one segment always shows, even at 0 %.
        if (bar.right < 15)
            bar.right = 12;
        // Stays clear of the border on the right: with W = 203 and a full bar the end is 203, and
        // the fill stops at 199.
        const int fillRight = bar.right + 4 > W ? bar.right - 4 : bar.right;
        if (style == 2) {
            // Style 2 draws three bands of ten columns, 12 pixels apart, each closer to the full
            // colour than the one before. They trail the bar's end by 45 pixels at value 0 and by
            // none at 100. With W = 200, a maximum of 100 and value 50, the end is 99 and the
            // trail 22, so the bands start at 77, 89 and 101.
            const int x = bar.right - RoundEven((100 - value_) / 100.0 * 45);
            for (int k = 0; k < 3; ++k)
                DrawGradient(LightenColor(color_, 220 - 40 * k), LightenColor(color_, 200 - 40 * k),
                             x + 12 * k, 3, 9, H - 2, true);
        } else {
            // The three parts overlap by two rows, and the later one wins. With H = 20 the upper
            // gradient covers rows 3 to 9, the solid middle 8 to 11 and the lower gradient 10 to
            // 16.
            DrawGradient(light, color_, 4, 3, fillRight, 6, false);
            FillRect(4, 8, fillRight, H - 8, color_);
            DrawGradient(color_, light, 4, H - 10, fillRight, 6, false);
        }
        if (style == 0) {
            // The fill starts at column 4, so the first segment is columns 4 to 9 and the first
            // gap columns 10 and 11; the next gap is 18 and 19. The gaps run the full height, and
            // the border drawn afterwards restores its own rows.
            for (int x = 9; x <= bar.right; x += unit)
                FillRect(x + 1, client_.top, x + 3, client_.bottom, kWhite);
        }
    }
    // The border frames client_, so the left edge moved to 3 above has to return to 0 first.
    client_.left = 0;
    DrawRoundedBorder();
}

void XP_ProgressBar::DrawSegmentedVertical(int style, double fraction, OleColor light) {
    const int W = client_.right, H = client_.bottom;
    const int unit = (style == 0 ? 6 : 0) + 2;
    // The bar grows from the bottom, so this is its upper edge. With H = 200 at 50 % in style 0, y
    // is 100, the remainder of -100 by 8 is -4 and barTop is 104: 96 pixels, or 12 units. The
    // remainder is zero or negative here, which rounds the bar down to whole units.
    const int y = RoundEven(H * (1 - fraction));
    int barTop = y - ((y - H) % unit);
    if (barTop > H)
        barTop = H;
    DrawGradient(light, color_, 4, barTop, 4, H, true);
    FillRect(9, barTop, W - 8, H, color_);
    DrawGradient(color_, light, W - 8, barTop, 4, H, true);
    if (style == 0) {
        // The gaps are counted from the bottom, where the bar starts: rows H - 2 and H - 1 first,
        // then H - 10 and H - 9.
        for (int row = H; row >= barTop + 6; row -= unit)
            FillRect(client_.left, row - 2, client_.right, row, kWhite);
    }
}

void XP_ProgressBar::DrawRoundedBorder() {
    const int W = client_.right, H = client_.bottom;
    const OleColor grey190 = Rgb(190, 190, 190), grey239 = Rgb(239, 239, 239);
    DrawLine(2, 1, W - 2, 1, grey190);
    DrawLine(2, H - 2, W - 2, H - 2, grey239);
    DrawLine(1, 2, 1, H - 2, grey190);
    DrawLine(2, 2, 2, H - 2, grey239);
    DrawLine(2, 2, W - 2, 2, grey239);
    DrawLine(W - 2, 2, W - 2, H - 2, grey239);
    // The frame covers the ends of the lines above it, and the dots below then overwrite its
    // corners to round them; this order has to stay.
    FrameRect(client_, Rgb(104, 104, 104));

    struct Dot {
        int x, y;
        OleColor c;
    };
    const Dot dots[] = {
        // left column, top to bottom
        {0, 0, Rgb(255, 255, 255)},
        {0, 1, Rgb(172, 171, 166)},
        {0, 2, Rgb(127, 126, 125)},
        {1, 0, Rgb(172, 171, 167)},
        {1, 1, Rgb(119, 119, 119)},
        {2, 0, Rgb(127, 126, 125)},
        {2, 2, Rgb(190, 190, 190)},
        {0, H - 1, Rgb(255, 255, 255)},
        {1, H - 1, Rgb(172, 171, 166)},
        {2, H - 1, Rgb(127, 126, 125)},
        {0, H - 3, Rgb(127, 126, 125)},
        {0, H - 2, Rgb(172, 171, 167)},
        {1, H - 2, Rgb(119, 119, 119)},
        // right column
        {W - 1, 0, Rgb(255, 255, 255)},
        {W - 1, 1, Rgb(190, 190, 190)},
        {W - 1, 2, Rgb(127, 126, 125)},
        {W - 2, 2, Rgb(190, 190, 190)},
        {W - 2, 1, Rgb(104, 104, 104)},
        {W - 1, H - 1, Rgb(255, 255, 255)},
        {W - 1, H - 2, Rgb(190, 190, 190)},
        {W - 1, H - 3, Rgb(127, 126, 125)},
        {W - 2, H - 2, Rgb(119, 119, 119)},
        {W - 2, H - 1, Rgb(190, 190, 190)},
        {W - 3, H - 1, Rgb(127, 126, 125)},
    };
    // In a very small control several dots fall on the same pixel and the later entry wins;
    // SetPixel drops those outside the surface.
    for (const Dot& d : dots)
        SetPixel(d.x, d.y, d.c);
}

int XP_ProgressBar::FillEnd(int width) const {
    if (max_ == 0)
        return 0;
    // The share of `width` that the value fills: 30 of 100 over 196 pixels is 58.8, rounded to 59.
    // The result is not limited to `width`; the surface's edge does the clipping.
    return RoundEven(static_cast<double>(value_) / max_ * width);
}

// Styles 3 to 9: the simpler looks of the table of styles (horizontal only; a vertical bar draws
// them the same way).
void XP_ProgressBar::DrawFlatStyle(int style) {
    const int W = client_.right, H = client_.bottom;
    switch (style) {
        case 3:
            FrameRect(client_, LightenColor(color_, 100));
            FillRect(1, 1, FillEnd(W), H - 1, LightenColor(color_, 180));
            break;
        case 4: {
            DrawEdge(client_, false, true, true, true);  // etched: sunken outer, raised inner
            // Two pixels on each side are left to the edge.
            const int columns = FillEnd(W - 4);
            // DrawGradient draws one line more than its count, so columns - 1 gives exactly
            // `columns` lines, and the test prevents a stray line for an empty bar.
            if (columns > 0)
                DrawGradient(LightenColor(color_, 140), LightenColor(color_, 200), 2, 2, columns - 1, H - 3,
                             true);
            break;
        }
        case 5: {
            FrameRect(client_, LightenColor(color_, 10));
            DrawGradient(color_, LightenColor(color_, 100), 2, 2, W - 2, H - 5, false);
            const int end = FillEnd(W);
            // The fill starts at column 3. With a smaller end, DrawLine would run leftwards and
            // paint columns of an almost empty bar.
            if (end > 3) {
                DrawGradient(LightenColor(color_, 250), color_, 3, 2, end, H - 5, false);
                // The gradient's rows stop before column `end`, so this line closes the bar there.
                DrawLine(end, 2, end, H - 2, LightenColor(color_, 25));
            }
            break;
        }
        case 6: {
            FrameRect(client_, BlendColors(color_, kBlack, 200));
            const int columns = FillEnd(W - 5);
            if (columns > 0)
                DrawGradient(kBlack, LightenColor(BlendColors(color_, kBlack, 100), 10), 2, 2, columns - 1,
                             H - 2, true);
            break;
        }
        case 7: {
            DrawEdge(client_, true, false, true, true);  // bump: raised outer, sunken inner
            const int end = FillEnd(W);
            if (end > 2) {
                // The painter lives just for this block. DrawText opens its own painter on the
                // surface, and a QImage takes one at a time.
                QPainter p(&surface_);
                // The hatch brush paints its lines and leaves the gaps as they are, so the lighter
                // solid colour has to be laid down first.
                p.fillRect(QRect(2, 2, end - 2, H - 4), QColor(ToQRgb(LightenColor(color_, 140))));
                p.fillRect(QRect(2, 2, end - 2, H - 4),
                           QBrush(QColor(ToQRgb(color_)), HatchPattern(brushStyle_)));
            }
            break;
        }
        case 8: {
            // A horizontal bar gets just the outer sunken border, a vertical one just the inner.
            DrawEdge(client_, false, false, orientation_ == 0, orientation_ != 0);
            const int width = FillEnd(W);
            // The picture is used as a texture brush, so it repeats along the bar instead of being
            // stretched. Without a picture the edge alone is drawn.
            if (width > 0 && !image_.isNull()) {
                QPainter p(&surface_);
                p.fillRect(QRect(2, 2, width, H - 4), QBrush(image_));
            }
            break;
        }
        case 9: {
            // Half the height without the border: H = 20 gives 8.5, rounded to 8. The track is
            // then a gradient over rows 2 to 10 with solid silver over rows 8 to 16.
            const int h = RoundEven((H - 3) / 2.0);
            DrawGradient(kWhite, kSilver, 2, 2, W - 3, h, false);
            FillRect(2, h, W - 3, 2 * h + 1, kSilver);
            const int end = RoundEven(value_ / 100.0 * (W - 4));
            if (end > 2) {
                DrawGradient(LightenColor(color_, 150), BlendColors(color_, kBlack, 180), 2, 2, end, h,
                             false);
                DrawGradient(BlendColors(color_, kBlack, 190), color_, 2, h, end, h, false);
            }
            DrawRoundedBorder();
            break;
        }
        default:
            break;
    }
}

QString XP_ProgressBar::PercentText() const {
    // The searching style shows no progress figure, whatever the value.
    if (scrolling_ == 2)
        return QStringLiteral("Searching..");
    // Whole percent, rounded down, computed exactly: in floating point 29 ÷ 100 × 100 comes out as
    // 28.999… and would show 28.
    const std::int64_t scaled = static_cast<std::int64_t>(value_) * 100;
    // Widened to 64 bits before multiplying, since a value above about 21 million times 100 no
    // longer fits in 32. A maximum of 0 leaves the percentage at 0.
    std::int64_t percent = 0;
    if (max_ != 0) {
        percent = scaled / max_;
        // Integer division drops the fraction towards zero, so a negative quotient with a
        // remainder needs one less to be rounded down: -1 of 200 is -0.5 % and shows as -1.
        if ((scaled % max_ != 0) && ((scaled < 0) != (max_ < 0)))
            --percent;
    }
    return QString::number(percent) + QStringLiteral(" %");
}

void XP_ProgressBar::DrawText(int style) {
    if (!showText_)
        return;
    const int W = client_.right, H = client_.bottom;
    const QString text = PercentText();
    QPainter p(&surface_);
    p.setFont(font_);
    // Measured against the surface, so the metrics use its 96 dots per inch and agree with what
    // the painter draws there.
    const QFontMetrics metrics(font_, &surface_);
    const int tw = metrics.horizontalAdvance(text), th = metrics.height();
    const QRect box(RoundEven(W / 2.0 - tw / 2.0), RoundEven(H / 2.0 - th / 2.0), tw, th);
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine | Qt::TextDontClip;
    const double fillPos = value_ / 100.0 * W;
    // Style 6 draws its text in two colours that meet at fillPos: silver first, then the light bar
    // colour over the part left of it. With W = 200 and a text box from 84 to 115, value 50 gives
    // 100 and both passes run; value 60 gives 120, past the text, and the silver pass is skipped.
    if (!(style == 6 && fillPos > box.left() + box.width())) {
        p.setPen(QColor(ToQRgb(style == 6 ? kSilver : kBlack)));
        p.drawText(box, flags, text);
    }
    if (style == 6 && fillPos >= box.left()) {
        p.setClipRect(QRect(0, 0, static_cast<int>(fillPos), H));
        p.setPen(QColor(ToQRgb(LightenColor(color_, 80))));
        p.drawText(box, flags, text);
    }
}

QImage XP_ProgressBar::Frame() const {
    if (surface_.isNull())
        return {};
    // The surface can be larger than the control, so the picture is cut to the control's size. It
    // is a copy, which later drawing does not change.
    return surface_.copy(0, 0, std::min(width(), surface_.width()), std::min(height(), surface_.height()));
}

void XP_ProgressBar::pDraw(QPainter& target, int xSrc, int ySrc, int widthSrc, int heightSrc, int xDst,
                           int yDst) const {
    if (surface_.isNull())
        return;
    // A width or height of 0 or less stands for that of the whole surface.
    if (widthSrc <= 0)
        widthSrc = surface_.width();
    if (heightSrc <= 0)
        heightSrc = surface_.height();
    target.drawImage(QPoint(xDst, yDst), surface_, QRect(xSrc, ySrc, widthSrc, heightSrc));
}

void XP_ProgressBar::paintEvent(QPaintEvent*) {
    // Rendered again here because a resize may have replaced the surface with a blank white one,
    // and resizeEvent does not draw.
    Render();
    QPainter p(this);
    pDraw(p, 0, 0, width(), height(), 0, 0);
}

void XP_ProgressBar::resizeEvent(QResizeEvent*) {
    SetHdc();
}

void XP_ProgressBar::WriteProperties(PropertyBag& bag) const {
    // The names and defaults must match those in ReadProperties: a property at its default is left
    // out of the bag and comes back through the default given there.
    bag.WriteProperty("BrushStyle", brushStyle_, 4);
    // Written as its RGB value, which is never the system-colour reference of the default.
    bag.WriteProperty("Color", color_, kSysHighlight);
    // A missing picture is written as an empty QVariant, which equals the default, so the bag gets
    // no entry for it.
    bag.WriteProperty("Image", image_.isNull() ? QVariant() : QVariant(image_), QVariant());
    bag.WriteProperty("Max", max_, 100);
    bag.WriteProperty("Min", min_, 0);
    bag.WriteProperty("Orientation", orientation_, 0);
    bag.WriteProperty("Scrolling", scrolling_, 0);
    bag.WriteProperty("ShowText", showText_, false);
    bag.WriteProperty("FillOrEmpty", fillOrEmpty_, 1);
    bag.WriteProperty("Value", value_, 0);
}

void XP_ProgressBar::ReadProperties(const PropertyBag& bag) {
    SeteBrushStyle(bag.ReadProperty("BrushStyle", 4).toInt());
    SetColor(bag.ReadProperty("Color", kSysHighlight).toInt());
    // Set without a redraw of its own; the setters that follow draw it.
    image_ = bag.ReadProperty("Image", QVariant()).value<QImage>();
    SetMax(bag.ReadProperty("Max", 100).toInt());
    SetMin(bag.ReadProperty("Min", 0).toInt());
    SetOrientation(bag.ReadProperty("Orientation", 0).toInt());
    SetScrolling(bag.ReadProperty("Scrolling", 0).toInt());
    SetShowText(bag.ReadProperty("ShowText", false).toBool());
    SetFillOrEmpty(bag.ReadProperty("FillOrEmpty", 1).toInt());
    // The last setter's redraw is the one that shows all the properties together; the earlier ones
    // draw intermediate states.
    SetValue(bag.ReadProperty("Value", 0).toInt());
}

}  // namespace ark
