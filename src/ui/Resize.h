#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace ark {

// Proportional resizing of a window's controls. The first resize of a window records its client
// area and every control's geometry; each later resize moves and sizes every control to the same
// fractions of the client area, in whole-percent steps, always starting again from the records.
// The engine works on the small geometry interfaces below, so it runs without a screen; the Qt
// adapter (QtFormGeometry) puts a window's widgets behind them.

// A control as the resizer sees it. A property the control does not have reads as nullopt; a
// setter that the control refuses answers false.
class ResizeControlGeometry {
  public:
    virtual ~ResizeControlGeometry() = default;
    virtual std::string Name() const = 0;
    // The index within a control array; nullopt for a control that has none.
    virtual std::optional<std::int32_t> Index() const { return std::nullopt; }
    // Line shapes are scaled through their end points instead of Left/Top/Width/Height.
    virtual bool IsLine() const { return false; }

    virtual std::optional<double> Left() const { return std::nullopt; }
    virtual std::optional<double> Top() const { return std::nullopt; }
    virtual std::optional<double> Width() const { return std::nullopt; }
    virtual std::optional<double> Height() const { return std::nullopt; }
    // Moves the control; without a width (height) the control keeps its own.
    virtual bool Move(std::int32_t left, std::int32_t top, std::optional<std::int32_t> width,
                      std::optional<std::int32_t> height) = 0;

    virtual std::optional<double> X1() const { return std::nullopt; }
    virtual std::optional<double> Y1() const { return std::nullopt; }
    virtual std::optional<double> X2() const { return std::nullopt; }
    virtual std::optional<double> Y2() const { return std::nullopt; }
    virtual bool SetX1(std::int32_t) { return false; }
    virtual bool SetY1(std::int32_t) { return false; }
    virtual bool SetX2(std::int32_t) { return false; }
    virtual bool SetY2(std::int32_t) { return false; }
};

// A window as the resizer sees it: its outer geometry, its client area (ScaleWidth/ScaleHeight)
// and its controls in the window's control order.
class ResizeFormGeometry {
  public:
    virtual ~ResizeFormGeometry() = default;
    virtual std::string Name() const = 0;
    virtual double Top() const = 0;
    virtual double Left() const = 0;
    virtual double Height() const = 0;
    virtual double Width() const = 0;
    virtual double ScaleHeight() const = 0;
    virtual double ScaleWidth() const = 0;
    virtual bool Visible() const = 0;
    virtual void SetVisible(bool visible) = 0;
    // A child window of a multiple-document frame is first grown to hold all its controls.
    virtual bool IsMdiChild() const { return false; }
    virtual void SetHeight(double) {}
    virtual void SetWidth(double) {}
    virtual std::vector<ResizeControlGeometry*> Controls() = 0;
};

// The recorded geometry of a window or a control, in the window's units.
struct GeometryRecord {
    std::string Name;
    std::int32_t Index = 0;
    std::string FormName;
    std::int32_t Top = 0;
    std::int32_t Left = 0;
    std::int32_t Height = 0;
    std::int32_t Width = 0;
    std::int32_t ScaleHeight = 0;
    std::int32_t ScaleWidth = 0;
};

// A control on a tab page that is not showing is parked this far to the left of its place.
inline constexpr std::int32_t kParkOffset = 75000;
// A window whose Top is at least this far down (minimised, or parked off screen) is left alone.
inline constexpr std::int32_t kParkedFormTop = 30000;

// A parked left coordinate moved back to its real place (negative values + 75000).
std::int32_t UnhideLeft(std::int32_t left);

// The module: its records and its busy flag.
class ResizeModule {
  public:
    // Rescales all controls of the window (the entry point, called from the window's resize handler).
    void ResizeForm(ResizeFormGeometry& form);
    void ResizeControl(ResizeControlGeometry& control, ResizeFormGeometry& form);
    // Records the window and each of its controls not yet recorded; the window record's position.
    int RegisterForm(ResizeFormGeometry& form);
    int FindFormRecord(const ResizeFormGeometry& form) const;
    int FindControlRecord(const ResizeControlGeometry& control, const std::string& formName) const;
    int AddControlRecord(const ResizeControlGeometry& control, const std::string& formName);
    // The current client width (height) as a whole percentage of the recorded one, rounded down.
    std::int32_t WidthPercent(ResizeFormGeometry& form);
    std::int32_t HeightPercent(ResizeFormGeometry& form);

    const std::vector<GeometryRecord>& FormRecords() const { return forms_; }
    const std::vector<GeometryRecord>& ControlRecords() const { return controls_; }
    bool Busy() const { return busy_; }

  private:
    int RecordFor(ResizeFormGeometry& form);
    void GrowMdiChild(ResizeFormGeometry& form);

    std::vector<GeometryRecord> forms_;
    std::vector<GeometryRecord> controls_;
    bool busy_ = false;
};

// The Qt adapter: a window, its client area (the central widget of a main window, else the window)
// and, as its controls, every named widget below the client area that no layout places (widgets in
// a layout already keep their proportions). Controls that share a name are told apart by their
// order, as the members of a control array are.
class QtFormGeometry : public ResizeFormGeometry {
  public:
    explicit QtFormGeometry(QWidget* window);
    ~QtFormGeometry() override;

    std::string Name() const override;
    double Top() const override;
    double Left() const override;
    double Height() const override;
    double Width() const override;
    double ScaleHeight() const override;
    double ScaleWidth() const override;
    bool Visible() const override;
    void SetVisible(bool visible) override;
    std::vector<ResizeControlGeometry*> Controls() override;

  private:
    class Control;
    QWidget* window_;
    QWidget* client_;
    std::vector<Control> controls_;
    std::vector<ResizeControlGeometry*> pointers_;
};

}  // namespace ark
