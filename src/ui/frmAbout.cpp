/*
 * Builds a Qt dialog entirely in code: a picture painted at run time, a column of labels, a
 * separator and two buttons, placed by nested layouts. The constructor makes the widgets, connects
 * them and then calls Form_Load, which fills in the title and the version text. Button clicks
 * arrive through Qt signals, while clicks on the web site label arrive through ClickFilter; both
 * end in the _Click methods. Closing with Escape is turned into a press of OK, so it takes the
 * same path through cmdOK_Click.
 */
#include "ui/frmAbout.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "platform/version.h"
#include "shell/settings.h"
#include "ui/modShell.h"
#include "ui/placement.h"

namespace ark {
namespace {

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, bool wrap) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(wrap);
    return label;
}

// The product picture, 195 x 87 pixels: the short name on a dark band with the long name below.
QPixmap ProductPicture() {
    QPixmap picture(195, 87);
    // A new pixmap holds undefined pixels; clearing it first keeps the corners outside the rounded
    // band transparent.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient band(0, 0, 0, 87);
    band.setColorAt(0, QColor(40, 62, 98));
    band.setColorAt(1, QColor(18, 30, 52));
    painter.setBrush(band);
    painter.setPen(Qt::NoPen);
    // The half-pixel inset keeps the antialiased edge inside the picture: 0.5 + 194 ends at 194.5
    // of 195, and 0.5 + 86 at 86.5 of 87.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 194, 86), 10, 10);
    painter.setPen(QColor(228, 134, 74));
    QFont big = painter.font();
    big.setBold(true);
    big.setPixelSize(40);
    painter.setFont(big);
    painter.drawText(QRect(0, 6, 195, 50), Qt::AlignCenter, QString::fromLatin1(AppVersion::kTitle));
    // This copies the font just set on the painter, so it starts bold at 40 pixels, and both must
    // be reset.
    QFont small = painter.font();
    small.setPixelSize(15);
    small.setBold(false);
    painter.setFont(small);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, 54, 195, 26), Qt::AlignCenter, QStringLiteral("Hoardwell"));
    return picture;
}

}  // namespace

// Passing the target as QObject parent ties the filter's lifetime to it, so callers need not keep
// the pointer.
ClickFilter::ClickFilter(QWidget* target, std::function<void()> onClick)
    : QObject(target), onClick_(std::move(onClick)) {
    target->installEventFilter(this);
    target->setCursor(Qt::PointingHandCursor);
}

