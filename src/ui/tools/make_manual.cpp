// Renders the user manual from its Markdown source to PDF at build time:
//   make_manual SOURCE.md OUTPUT.pdf
// Runs on Qt's offscreen platform, so the build needs no display.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextStream>
#include <QUrl>
#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_manual SOURCE.md OUTPUT.pdf\n");
        return 2;
    }
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly | QIODevice::Text)) {
        std::fprintf(stderr, "make_manual: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString markdown = QString::fromUtf8(source.readAll());

    // Written beside the target and renamed into place, so a failed run never leaves a short PDF
    // that the build would take for up to date.
    const QString target = QString::fromLocal8Bit(argv[2]);
    const QString partial = target + QStringLiteral(".part");
    {
        QPdfWriter writer(partial);
        writer.setTitle(QStringLiteral("ARK Manual"));
        writer.setCreator(QStringLiteral("Corvan ARK"));
        writer.setResolution(300);
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(20, 20, 20, 20), QPageLayout::Millimeter));

        QTextDocument document;
        QFont font(QStringLiteral("DejaVu Sans"));
        font.setPointSizeF(10.5);
        document.setDefaultFont(font);
        document.setDefaultStyleSheet(QStringLiteral("code, pre { font-family: 'DejaVu Sans Mono'; }"));
        // Pictures are named relative to the PDF's folder, where the build puts them.
        const QString outputDir = QFileInfo(QString::fromLocal8Bit(argv[2])).absolutePath();
        document.setBaseUrl(QUrl::fromLocalFile(outputDir + QLatin1Char('/')));
        static const QRegularExpression image(QStringLiteral("!\\[[^\\]]*\\]\\(([^)]+)\\)"));
        for (auto match = image.globalMatch(markdown); match.hasNext();) {
            const QString name = match.next().captured(1);
            if (!QFileInfo::exists(QDir(outputDir).filePath(name))) {
                std::fprintf(stderr, "make_manual: picture %s is missing\n", qPrintable(name));
                return 1;
            }
        }
        document.setMarkdown(markdown);
        if (document.isEmpty()) {
            std::fprintf(stderr, "make_manual: %s is empty\n", argv[1]);
            return 1;
        }
        document.print(&writer);
    }
    QFile::remove(target);
    if (!QFile::rename(partial, target)) {
        std::fprintf(stderr, "make_manual: cannot write %s\n", argv[2]);
        QFile::remove(partial);
        return 1;
    }
    return 0;
}
