#pragma once

#include <QIcon>
#include <QPixmap>
#include <vector>

namespace ark {

// The small pictures of the restore windows, painted at run time (16 x 16, transparent where the
// classic image lists had their light-grey mask colour).

// The sixteen images of the contents tree, index 0 holding image 1: 1 closed folder, 2 open
// folder, 3 plain document, 4 library, 5 archive, 6 installer, 7 font, 8 web page, 9 sound,
// 10 video, 11 picture, 12 database, 13 spreadsheet, 14 presentation, 15 word processor, 16 text.
std::vector<QIcon> MakeContentsImages();
QPixmap PaintContentsImage(int image);

// The two images of the selection dialog: 1 a closed folder ("cf1"), 2 a filing cabinet ("file").
std::vector<QIcon> MakeSelectionImages();

}  // namespace ark
