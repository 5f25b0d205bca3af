#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui/Resize.h"

namespace ark {
namespace {

// A control with plain numbers for its properties; it can refuse widths or heights.
class FakeControl : public ResizeControlGeometry {
  public:
    FakeControl(std::string name, double left, double top, double width, double height)
        : name_(std::move(name)), left_(left), top_(top), width_(width), height_(height) {}
    std::string Name() const override { return name_; }
    std::optional<std::int32_t> Index() const override { return index_; }
    std::optional<double> Left() const override { return left_; }
    std::optional<double> Top() const override { return top_; }
    std::optional<double> Width() const override { return width_; }
    std::optional<double> Height() const override { return height_; }
    // A refused dimension rejects the whole call and changes nothing, not even the position. The
    // caller has to try again without that dimension, which is why width and height are optional.
    bool Move(std::int32_t left, std::int32_t top, std::optional<std::int32_t> width,
              std::optional<std::int32_t> height) override {
        if ((height && refuseHeight) || (width && refuseWidth))
            return false;
        left_ = left;
        top_ = top;
        if (width)
            width_ = *width;
        if (height)
            height_ = *height;
        ++moves;
        return true;
    }

    // Empty for a control outside a control array; set by tests that need to tell controls of the
    // same name apart.
    std::optional<std::int32_t> index_;
    bool refuseHeight = false, refuseWidth = false;
    // Counts accepted moves; a refused call returns before reaching it.
    int moves = 0;
    std::string name_;
    double left_, top_, width_, height_;
};

// A line shape: scaled through its end points.
class FakeLine : public ResizeControlGeometry {
  public:
    // All lines share the name "Line1", so two lines on one form need different indexes to get
    // records of their own.
    FakeLine(double x1, double y1, double x2, double y2, std::int32_t index = 0)
        : index_(index), x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
    std::string Name() const override { return "Line1"; }
    std::optional<std::int32_t> Index() const override { return index_; }
    bool IsLine() const override { return true; }
    // A line cannot be moved as a box, so this refuses and the module has to go through the four
    // end-point setters.
    bool Move(std::int32_t, std::int32_t, std::optional<std::int32_t>, std::optional<std::int32_t>) override {
        return false;
    }
    std::optional<double> X1() const override { return x1_; }
    std::optional<double> Y1() const override { return y1_; }
    std::optional<double> X2() const override { return x2_; }
    std::optional<double> Y2() const override { return y2_; }
    // The comma expression stores the value and then returns true, meaning the coordinate was
    // accepted.
    bool SetX1(std::int32_t v) override { return x1_ = v, true; }
    bool SetY1(std::int32_t v) override { return y1_ = v, true; }
    bool SetX2(std::int32_t v) override { return x2_ = v, true; }
    bool SetY2(std::int32_t v) override { return y2_ = v, true; }
    std::int32_t index_;
    double x1_, y1_, x2_, y2_;
};

class FakeForm : public ResizeFormGeometry {
  public:
    std::string Name() const override { return name; }
    double Top() const override { return top; }
    double Left() const override { return 0; }
    double Height() const override { return height; }
    double Width() const override { return width; }
    double ScaleHeight() const override { return scaleHeight; }
    double ScaleWidth() const override { return scaleWidth; }
    bool Visible() const override { return visible; }
    void SetVisible(bool v) override { visible = v; }
    bool IsMdiChild() const override { return mdiChild; }
    // Setting the outer size makes the client area equally large, as if the window had no frame.
    // The start values below do differ (9000 outside, 8000 inside), which matters for the numbers
    // in the MDI test.
    void SetHeight(double h) override { height = h, scaleHeight = h; }
    void SetWidth(double w) override { width = w, scaleWidth = w; }
    std::vector<ResizeControlGeometry*> Controls() override { return controls; }

    // Changes the client area and runs the resize handler, as a user's drag would.
    void ResizeTo(ResizeModule& module, double w, double h) {
        scaleWidth = w;
        scaleHeight = h;
        module.ResizeForm(*this);
    }

