// The progress bar, rendered off-screen and read pixel by pixel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <utility>
#include <vector>

#include "ui/XP_ProgressBar.h"

namespace ark {
namespace {

using Runs = std::vector<std::pair<int, int>>;

// OleColor holds red in its lowest byte, while QRgb holds it in bits 16 to 23, so the channels are
// taken apart and repacked. qRgb also sets alpha to 255, which lets the result compare equal to a
// pixel of an opaque image.
QRgb ToRgb(OleColor c) {
    return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}
// The mask drops the alpha byte, so the test depends on the colour channels alone.
bool IsWhite(QRgb p) {
    return (p & 0xFFFFFF) == 0xFFFFFF;
}

// A bar of the main window's kind (style 0, start-up colour) of W = 105, H = 17.
class ProgressBarTest : public ::testing::Test {
  protected:
    ProgressBarTest() : bar(&host) {
        bar.resize(105, 17);
        bar.SetColor(kStartupBarColor);
    }

    QRgb At(int x, int y) const { return bar.Frame().pixel(x, y); }

    // The filled stretches of a row, inside the border (x = 3 to W - 3).
    Runs FilledRuns(int y) const {
        // One frame is taken for the whole row. A run grows while filled columns are adjacent:
        // with 10 and 11 white, the run 4-9 is closed, because 12 is not 9 + 1, and a new one
        // starts at 12.
        const QImage frame = bar.Frame();
        Runs runs;
        for (int x = 3; x <= frame.width() - 3; ++x) {
            if (IsWhite(frame.pixel(x, y)))
                continue;
            if (!runs.empty() && runs.back().second == x - 1)
                runs.back().second = x;
            else
                runs.emplace_back(x, x);
        }
        return runs;
    }

    // Both arguments are the first columns of segments, not the ends of the bar. Segments are 6
    // wide and repeat every 8, so Segments(4, 12) gives 4-9 and 12-17.
    static Runs Segments(int first, int last) {
        Runs runs;
        for (int x = first; x <= last; x += 8)
            runs.emplace_back(x, x + 5);
        return runs;
    }

