#pragma once

#include <QFont>
#include <QImage>
#include <QVariant>
#include <QWidget>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ark {

// A colour as the classic 0x00BBGGRR value; a negative value (top bit set) names a system colour
// by its index in the low bits.
using OleColor = std::int32_t;

// RGB(r, g, b) in the 0x00BBGGRR form.
constexpr OleColor Rgb(int r, int g, int b) {
    return r | (g << 8) | (b << 16);
}

// The system highlight colour as a system-colour reference (index 13).
inline constexpr OleColor kSysHighlight = static_cast<OleColor>(0x8000000DU);

// The colour the main window gives its three bars at start-up.
inline constexpr OleColor kStartupBarColor = Rgb(228, 134, 74);

// Named, ordered properties a control writes and reads back (the host's form file keeps them).
// A value equal to its default is not stored.
class PropertyBag {
  public:
    void WriteProperty(const std::string& name, const QVariant& value, const QVariant& defaultValue);
    QVariant ReadProperty(const std::string& name, const QVariant& defaultValue) const;
    bool Contains(const std::string& name) const;
    // The stored names in the order they were written.
    std::vector<std::string> Names() const;

  private:
    std::vector<std::pair<std::string, QVariant>> values_;
};

// The program's own progress bar: a segmented, glossy bar with a rounded grey border and an
// optional centred percentage. Each frame is built in an off-screen image and copied to the screen
// in one step, so updating it once per file does not flicker. The drawing follows the classic GDI
// rules (a line leaves out its end point, a fill leaves out its right and bottom edges), so the
// pixels are those of the original control.
class XP_ProgressBar : public QWidget {
    Q_OBJECT

  public:
    explicit XP_ProgressBar(QWidget* parent = nullptr);
    ~XP_ProgressBar() override;

    // ---- properties; those that redraw at once say so ----
    OleColor Color() const { return color_; }
    void SetColor(OleColor color);  // redraws
    int eBrushStyle() const { return brushStyle_; }
    void SeteBrushStyle(int style) { brushStyle_ = style; }
    int FillOrEmpty() const { return fillOrEmpty_; }
    void SetFillOrEmpty(int value) { fillOrEmpty_ = value; }
    const QFont& Font() const { return font_; }
    void SetFont(const QFont& font) { font_ = font; }
    const QImage& Image() const { return image_; }
    void SetImage(const QImage& image);  // redraws
    std::int32_t Max() const { return max_; }
    void SetMax(std::int32_t value) { max_ = value; }
    std::int32_t Min() const { return min_; }
    void SetMin(std::int32_t value) { min_ = value; }
    int Orientation() const { return orientation_; }
    void SetOrientation(int value);  // redraws
    int Scrolling() const { return scrolling_; }
    void SetScrolling(int value);  // redraws
    bool ShowText() const { return showText_; }
    void SetShowText(bool on);  // redraws
    std::int32_t Value() const { return value_; }
    void SetValue(std::int32_t value);  // redraws
    // Qt-style spelling of SetValue for hosts written in that idiom.
    void setValue(int value) { SetValue(value); }

    // Measures the control and makes sure the off-screen surface holds at least that size (the
    // classic hdc property's let; its argument is ignored there too).
    void SetHdc();

    // Draws the whole control into the surface and schedules its copy to the screen.
    void DrawProgressBar();

    // GDI-style primitives on the surface: a one-pixel line from (x1, y1) towards (x2, y2) without
    // its end point, and a run of one-pixel lines whose colour goes from `color1` to `color2`.
    void DrawLine(int x1, int y1, int x2, int y2, OleColor color);
    void DrawGradient(OleColor color1, OleColor color2, int x, int y, int x2, int y2, bool vertical);

    // Copies the surface to `target` at (xDst, yDst); a width or height not above 0 means the
    // surface's own.
    void pDraw(QPainter& target, int xSrc = 0, int ySrc = 0, int widthSrc = 0, int heightSrc = 0,
               int xDst = 0, int yDst = 0) const;

    void WriteProperties(PropertyBag& bag) const;
    void ReadProperties(const PropertyBag& bag);

    // The off-screen surface (it may be larger than the control: it never shrinks) and the part of
    // it the control shows.
    const QImage& Surface() const { return surface_; }
    QImage Frame() const;

    // The percentage text the bar shows (drawn only when ShowText is on).
    QString PercentText() const;

    // Colour helpers of the drawing, on 0x00BBGGRR values.
    static OleColor TranslateColor(OleColor color);
    static OleColor LightenColor(OleColor color, int amount);
    static OleColor BlendColors(OleColor color1, OleColor color2, int amount);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    struct Rect {
        int left = 0, top = 0, right = 0, bottom = 0;
    };

    // Steps 1 to 4 of a drawing: the whole control into the surface, nothing copied yet.
    void Render();
    void EnsureSurface(int w, int h);
    void FillRect(const Rect& r, OleColor color);
    void FillRect(int left, int top, int right, int bottom, OleColor color) {
        FillRect({left, top, right, bottom}, color);
    }
    void FrameRect(const Rect& r, OleColor color);
    void SetPixel(int x, int y, OleColor color);
    void DrawEdge(const Rect& r, bool raisedOuter, bool raisedInner, bool outer, bool inner);

    void DrawSegmentedPath(int style);
    void DrawSegmentedVertical(int style, double fraction, OleColor light);
    void DrawRoundedBorder();
    void DrawFlatStyle(int style);
    void DrawText(int style);
    // Value ÷ Max of `width`, rounded (halves to even), as the flat styles measure their fill.
    int FillEnd(int width) const;

    OleColor color_ = 0;
    std::int32_t max_ = 100;
    std::int32_t min_ = 0;
    std::int32_t value_ = 0;
    bool showText_ = false;
    int fillOrEmpty_ = 1;
    int scrolling_ = 0;
    int orientation_ = 0;
    int brushStyle_ = 4;
    QImage image_;
    QFont font_;

    QImage surface_;
    bool ownsSurface_ = false;
    Rect client_;
};

}  // namespace ark