    std::string name = "frmMain";
    double top = 100, height = 6000, width = 9000, scaleHeight = 5000, scaleWidth = 8000;
    bool visible = true, mdiChild = false;
    // Not owned: the tests put the addresses of local controls here. Their order is also the order
    // of the control records.
    std::vector<ResizeControlGeometry*> controls;
};

TEST(Resize, FirstResizeRecordsAndLaterOnesScaleFromTheRecords) {
    ResizeModule module;
    FakeForm form;
    FakeControl a("cmdBackup", 1000, 2000, 333, 401);
    FakeControl b("lstSources", 10, 20, 30, 40);
    form.controls = {&a, &b};

    module.ResizeForm(form);  // the window is shown: nothing moves
    EXPECT_EQ(a.left_, 1000);
    EXPECT_EQ(a.width_, 333);
    ASSERT_EQ(module.FormRecords().size(), 1u);
    EXPECT_EQ(module.ControlRecords().size(), 2u);

    form.ResizeTo(module, 16000, 5000);  // twice as wide
    EXPECT_EQ(a.left_, 2000);
    EXPECT_EQ(a.width_, 666);
    EXPECT_EQ(a.top_, 2000);
    EXPECT_EQ(a.height_, 401);

    form.ResizeTo(module, 8000, 2500);  // back to the width, half the height
    EXPECT_EQ(a.left_, 1000);
    EXPECT_EQ(a.top_, 1000);
    EXPECT_EQ(a.height_, 200);  // 401 × 50 ÷ 100, remainder dropped

    // 150.6 % scales by 150 %: 333 becomes 499.
    form.ResizeTo(module, 12048, 5000);
    EXPECT_EQ(module.WidthPercent(form), 150);
    EXPECT_EQ(a.width_, 499);
    EXPECT_EQ(a.left_, 1500);

    // Very small, then normal again: every resize starts from the records, nothing accumulates.
    form.ResizeTo(module, 80, 50);
    // 80 of 8000 is 1 %, and 30 * 1 / 100 drops to 0. Scaling from the current width could never
    // get back from 0 to the 30 expected below.
    EXPECT_EQ(b.width_, 0);
    form.ResizeTo(module, 8000, 5000);
    EXPECT_EQ(a.left_, 1000);
    EXPECT_EQ(a.top_, 2000);
    EXPECT_EQ(a.width_, 333);
    EXPECT_EQ(a.height_, 401);
    EXPECT_EQ(b.left_, 10);
    EXPECT_EQ(b.width_, 30);
    // Later resizes reuse the records; a second record for the same window would mean a new
    // reference size.
    EXPECT_EQ(module.FormRecords().size(), 1u);
    EXPECT_EQ(module.ControlRecords().size(), 2u);
}

// A control on an unselected tab is parked by taking kParkOffset off its left, which makes it
// negative. The module must add the offset back before scaling and take it off again afterwards:
// 100 becomes 200, then 200 - kParkOffset. Scaling the parked number itself would scale the offset
// too.
TEST(Resize, ParkedControlsAndLinesStayParkedAtTheirScaledPlace) {
    ResizeModule module;
    FakeForm form;
    FakeControl parked("chkHidden", 100 - kParkOffset, 300, 200, 100);
    FakeLine line(40 - kParkOffset, 10, 400 - kParkOffset, 10);
    FakeLine shown(40, 10, 400, 20, 1);  // the grey and the white line of one separator
    form.controls = {&parked, &line, &shown};
    module.ResizeForm(form);
    EXPECT_EQ(module.ControlRecords()[0].Left, 100);  // recorded unparked
    // For a line, the record's Width holds the unparked X2, here 400, and not the length of 360.
    EXPECT_EQ(module.ControlRecords()[1].Width, 400);

    form.ResizeTo(module, 16000, 10000);
    EXPECT_EQ(parked.left_, 200 - kParkOffset);
    EXPECT_EQ(parked.top_, 600);
    EXPECT_EQ(parked.width_, 400);
    EXPECT_EQ(line.x1_, 80 - kParkOffset);
    EXPECT_EQ(line.x2_, 800 - kParkOffset);
    EXPECT_EQ(line.y1_, 20);
    EXPECT_EQ(shown.x1_, 80);
    EXPECT_EQ(shown.x2_, 800);
    EXPECT_EQ(shown.y2_, 40);

    // Its tab is selected: the control shows at the scaled place on the next resize.
    parked.left_ += kParkOffset;
    form.ResizeTo(module, 16000, 10000);
    EXPECT_EQ(parked.left_, 200);
}

// The limit for a window's top is 30000: at 30000 and 31000 nothing happens, at 29999 the window
// is scaled.
TEST(Resize, WindowsThatMustNotBeScaledAreLeftAlone) {
    ResizeModule module;
    FakeForm form;
    FakeControl a("cmdBackup", 1000, 2000, 300, 400);
    form.controls = {&a};

    form.top = 30000;  // minimised or parked off screen: not even recorded
    module.ResizeForm(form);
    EXPECT_TRUE(module.FormRecords().empty());

    form.top = 100;  // no client area yet: recorded only once it has one
    // A recorded width of 0 would later be the divisor of the percentage, so such a size must not
    // become the reference.
    form.ResizeTo(module, 0, 5000);
    EXPECT_TRUE(module.FormRecords().empty());
    form.ResizeTo(module, 8000, 5000);
    ASSERT_EQ(module.FormRecords().size(), 1u);
    EXPECT_EQ(module.FormRecords()[0].ScaleWidth, 8000);

    form.top = 31000;
    // The skipped resize loses nothing. The next one that is let through compares the same 16000
    // with the recorded 8000 and moves the control to 2000.
    form.ResizeTo(module, 16000, 5000);
    EXPECT_EQ(a.left_, 1000);
    form.top = 29999;
    form.ResizeTo(module, 16000, 5000);
    EXPECT_EQ(a.left_, 2000);
    // The early returns must not leave the busy flag set, or later resizes would be ignored.
    EXPECT_FALSE(module.Busy());

    // A control added after the window was recorded has no reference and stays where it is.
    FakeControl late("lblLate", 50, 50, 50, 50);
    form.controls.push_back(&late);
    form.ResizeTo(module, 8000, 5000);
    EXPECT_EQ(late.left_, 50);
    EXPECT_EQ(a.left_, 1000);
}

// A control that refuses a size is tried again with less: without the height it still takes the
// new width, and if it refuses both it still takes the new position.
TEST(Resize, RefusedSizesStillMoveAndControlArraysAreMatchedByIndex) {
    ResizeModule module;
    FakeForm form;
    FakeControl noHeight("lblFixed", 100, 100, 100, 100);
    noHeight.refuseHeight = true;
    FakeControl noSize("picLogo", 100, 100, 100, 100);
    noSize.refuseHeight = noSize.refuseWidth = true;
    // Two members of one control array, equal in name. Matched by name alone, the second would be
    // scaled from the first one's record and land at 20 instead of 1000.
    FakeControl first("Option", 10, 10, 10, 10), second("Option", 500, 10, 10, 10);
    first.index_ = 0;
    second.index_ = 1;
    form.controls = {&noHeight, &noSize, &first, &second};
    module.ResizeForm(form);
    form.ResizeTo(module, 16000, 10000);
    EXPECT_EQ(noHeight.left_, 200);
    EXPECT_EQ(noHeight.width_, 200);
    EXPECT_EQ(noHeight.height_, 100);
    EXPECT_EQ(noSize.left_, 200);
    EXPECT_EQ(noSize.top_, 200);
    EXPECT_EQ(noSize.width_, 100);
    EXPECT_EQ(first.left_, 20);
    EXPECT_EQ(second.left_, 1000);

    // Records belong to their window: the same control name on another window is another record.
    FakeForm other;
    // Records are looked up by window name, so the second form must not keep the default
    // "frmMain".
    other.name = "frmOther";
    FakeControl same("lblFixed", 7, 7, 7, 7);
    other.controls = {&same};
    module.ResizeForm(other);
    // The result is a position in the shared record list: the four controls of frmMain take 0 to
    // 3, so the first one of the other window is 4.
    EXPECT_EQ(module.FindControlRecord(same, "frmOther"), 4);
    EXPECT_EQ(module.FindControlRecord(noHeight, "frmMain"), 0);
    // A negative left counts as parked and gets the offset added; 0 is an ordinary visible place
    // and stays.
    EXPECT_EQ(UnhideLeft(-1), kParkOffset - 1);
    EXPECT_EQ(UnhideLeft(0), 0);
}

// A resize raised while the controls are moving (as moving a control of a real window can) must
// not run inside the running one.
class ReentrantControl : public FakeControl {
  public:
    ReentrantControl(ResizeModule& module, FakeForm& form)
        : FakeControl("cmdBusy", 100, 100, 100, 100), module_(module), form_(form) {}
    bool Move(std::int32_t l, std::int32_t t, std::optional<std::int32_t> w,
              std::optional<std::int32_t> h) override {
        EXPECT_TRUE(module_.Busy());
        // Without the busy flag this call would move the control again, which would call
        // ResizeForm again, without end.
        module_.ResizeForm(form_);  // must return at once
        return FakeControl::Move(l, t, w, h);
    }
    ResizeModule& module_;
    FakeForm& form_;
};

TEST(Resize, BusyFlagStopsAResizeInsideAResize) {
    ResizeModule module;
    FakeForm form;
    ReentrantControl control(module, form);
    form.controls = {&control};
    module.ResizeForm(form);
    form.ResizeTo(module, 16000, 5000);
    // ResizeForm ran twice from outside, once to record and once for the doubled width.
    EXPECT_EQ(control.moves, 6);  // three moves per resize, none from the nested calls
    EXPECT_EQ(control.left_, 200);
    EXPECT_FALSE(module.Busy());
}

TEST(Resize, MdiChildIsFittedToItsControlsOnceAndGivenItsSizeBack) {
    ResizeModule module;
    FakeForm form;
    form.mdiChild = true;
    FakeControl a("txtA", 1000, 1000, 2000, 500);
    FakeLine line(0, 4000, 6000, 4000);
    form.controls = {&a, &line};
    form.visible = false;
    module.ResizeForm(form);
    // Recorded at the fitted size: right edge 6000 + 200, bottom 4000 + 500.
    ASSERT_EQ(module.FormRecords().size(), 1u);
    EXPECT_EQ(module.FormRecords()[0].ScaleWidth, 6200);
    EXPECT_EQ(module.FormRecords()[0].ScaleHeight, 4500);
    // Then its own size again, with the controls scaled to it.
    EXPECT_EQ(form.width, 9000);
    EXPECT_EQ(form.height, 6000);
    // The form's own width of 9000 is also its client width after SetWidth, so the scale is 900000
    // / 6200 = 145 % in whole numbers and the left becomes 1450.
    EXPECT_EQ(a.left_, 1000 * (900000 / 6200) / 100);
    // The window was hidden before the call and must still be hidden after it.
    EXPECT_FALSE(form.visible);
}

TEST(ResizeQt, MainWindowWidgetsOutsideLayoutsFollowTheClientArea) {
    QMainWindow window;
    window.setObjectName("frmMain");
    auto* client = new QWidget(&window);
    window.setCentralWidget(client);
    auto* button = new QPushButton("Backup", client);
    button->setObjectName("cmdBackup");
    button->setGeometry(100, 50, 120, 30);
    auto* unnamed = new QLabel("x", client);
    unnamed->setGeometry(10, 10, 10, 10);
    auto* boxed = new QWidget(client);
    boxed->setObjectName("Frame1");
    boxed->setGeometry(300, 100, 200, 100);
    auto* inLayout = new QLabel("in a layout", boxed);
    inLayout->setObjectName("lblInLayout");
    auto* layout = new QVBoxLayout(boxed);
    layout->addWidget(inLayout);
    client->resize(600, 400);

    QtFormGeometry geometry(&window);
    std::vector<std::string> names;
    for (auto* control : geometry.Controls())
        names.push_back(control->Name());
    // The label without an object name is left out, having no name to record it by. The label
    // inside the layout is left out because its layout sets its geometry. Frame1 holds a layout
    // but is not placed by one, so it is scaled.
    EXPECT_EQ(names, (std::vector<std::string>{"cmdBackup", "Frame1"}));

    ResizeModule module;
    module.ResizeForm(geometry);
    EXPECT_EQ(button->geometry(), QRect(100, 50, 120, 30));
    client->resize(1200, 600);
    // A new geometry object for the same window finds the earlier records, since they are matched
    // by name and not by object. The client area went from 600 x 400 to 1200 x 600, so widths
    // scale by 200 % and heights by 150 %: 120 x 30 becomes 240 x 45.
    QtFormGeometry later(&window);
    module.ResizeForm(later);
    EXPECT_EQ(button->geometry(), QRect(200, 75, 240, 45));
    EXPECT_EQ(boxed->geometry(), QRect(600, 150, 400, 150));
    EXPECT_EQ(unnamed->geometry(), QRect(10, 10, 10, 10));
}

}  // namespace
}  // namespace ark