    QWidget host;  // a child starts small, as on a form (a top-level widget starts at 640 x 480)
    // Declared after host on purpose: members are destroyed in reverse order, so the bar leaves
    // its parent before host goes. The other way round, host would try to delete a child that is
    // not on the heap.
    XP_ProgressBar bar;
};

// The bar's right edge falls on 3 plus a multiple of 8, which takes in the two-column gap after
// the last segment: 51 is segment 44-49 with gap 50-51, and 99 is segment 92-97 with gap 98-99.
TEST_F(ProgressBarTest, SegmentsEndOnWholeUnitsWithOneAlwaysShown) {
    const struct {
        int value;
        Runs segments;
    } cases[] = {
        {0, Segments(4, 4)},     // 0 %: the minimum segment 4-9
        {12, Segments(4, 4)},    // bar right 11 is raised to 12: still one segment
        {50, Segments(4, 44)},   // w = 52 (52.5 to even), bar right 51: 4-9 ... 44-49
        {100, Segments(4, 92)},  // w = 105, bar right 99: last segment 92-97
    };
    for (const auto& c : cases) {
        bar.SetValue(c.value);
        // Row 4 lies in the top gloss, rows 8 and 12 in the bottom one, so both gradients must
        // break at the same columns.
        for (int y : {4, 8, 12})
            EXPECT_EQ(FilledRuns(y), c.segments) << "value " << c.value << " row " << y;
        // Gaps and the part beyond the bar are white over the whole height inside the border.
        EXPECT_TRUE(IsWhite(At(10, 3)) && IsWhite(At(11, 13))) << "value " << c.value;
    }
}

// Halves go to the even neighbour: 240.5 gives 240, but 235.5 gives 236. Rounding halves up would
// fail at row 4, and cutting off the fraction would fail at row 6. The sampled columns 4, 52 and
// 97 lie inside segments 4-9, 52-57 and 92-97, never in a gap.
TEST_F(ProgressBarTest, GlossRowsFollowTheGradientWithHalvesToEven) {
    bar.SetValue(100);
    const OleColor light = XP_ProgressBar::LightenColor(kStartupBarColor, 150);
    EXPECT_EQ(light, Rgb(243, 205, 180));
    EXPECT_EQ(At(4, 3), ToRgb(light));                // top line of the top gloss
    EXPECT_EQ(At(52, 4), ToRgb(Rgb(240, 193, 162)));  // 243 - 2.5 rounds to 240
    EXPECT_EQ(At(97, 6), ToRgb(Rgb(236, 170, 127)));  // 243 - 7.5 → 236, 205 - 35.5 → 170
    EXPECT_EQ(At(4, 7), ToRgb(kStartupBarColor));     // first line of the bottom gloss
    EXPECT_EQ(At(4, 13), ToRgb(light));               // its last line, H - 4
    EXPECT_TRUE(IsWhite(At(4, 14)));
}

TEST_F(ProgressBarTest, BorderAndRoundedCorners) {
    bar.SetValue(50);
    const int W = 105, H = 17;
    // The border is not symmetrical, so the expected pixels cannot be mirrored from one side. Left
    // and top have a 190 line and then a 239 line inside the edge, while right and bottom have the
    // 239 line alone. The corners differ too, even between (0, 1) and (1, 0).
    const struct {
        int x, y;
        OleColor color;
    } pixels[] = {
        {0, 8, Rgb(104, 104, 104)},         {W - 1, 8, Rgb(104, 104, 104)},
        {50, 0, Rgb(104, 104, 104)},        {50, H - 1, Rgb(104, 104, 104)},
        {1, 8, Rgb(190, 190, 190)},         {2, 8, Rgb(239, 239, 239)},
        {50, 1, Rgb(190, 190, 190)},        {50, 2, Rgb(239, 239, 239)},
        {50, H - 2, Rgb(239, 239, 239)},    {W - 2, 8, Rgb(239, 239, 239)},
        {0, 0, Rgb(255, 255, 255)},         {1, 1, Rgb(119, 119, 119)},
        {0, 1, Rgb(172, 171, 166)},         {1, 0, Rgb(172, 171, 167)},
        {2, 2, Rgb(190, 190, 190)},         {W - 2, 1, Rgb(104, 104, 104)},
        {W - 2, 2, Rgb(190, 190, 190)},     {0, H - 2, Rgb(172, 171, 167)},
        {W - 2, H - 2, Rgb(119, 119, 119)}, {W - 3, H - 1, Rgb(127, 126, 125)},
        {W - 1, H - 1, Rgb(255, 255, 255)},
    };
    for (const auto& p : pixels)
        EXPECT_EQ(At(p.x, p.y), ToRgb(p.color)) << "(" << p.x << ", " << p.y << ")";
}

TEST_F(ProgressBarTest, LinesLeaveOutTheirEndPoint) {
    // Value 0 fills just columns 4-9, which leaves white ground under the two lines drawn next.
    bar.SetValue(0);
    bar.DrawLine(20, 5, 30, 5, Rgb(255, 0, 0));
    // Drawn upwards, so the point left out is row 4. This shows that the end point is dropped, not
    // the larger coordinate.
    bar.DrawLine(40, 12, 40, 4, Rgb(0, 0, 255));
    EXPECT_EQ(bar.Surface().pixel(20, 5), qRgb(255, 0, 0));
    EXPECT_EQ(bar.Surface().pixel(29, 5), qRgb(255, 0, 0));
    EXPECT_TRUE(IsWhite(bar.Surface().pixel(30, 5)));
    EXPECT_EQ(bar.Surface().pixel(40, 5), qRgb(0, 0, 255));
    EXPECT_TRUE(IsWhite(bar.Surface().pixel(40, 4)));

    // The continuous style shows it in the bar: fill right 51 leaves column 51 white.
    bar.SetScrolling(1);
    bar.SetValue(50);
    EXPECT_EQ(FilledRuns(5), (Runs{{4, 50}}));
}

TEST_F(ProgressBarTest, PercentTextIsRoundedDownAndCentred) {
    EXPECT_FALSE(bar.ShowText());
    // 129 of 1000 is 12.9 % and must not round up to 13. 29 and 57 guard against floating-point
    // loss: 0.29 * 100 comes out just below 29, and rounding that down would show 28 %. A value
    // above the maximum is not capped in the text.
    const struct {
        int value, max;
        const char* text;
    } cases[] = {
        {12, 100, "12 %"}, {129, 1000, "12 %"}, {29, 100, "29 %"}, {57, 100, "57 %"}, {150, 100, "150 %"}};
    for (const auto& c : cases) {
        bar.SetMax(c.max);
        bar.SetValue(c.value);
        EXPECT_EQ(bar.PercentText().toStdString(), c.text);
    }

    bar.SetMax(100);
    bar.SetValue(12);
    // The two frames differ in ShowText alone, so the pixels that differ are the text. Their span
    // is compared with column 52, the middle of 0 to 104, with some play for the shape of the
    // glyphs.
    const QImage without = bar.Frame();
    bar.SetShowText(true);
    const QImage with = bar.Frame();
    // Start values outside the image on the wrong sides: if no pixel differs, left stays above
    // right and the assertion below stops the test.
    int left = 105, right = -1;
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 105; ++x)
            if (with.pixel(x, y) != without.pixel(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    ASSERT_LE(left, right) << "no text drawn";
    EXPECT_NEAR((left + right) / 2.0, 52, 3) << "text spans " << left << "-" << right;
}

TEST_F(ProgressBarTest, OnlyTheDrawingSettersRedraw) {
    bar.SetValue(50);
    const QImage before = bar.Frame();
    // These setters store their value without repainting, so the frame keeps the old picture. The
    // new maximum shows once SetValue redraws: 50 of 200 instead of 50 of 100.
    bar.SetMax(200);
    bar.SetMin(10);
    bar.SeteBrushStyle(2);
    EXPECT_EQ(bar.Frame(), before);
    bar.SetValue(50);  // now 25 %: w = 26, bar right 19, segments 4-9 and 12-17
    EXPECT_EQ(FilledRuns(8), Segments(4, 12));
}

// Surface is a drawing buffer that may be larger than the control, and Frame is the part cut to
// the control's present size. Code that needs the visible size must not take it from Surface:
// after the second resize they are 200 x 20 and 60 x 12.
TEST_F(ProgressBarTest, SurfaceGrowsButNeverShrinks) {
    bar.resize(200, 20);
    bar.SetValue(10);
    EXPECT_EQ(bar.Surface().size(), QSize(200, 20));
    bar.resize(60, 12);
    bar.SetValue(20);
    EXPECT_EQ(bar.Surface().size(), QSize(200, 20));
    EXPECT_EQ(bar.Frame().size(), QSize(60, 12));
    EXPECT_EQ(bar.Frame().pixel(59, 6), ToRgb(Rgb(104, 104, 104))) << "border at the control's own edge";
}

TEST_F(ProgressBarTest, SystemColourIsTranslatedToItsRgb) {
    bar.SetColor(kSysHighlight);
    const QColor highlight = QApplication::palette().color(QPalette::Highlight);
    EXPECT_EQ(bar.Color(), Rgb(highlight.red(), highlight.green(), highlight.blue()));
    // OLE system colours have the top bit set and so are negative as signed 32-bit numbers; a
    // result of 0 or more is a plain RGB value.
    EXPECT_GE(bar.Color(), 0);
    EXPECT_EQ(XP_ProgressBar::LightenColor(Rgb(10, 20, 30), 0), Rgb(10, 20, 30));
    EXPECT_EQ(XP_ProgressBar::LightenColor(Rgb(10, 20, 30), 255), Rgb(255, 255, 255));
    // The last argument is the weight of the first colour out of 255: red 255 * 200 / 255 = 200,
    // green 255 * 55 / 255 = 55, blue 100 * 200 / 255 = 78.4, stored as 78.
    EXPECT_EQ(XP_ProgressBar::BlendColors(Rgb(255, 0, 100), Rgb(0, 255, 0), 200), Rgb(200, 55, 78));
}

TEST_F(ProgressBarTest, PropertyBagKeepsOnlyWhatDiffersFromTheDefaults) {
    XP_ProgressBar fresh;
    PropertyBag defaults;
    fresh.WriteProperties(defaults);
    // The colour is stored as RGB, never as the system-colour default, so it is always written.
    EXPECT_EQ(defaults.Names(), std::vector<std::string>{"Color"});

    // The third argument is the property's default, and a value equal to it is not stored.
    // BrushStyle 0 is kept because its default is 4. Max and FillOrEmpty are absent here, so the
    // loaded bar must report their defaults, 100 and 1.
    PropertyBag stored;
    stored.WriteProperty("BrushStyle", 0, 4);
    stored.WriteProperty("Color", Rgb(49, 106, 197), kSysHighlight);
    stored.WriteProperty("ShowText", true, false);
    XP_ProgressBar loaded;
    loaded.ReadProperties(stored);
    EXPECT_EQ(loaded.eBrushStyle(), 0);
    EXPECT_EQ(loaded.Color(), Rgb(49, 106, 197));
    EXPECT_TRUE(loaded.ShowText());
    EXPECT_EQ(loaded.Max(), 100);
    EXPECT_EQ(loaded.FillOrEmpty(), 1);

    PropertyBag again;
    loaded.WriteProperties(again);
    EXPECT_EQ(again.Names(), (std::vector<std::string>{"BrushStyle", "Color", "ShowText"}));
}

TEST_F(ProgressBarTest, EveryStyleShowsMoreFillForALargerValue) {
    QImage pattern(4, 4, QImage::Format_RGB32);
    pattern.fill(Qt::darkGreen);
    bar.SetImage(pattern);
    // Each style is compared with itself at values 10 and 70, so no expected pixels are needed per
    // style; the check is that the picture depends on the value.
    for (int style = -1; style <= 11; ++style) {
        for (int orientation : {0, 1}) {
            bar.SetOrientation(orientation);
            bar.SetScrolling(style);
            bar.SetValue(10);
            const QImage low = bar.Frame();
            bar.SetValue(70);
            EXPECT_NE(bar.Frame(), low) << "style " << style << " orientation " << orientation;
        }
    }
}

TEST_F(ProgressBarTest, VerticalBarFillsFromTheBottom) {
    bar.resize(30, 105);
    bar.SetOrientation(1);
    bar.SetValue(50);  // y = 52, bar top 57; gaps at rows 103-104, 95-96, ...
    // Counted from the bottom, the segments are rows 97-102, 89-94 and so on up to 57-62. Row 50
    // is therefore above the bar, 60 in the top segment, 96 in a gap and 94 the lowest row of the
    // second segment. Column 15 is mid-width, where the gloss has the plain bar colour.
    EXPECT_TRUE(IsWhite(At(15, 50)));
    EXPECT_EQ(At(15, 60), ToRgb(kStartupBarColor));
    EXPECT_TRUE(IsWhite(At(15, 96)));
    EXPECT_EQ(At(15, 94), ToRgb(kStartupBarColor));
}

}  // namespace
}  // namespace ark
