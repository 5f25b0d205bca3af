#include "ui/placement.h"

#include <QApplication>
#include <QMainWindow>
#include <QMargins>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace ark {
namespace {

// Room left between a window and the widget it is placed beside.
constexpr int kGap = 8;

// The frame of a window that has none yet is assumed to be like the main window's: a dialog is
// placed before the window manager has framed it.
QSize FrameSize(const QWidget* window, const QWidget* main) {
    const QRect frame = window->frameGeometry();
    if (frame.size() != window->size())
        return frame.size();
    const QRect mainFrame = main->frameGeometry();
    const QRect mainClient = main->geometry();
    const QMargins margins(mainClient.left() - mainFrame.left(), mainClient.top() - mainFrame.top(),
                           mainFrame.right() - mainClient.right(), mainFrame.bottom() - mainClient.bottom());
    return window->size().grownBy(margins);
}

// The screen area a window placed on `main` must stay in.
QRect ScreenArea(const QWidget* main) {
    const QScreen* screen = main->screen();
    return screen ? screen->availableGeometry() : QRect();
}

// Clamps a frame's top-left corner so the frame stays on `area` (its top-left first when it is
// larger than the area, so the title bar can still be reached).
QPoint KeepOn(QPoint topLeft, QSize frame, const QRect& area) {
    if (!area.isValid())
        return topLeft;
    topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - frame.width())));
    topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - frame.height())));
    return topLeft;
}

}  // namespace

QWidget* MainWindow() {
    QWidget* any = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!qobject_cast<QMainWindow*>(w))
            continue;
        if (w->isVisible())
            return w;
        if (!any)
            any = w;
    }
    return any;
}

void CentreOnMainWindow(QWidget* window) {
    QWidget* main = MainWindow();
    if (!window || !main || main == window || !main->isVisible())
        return;
    const QSize frame = FrameSize(window, main);
    const QPoint centre = main->frameGeometry().center();
    const QPoint topLeft(centre.x() - (frame.width() - 1) / 2, centre.y() - (frame.height() - 1) / 2);
    window->move(KeepOn(topLeft, frame, ScreenArea(main)));
}

void PlaceBeside(QWidget* window, const QWidget* anchor) {
    if (!window || !anchor || !anchor->isVisible()) {
        CentreOnMainWindow(window);
        return;
    }
    const QWidget* main = anchor->window();
    const QSize frame = FrameSize(window, main);
    const QRect beside(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
    const QRect area = ScreenArea(main);
    const int right = beside.right() + 1 + kGap;
    const int left = beside.left() - kGap - frame.width();
    int x = right;
    if (area.isValid() && right + frame.width() > area.right() + 1) {
        const int roomRight = area.right() + 1 - right;
        const int roomLeft = beside.left() - kGap - area.left();
        if (left >= area.left() || roomLeft > roomRight)
            x = left;
    }
    window->move(KeepOn(QPoint(x, beside.top()), frame, area));
}

}  // namespace ark
