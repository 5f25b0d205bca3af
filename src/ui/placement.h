#pragma once

class QWidget;

namespace ark {

// The program's main window: the visible top-level main window (else any), or null before one
// exists. Boxes and dialogs are parented to it and placed on it.
QWidget* MainWindow();

// Moves a top-level window so that its frame's centre is the main window's, kept on the main
// window's screen. For a window about to be shown (from its showEvent) the frame is taken to be
// as wide as the main window's. Without a visible main window the toolkit's own placement stays.
void CentreOnMainWindow(QWidget* window);

// Moves a top-level window beside `anchor` (a widget of the main window), top edges level: to its
// right, else to its left where the screen has no room on the right, else on the side with more
// room, kept on the screen. Without a visible anchor: CentreOnMainWindow.
void PlaceBeside(QWidget* window, const QWidget* anchor);

}  // namespace ark
