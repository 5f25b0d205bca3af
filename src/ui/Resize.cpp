#include "ui/Resize.h"

#include <QLayout>
#include <QMainWindow>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <map>

namespace ark {
namespace {

// A property value as a record holds it: the nearest whole number, halves to even.
std::int32_t Whole(double value) {
    return static_cast<std::int32_t>(std::nearbyint(value));
}

// value × percent ÷ 100, dropping the remainder, in a width that cannot overflow.
std::int32_t Scale(std::int32_t value, std::int32_t percent) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(value) * percent / 100);
}

// The current client size as a whole percentage of the recorded one. A record of size 0 is never
// made (ResizeForm waits for a client area), so the guard only covers direct calls.
std::int32_t Percent(double current, std::int32_t recorded) {
    if (recorded == 0)
        return 100;
    return static_cast<std::int32_t>(static_cast<std::int64_t>(std::nearbyint(current * 100)) / recorded);
}

bool IsNegative(const std::optional<double>& value) {
    return value && *value < 0;
}

}  // namespace

std::int32_t UnhideLeft(std::int32_t left) {
    return left < 0 ? left + kParkOffset : left;
}

void ResizeModule::ResizeForm(ResizeFormGeometry& form) {
    if (busy_)
        return;
    busy_ = true;
    const bool firstTime = FindFormRecord(form) < 0;
    // A window first seen without a client area would record a size of 0 and every later
    // percentage would divide by it: it is recorded at its first resize that has an area.
    const bool noArea = Whole(form.ScaleWidth()) == 0 || Whole(form.ScaleHeight()) == 0;
    if (form.Top() < kParkedFormTop && !(firstTime && noArea)) {
        const bool visible = form.Visible();
        const bool mdiFirst = firstTime && form.IsMdiChild();
        const double height = form.Height();
        const double width = form.Width();
        if (mdiFirst)
            GrowMdiChild(form);
        for (ResizeControlGeometry* control : form.Controls())
            ResizeControl(*control, form);
        if (!form.IsMdiChild()) {
            form.SetVisible(visible);
        } else if (mdiFirst) {
            form.SetHeight(height);
            form.SetWidth(width);
            for (ResizeControlGeometry* control : form.Controls())
                ResizeControl(*control, form);
        }
    }
    busy_ = false;
}

void ResizeModule::GrowMdiChild(ResizeFormGeometry& form) {
    double right = 0, bottom = 0;
    for (ResizeControlGeometry* control : form.Controls()) {
        if (control->IsLine()) {
            for (const auto& x : {control->X1(), control->X2()})
                if (x)
                    right = std::max(right, *x + 200);
            for (const auto& y : {control->Y1(), control->Y2()})
                if (y)
                    bottom = std::max(bottom, *y + 500);
        } else {
            const auto left = control->Left(), width = control->Width();
            const auto top = control->Top(), height = control->Height();
            if (left && width)
                right = std::max(right, *left + *width + 200);
            if (top && height)
                bottom = std::max(bottom, *top + *height + 500);
        }
    }
    form.SetHeight(bottom);
    form.SetWidth(right);
}

void ResizeModule::ResizeControl(ResizeControlGeometry& control, ResizeFormGeometry& form) {
    const std::int32_t sy = HeightPercent(form);
    const std::int32_t sx = WidthPercent(form);
    const int r = FindControlRecord(control, form.Name());
    // A control created after the window was recorded has no reference geometry: left as it is.
    if (r < 0)
        return;
    const GeometryRecord& rec = controls_[static_cast<std::size_t>(r)];
    if (control.IsLine()) {
        std::int32_t x1 = Scale(rec.Left, sx);
        std::int32_t x2 = Scale(rec.Width, sx);
        if (IsNegative(control.X1()))
            x1 -= kParkOffset;
        if (IsNegative(control.X2()))
            x2 -= kParkOffset;
        control.SetX1(x1);
        control.SetY1(Scale(rec.Top, sy));
        control.SetX2(x2);
        control.SetY2(Scale(rec.Height, sy));
        return;
    }
    std::int32_t left = Scale(rec.Left, sx);
    if (IsNegative(control.Left()))
        left -= kParkOffset;
    const std::int32_t top = Scale(rec.Top, sy);
    const std::int32_t width = Scale(rec.Width, sx);
    const std::int32_t height = Scale(rec.Height, sy);
    // A control that refuses a height still gets its width and place; one that refuses a width
    // too still gets its place.
    control.Move(left, top, width, height);
    control.Move(left, top, width, std::nullopt);
    control.Move(left, top, std::nullopt, std::nullopt);
}

int ResizeModule::RegisterForm(ResizeFormGeometry& form) {
    GeometryRecord rec;
    rec.Name = form.Name();
    rec.Top = Whole(form.Top());
    rec.Left = Whole(form.Left());
    rec.Height = Whole(form.Height());
    rec.Width = Whole(form.Width());
    rec.ScaleHeight = Whole(form.ScaleHeight());
    rec.ScaleWidth = Whole(form.ScaleWidth());
    forms_.push_back(std::move(rec));
    const int position = static_cast<int>(forms_.size()) - 1;
    for (const ResizeControlGeometry* control : form.Controls())
        if (FindControlRecord(*control, forms_.back().Name) < 0)
            AddControlRecord(*control, forms_.back().Name);
    return position;
}