// Acts on the release alone and consumes it when it counts as a click, so the widget's own release
// handling does not run then. Other events go on to the base class unchanged.
bool ClickFilter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto* widget = qobject_cast<QWidget*>(watched);
        // A click ends on the widget; a press dragged off it and released elsewhere is no click.
        if (mouse->button() == Qt::LeftButton && widget &&
            widget->rect().contains(mouse->position().toPoint())) {
            // The rectangle and the mouse position are both in the widget's own coordinates, so no
            // mapping is needed before this call.
            onClick_();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

frmAbout::frmAbout(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmAbout"));

    picIcon = MakeLabel(this, "picIcon", QString(), false);
    picIcon->setPixmap(ProductPicture());
    picIcon->setFixedSize(195, 87);
    lblTitle = MakeLabel(this, "lblTitle", QStringLiteral("Corvan Hoardwell"), false);
    QFont titleFont = lblTitle->font();
    titleFont.setBold(true);
    // Scales the inherited size instead of fixing one, so the title follows the user's font: 10
    // points become 15.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    lblTitle->setFont(titleFont);
    lblVersion = MakeLabel(this, "lblVersion", QString(), false);
    lblDescription = MakeLabel(
        this, "lblDescription",
        QStringLiteral(
            "This backup program is especially designed for backing up to external high-speed USB2.0 "
            "hard disk devices. It will also work with other setups. It checks the md5 signature of "
            "each file to make sure files are only backed up once, hence saving space on the backup "
            "drive."),
        true);
    lblDisclaimer =
        MakeLabel(this, "lblDisclaimer",
                  QStringLiteral("This software is free and is provided as is, without warranty of "
                                 "any kind. Its author accepts no liability for any loss or damage "
                                 "arising from its use."),
                  true);
    Label2 = MakeLabel(
        this, "Label2",
        QStringLiteral("Corvan also offers custom software, data recovery and backup planning."), true);
    Label1 = MakeLabel(this, "Label1", QStringLiteral("Support: ") + QString::fromStdString(SupportAddress()),
                       false);
    Label1->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblWebsite = MakeLabel(this, "lblWebsite",
                           QStringLiteral("Visit ") + QString::fromStdString(WebSiteAddress()) +
                               QStringLiteral(" for the latest version"),
                           false);
    // Works on a copy of the label's palette and takes the link colour from it, so the text
    // matches the current theme; the copy has no effect until it is set back.
    QPalette link = lblWebsite->palette();
    link.setColor(QPalette::WindowText, link.color(QPalette::Link));
    lblWebsite->setPalette(link);
    new ClickFilter(lblWebsite, [this] { lblWebsite_Click(); });

    // A sunken line draws the grey and the white line of the separator.
    Line1 = new QFrame(this);
    Line1->setObjectName(QStringLiteral("Line1"));
    Line1->setFrameShape(QFrame::HLine);
    Line1->setFrameShadow(QFrame::Sunken);

    cmdOK = new QPushButton(QStringLiteral("OK"), this);
    cmdOK->setObjectName(QStringLiteral("cmdOK"));
    cmdOK->setDefault(true);
    cmdSysInfo = new QPushButton(QStringLiteral("&System Info..."), this);
    cmdSysInfo->setObjectName(QStringLiteral("cmdSysInfo"));
    // In a QDialog a focused auto-default button takes over Enter. Turning that off here leaves
    // Enter with OK even while this button has the focus.
    cmdSysInfo->setAutoDefault(false);
    connect(cmdOK, &QPushButton::clicked, this, [this] { cmdOK_Click(); });
    connect(cmdSysInfo, &QPushButton::clicked, this, [this] { cmdSysInfo_Click(); });

    auto* heading = new QVBoxLayout;
    heading->addWidget(lblTitle);
    heading->addWidget(lblVersion);
    // The stretch takes the spare height, keeping title and version together at the top beside the
    // picture.
    heading->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(picIcon, 0, Qt::AlignTop);
    top->addLayout(heading, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(cmdOK);
    buttons->addWidget(cmdSysInfo);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(lblDescription);
    layout->addWidget(Line1);
    layout->addWidget(lblDisclaimer);
    layout->addWidget(Label2);
    layout->addWidget(Label1);
    layout->addWidget(lblWebsite);
    layout->addLayout(buttons);
    setMinimumWidth(480);

    // Must come after the labels exist, because it writes to lblVersion.
    Form_Load();
}

void frmAbout::Form_Load() {
    setWindowTitle(QStringLiteral("About ") + QString::fromLatin1(AppVersion::kTitle));
    // Each arg() fills the lowest-numbered marker left, so the order of the calls matters: 2, 1
    // and 7 give "Version 2.1.7".
    lblVersion->setText(QStringLiteral("Version %1.%2.%3")
                            .arg(AppVersion::kMajor)
                            .arg(AppVersion::kMinor)
                            .arg(AppVersion::kRevision));
}

void frmAbout::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Runs after the base handler, which may position the dialog itself and would otherwise
    // override the centring.
    CentreOnMainWindow(this);
}

void frmAbout::cmdOK_Click() {
    // Calls done() directly and not reject(), which would click OK again and recurse.
    done(QDialog::Accepted);
}

void frmAbout::cmdSysInfo_Click() {
    StartSysInfo();
}

void frmAbout::lblWebsite_Click() {
    OpenWebSiteOrSay(WebSiteAddress());
}

void frmAbout::reject() {
    // Goes through the button, so Escape also ends with the Accepted result. A disabled button
    // ignores click(), so disabling cmdOK would also stop Escape from closing the box.
    cmdOK->click();
}

}  // namespace ark
