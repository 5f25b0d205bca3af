/*
 * Paints the icons with QPainter on transparent 16 x 16 pixmaps. PaintContentsImage hands its
 * painter to Paint, which chooses the drawing by image number and builds several from the shared
 * Folder, Sheet, Lines and OfficeSheet. These helpers leave their pen, brush or font set in the
 * painter, so a later step must set whatever it needs to differ. Later shapes cover earlier ones,
 * which makes the drawing order part of each picture.
 */
#include "ui/restore_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

namespace ark {

namespace {

constexpr int kSize = 16;

QPixmap Blank() {
    QPixmap pixmap(kSize, kSize);
    // A new pixmap's content is undefined until filled, and whatever the drawings leave untouched
    // must stay transparent.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void Folder(QPainter& p, bool open) {
    const QColor edge(150, 110, 20), body(240, 200, 80), light(255, 230, 140);
    p.setPen(edge);
    p.setBrush(body);
    p.drawPolygon(
        QPolygon({QPoint(1, 3), QPoint(6, 3), QPoint(7, 5), QPoint(14, 5), QPoint(14, 13), QPoint(1, 13)}));
    // The lighter front is drawn over the body with the same edge pen; its top is shifted two
    // pixels to the right of its bottom, so it seems to lean forward.
    if (open) {
        p.setBrush(light);
        p.drawPolygon(QPolygon({QPoint(3, 7), QPoint(15, 7), QPoint(13, 13), QPoint(1, 13)}));
    }
}

// A sheet of paper with a folded corner; the callers draw its content on top.
void Sheet(QPainter& p, const QColor& paper = Qt::white) {
    p.setPen(QColor(90, 90, 90));
    p.setBrush(paper);
    p.drawPolygon(QPolygon({QPoint(3, 1), QPoint(10, 1), QPoint(13, 4), QPoint(13, 14), QPoint(3, 14)}));
    // These two lines meet at (10, 4) and close the triangle of the fold against the slanted
    // corner of the outline.
    p.drawLine(10, 1, 10, 4);
    p.drawLine(10, 4, 13, 4);
}

void Lines(QPainter& p, const QColor& colour, int from = 6, int to = 12) {
    p.setPen(colour);
    // Both ends count: the defaults give four lines, at y 6, 8, 10 and 12, while image 16 starts
    // at 4 and gets five.
    for (int y = from; y <= to; y += 2)
        p.drawLine(5, y, 11, y);
}

// A sheet with a coloured band and a letter: the office documents.
void OfficeSheet(QPainter& p, const QColor& colour, char letter) {
    Sheet(p);
    // Fills x 4 to 12 and y 5 to 12, just inside the sheet's side lines at x 3 and 13.
    p.fillRect(4, 5, 9, 8, colour);
    p.setPen(Qt::white);
    QFont font;
    // Sized in pixels, not points, so the letter fits the band whatever the screen's resolution.
    font.setPixelSize(8);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(4, 5, 9, 8), Qt::AlignCenter, QString(QChar(letter)));
}

void Paint(QPainter& p, int image) {
    switch (image) {
        case 1:
            Folder(p, false);
            break;
        case 2:
            Folder(p, true);
            break;
        case 3:
            Sheet(p);
            Lines(p, QColor(160, 160, 160));
            break;
        case 4: {  // library: a gear on a sheet
            Sheet(p);
            p.setPen(QColor(70, 70, 140));
            p.setBrush(QColor(130, 130, 200));
            p.drawEllipse(QPoint(8, 9), 3, 3);
            // Each point is the top-left pixel of a 2 x 2 tooth on the rim: (7, 5) covers x 7 to 8
            // and y 5 to 6. The white hub comes last, on top of the disc.
            for (const QPoint tooth : {QPoint(7, 5), QPoint(7, 12), QPoint(4, 8), QPoint(11, 8)})
                p.fillRect(tooth.x(), tooth.y(), 2, 2, QColor(70, 70, 140));
            p.setBrush(Qt::white);
            p.drawEllipse(QPoint(8, 9), 1, 1);
            break;
        }
        case 5:  // archive: a box with a zip line
            p.setPen(QColor(100, 70, 20));
            p.setBrush(QColor(200, 160, 90));
            p.drawRect(2, 3, 11, 11);
            p.setPen(QColor(60, 60, 60));
            for (int y = 3; y < 14; y += 2)
                p.drawLine(7, y, 8, y);
            break;
        case 6:  // installer: four coloured panes
            // Each pane is five pixels wide, x 2 to 6 and 9 to 13, which leaves a transparent
            // two-pixel cross between them.
            p.fillRect(2, 2, 5, 5, QColor(230, 60, 40));
            p.fillRect(9, 2, 5, 5, QColor(60, 180, 60));
            p.fillRect(2, 9, 5, 5, QColor(40, 110, 230));
            p.fillRect(9, 9, 5, 5, QColor(250, 200, 30));
            break;
        case 7: {  // font: a large A
            Sheet(p);
            QFont font;
            font.setPixelSize(11);
            font.setBold(true);
            p.setFont(font);
            p.setPen(QColor(30, 30, 30));
            p.drawText(QRect(3, 3, 11, 11), Qt::AlignCenter, "A");
            break;
        }
        case 8:  // web page: a globe
            p.setPen(QColor(20, 80, 160));
            p.setBrush(QColor(110, 170, 240));
            p.drawEllipse(2, 2, 12, 12);
            p.drawLine(2, 8, 14, 8);
            p.drawEllipse(5, 2, 6, 12);
            break;
        case 9:  // sound: a note
            p.setPen(QColor(30, 30, 30));
            p.setBrush(QColor(30, 30, 30));
            p.drawEllipse(3, 10, 4, 3);
            p.drawEllipse(9, 9, 4, 3);
            // The stems rise from the right side of each note head, and the last line joins their
            // upper ends as the beam.
            p.drawLine(6, 11, 6, 3);
            p.drawLine(12, 10, 12, 2);
            p.drawLine(6, 3, 12, 2);
            break;
        case 10:  // video: a film strip
            p.fillRect(2, 2, 12, 12, QColor(40, 40, 40));
            p.setPen(Qt::white);
            // Gives holes at y 3, 6, 9 and 12 along both edges of the strip.
            for (int y = 3; y < 14; y += 3) {
                p.drawPoint(3, y);
                p.drawPoint(12, y);
            }
            p.fillRect(5, 4, 6, 8, QColor(120, 170, 230));
            break;
        case 11:  // picture: a landscape
            p.setPen(QColor(80, 80, 80));
            p.setBrush(QColor(150, 200, 250));
            p.drawRect(1, 3, 13, 10);
            // Without a pen the hills and the sun get no outline; the frame above is already
            // drawn.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(60, 150, 60));
            p.drawPolygon(
                QPolygon({QPoint(2, 13), QPoint(6, 7), QPoint(9, 11), QPoint(11, 9), QPoint(14, 13)}));
            p.setBrush(QColor(250, 220, 50));
            p.drawEllipse(10, 4, 3, 3);
            break;
        case 12:  // database: a cylinder
            p.setPen(QColor(120, 30, 30));
            p.setBrush(QColor(200, 70, 70));
            p.drawRect(3, 4, 10, 8);
            p.drawEllipse(3, 10, 10, 4);
            // The bottom ellipse has covered the body's lower line. This fill without a pen now
            // hides the ellipse's upper arc, and starts at x 4 to spare the side line at x 3. The
            // lid must come last, over the top edge.
            p.setPen(Qt::NoPen);
            p.drawRect(4, 4, 9, 8);
            p.setPen(QColor(120, 30, 30));
            p.setBrush(QColor(230, 130, 130));
            p.drawEllipse(3, 2, 10, 4);
            break;
        case 13:
            OfficeSheet(p, QColor(30, 130, 60), 'X');
            break;
        case 14:
            OfficeSheet(p, QColor(210, 90, 40), 'P');
            break;
        case 15:
            OfficeSheet(p, QColor(40, 80, 180), 'W');
            break;
        case 16:
            Sheet(p);
            Lines(p, QColor(40, 40, 40), 4, 12);
            break;
        // A number outside 1 to 16 draws nothing and leaves the icon fully transparent.
        default:
            break;
    }
}

QPixmap Cabinet() {
    QPixmap pixmap = Blank();
    QPainter p(&pixmap);
    p.setPen(QColor(70, 70, 70));
    p.setBrush(QColor(170, 170, 180));
    p.drawRect(3, 1, 10, 14);
    // Each y is the top of a drawer, with its handle two pixels lower, at y 3, 8 and 13.
    for (int y : {1, 6, 11}) {
        p.drawLine(3, y, 13, y);
        p.fillRect(7, y + 2, 3, 1, QColor(40, 40, 40));
    }
    return pixmap;
}

}  // namespace

QPixmap PaintContentsImage(int image) {
    QPixmap pixmap = Blank();
    QPainter p(&pixmap);
    // With antialiasing on, one-pixel lines at whole coordinates would blur across two pixels.
    p.setRenderHint(QPainter::Antialiasing, false);
    Paint(p, image);
    return pixmap;
}

std::vector<QIcon> MakeContentsImages() {
    std::vector<QIcon> images;
    images.reserve(16);
    // Image n lands at index n - 1, so the order must follow the case numbers in Paint.
    for (int image = 1; image <= 16; ++image)
        images.emplace_back(PaintContentsImage(image));
    return images;
}

std::vector<QIcon> MakeSelectionImages() {
    return {QIcon(PaintContentsImage(1)), QIcon(Cabinet())};
}

}  // namespace ark