int ResizeModule::FindFormRecord(const ResizeFormGeometry& form) const {
    const std::string name = form.Name();
    for (std::size_t i = 0; i < forms_.size(); ++i)
        if (forms_[i].Name == name)
            return static_cast<int>(i);
    return -1;
}

int ResizeModule::FindControlRecord(const ResizeControlGeometry& control, const std::string& formName) const {
    const std::string name = control.Name();
    const auto index = control.Index();
    for (std::size_t i = 0; i < controls_.size(); ++i) {
        const GeometryRecord& rec = controls_[i];
        if (rec.FormName == formName && rec.Name == name && (!index || rec.Index == *index))
            return static_cast<int>(i);
    }
    return -1;
}

int ResizeModule::AddControlRecord(const ResizeControlGeometry& control, const std::string& formName) {
    GeometryRecord rec;
    rec.Name = control.Name();
    rec.Index = control.Index().value_or(0);
    rec.FormName = formName;
    // A missing property leaves its field 0, as a failed read does.
    auto get = [](const std::optional<double>& value) { return value ? Whole(*value) : 0; };
    if (control.IsLine()) {
        rec.Top = get(control.Y1());
        rec.Left = UnhideLeft(get(control.X1()));
        rec.Height = get(control.Y2());
        rec.Width = UnhideLeft(get(control.X2()));
    } else {
        rec.Top = get(control.Top());
        rec.Left = UnhideLeft(get(control.Left()));
        rec.Height = get(control.Height());
        rec.Width = get(control.Width());
    }
    controls_.push_back(std::move(rec));
    return static_cast<int>(controls_.size()) - 1;
}

int ResizeModule::RecordFor(ResizeFormGeometry& form) {
    const int r = FindFormRecord(form);
    return r >= 0 ? r : RegisterForm(form);
}

std::int32_t ResizeModule::WidthPercent(ResizeFormGeometry& form) {
    const int r = RecordFor(form);
    return Percent(form.ScaleWidth(), forms_[static_cast<std::size_t>(r)].ScaleWidth);
}

std::int32_t ResizeModule::HeightPercent(ResizeFormGeometry& form) {
    const int r = RecordFor(form);
    return Percent(form.ScaleHeight(), forms_[static_cast<std::size_t>(r)].ScaleHeight);
}

// ---- Qt adapter ----

// One widget behind the control interface; its geometry is relative to its parent, as a
// control's is to its container.
class QtFormGeometry::Control : public ResizeControlGeometry {
  public:
    Control(QWidget* widget, std::int32_t index) : widget_(widget), index_(index) {}
    std::string Name() const override { return widget_->objectName().toStdString(); }
    std::optional<std::int32_t> Index() const override { return index_; }
    std::optional<double> Left() const override { return widget_->x(); }
    std::optional<double> Top() const override { return widget_->y(); }
    std::optional<double> Width() const override { return widget_->width(); }
    std::optional<double> Height() const override { return widget_->height(); }
    bool Move(std::int32_t left, std::int32_t top, std::optional<std::int32_t> width,
              std::optional<std::int32_t> height) override {
        if (!width && !height) {
            widget_->move(left, top);
        } else {
            widget_->setGeometry(left, top, width.value_or(widget_->width()),
                                 height.value_or(widget_->height()));
        }
        return true;
    }

  private:
    QWidget* widget_;
    std::int32_t index_;
};

namespace {

// The client area: a main window's central widget, else the window itself.
QWidget* ClientOf(QWidget* window) {
    if (auto* main = qobject_cast<QMainWindow*>(window); main && main->centralWidget())
        return main->centralWidget();
    return window;
}

// Widgets that the resizer places: named by the program (Qt names its inner parts "qt_..."),
// not windows of their own, and not placed by a layout of their parent.
bool IsPlacedControl(const QWidget* widget) {
    const QString name = widget->objectName();
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || widget->isWindow())
        return false;
    const QWidget* parent = widget->parentWidget();
    return parent && !parent->layout();
}

}  // namespace

QtFormGeometry::QtFormGeometry(QWidget* window) : window_(window), client_(ClientOf(window)) {
    std::map<QString, std::int32_t> seen;
    for (QWidget* widget : client_->findChildren<QWidget*>()) {
        if (!IsPlacedControl(widget))
            continue;
        // Only widgets inside the window's own tree, not those of child windows (dialogs).
        if (widget->window() != window_)
            continue;
        controls_.emplace_back(widget, seen[widget->objectName()]++);
    }
    for (Control& control : controls_)
        pointers_.push_back(&control);
}

QtFormGeometry::~QtFormGeometry() = default;

std::string QtFormGeometry::Name() const {
    return window_->objectName().toStdString();
}
double QtFormGeometry::Top() const {
    return window_->y();
}
double QtFormGeometry::Left() const {
    return window_->x();
}
double QtFormGeometry::Height() const {
    return window_->height();
}
double QtFormGeometry::Width() const {
    return window_->width();
}
double QtFormGeometry::ScaleHeight() const {
    return client_->height();
}
double QtFormGeometry::ScaleWidth() const {
    return client_->width();
}
bool QtFormGeometry::Visible() const {
    return window_->isVisible();
}
void QtFormGeometry::SetVisible(bool visible) {
    // Showing or hiding a window from inside its own resize would raise further events for nothing.
    if (window_->isVisible() != visible)
        window_->setVisible(visible);
}
std::vector<ResizeControlGeometry*> QtFormGeometry::Controls() {
    return pointers_;
}

}  // namespace ark
