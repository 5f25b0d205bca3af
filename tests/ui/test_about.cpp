/*
 * Drives the About box, the shell helpers beside it and the main window's Help menu without
 * opening a real browser, viewer or program. The fixture puts recording ports in place of the
 * installed ones and points ARK_REGISTRY at a file in a temporary folder. A test writes that file
 * before it builds the dialog or calls the helper that should see the values. It then sends clicks
 * or keys and reads back what the ports noted in opens and boxes. Both lists grow within a test,
 * so loops empty them before each case.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <memory>
#include <string>

#include "platform/ui_ports.h"
#include "platform/version.h"
#include "shell/settings.h"
#include "test_support.h"
#include "ui/frmAbout.h"
#include "ui/frmMain.h"
#include "ui/modShell.h"

namespace ark {
namespace {

// Scripted ports and a registry of the test's own, so that the About box's settings and every
// shell open can be observed.
class AboutTest : public ::testing::Test {
  protected:
    // No registry file exists yet at this point, so a test that never calls WriteRegistry sees the
    // built-in defaults.
    AboutTest() : registry_("ARK_REGISTRY", dir_ / "registry.ini") {
        auto scripted = std::make_unique<ScriptedUiPorts>();
        ui_ = scripted.get();
        previous_ = SetUiPorts(std::move(scripted));
    }
    // The swap returns the scripted ports and the discarded result destroys them, so ui_ must not
    // be used after this.
    ~AboutTest() override { SetUiPorts(std::move(previous_)); }

    // Replaces the whole file, so nothing from an earlier case stays behind.
    void WriteRegistry(const std::string& lines) { test::WriteFile(dir_ / "registry.ini", lines); }

    // Must stay declared before registry_, whose initialiser uses its path. Destruction runs in
    // reverse, so the variable is restored before the folder is removed.
    test::TempDir dir_;
    test::ScopedEnv registry_;
    // Not owning: the installed ports belong to whatever SetUiPorts holds.
    ScriptedUiPorts* ui_ = nullptr;

  private:
    std::unique_ptr<UiPorts> previous_;
};

// A label that is not found gives a text naming it, so the comparison fails readably instead of
// dereferencing null.
QString Text(const QWidget& parent, const char* name) {
    auto* label = parent.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
}

TEST_F(AboutTest, ShowsNameVersionAndTheConfiguredAddresses) {
    frmAbout plain;
    EXPECT_EQ(plain.windowTitle(), "About ARK");
    EXPECT_EQ(Text(plain, "lblVersion"), "Version 1.1.3");
    EXPECT_EQ(Text(plain, "lblTitle"), "Corvan Hoardwell");
    EXPECT_TRUE(Text(plain, "lblDescription").startsWith("This backup program is especially designed"));
    EXPECT_TRUE(Text(plain, "Label1").contains("support@example.invalid"));
    EXPECT_TRUE(Text(plain, "lblWebsite").contains("www.example.invalid"));
    ASSERT_NE(plain.findChild<QPushButton*>("cmdSysInfo"), nullptr);
    EXPECT_EQ(plain.cmdSysInfo->text(), "&System Info...");
    EXPECT_TRUE(plain.cmdOK->isDefault());
    ASSERT_NE(plain.picIcon->pixmap().size(), QSize());
    EXPECT_EQ(plain.picIcon->pixmap().size(), QSize(195, 87));

    WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvan\\ARK\\Settings]\n"
        "SupportAddress=help@corvan.test\nWebSite=www.corvan.test/ark\n");
    // A second box is built because the first was constructed before the settings were written.
    frmAbout configured;
    EXPECT_TRUE(Text(configured, "Label1").contains("help@corvan.test"));
    EXPECT_EQ(Text(configured, "lblWebsite"), "Visit www.corvan.test/ark for the latest version");

    // A click on the address opens the site in the browser.
    configured.show();
    QTest::mouseClick(configured.lblWebsite, Qt::LeftButton);
    ASSERT_EQ(ui_->opens.size(), 1u);
    EXPECT_EQ(ui_->opens[0].target, "http://www.corvan.test/ark");
    EXPECT_EQ(ui_->opens[0].verb, "open");
}

TEST_F(AboutTest, EnterAndEscapeCloseTheBox) {
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
        // The box is on the heap because deleteLater will delete it; the QPointer turns null when
        // that happens.
        QPointer<frmAbout> about = new frmAbout;
        QObject::connect(about, &QDialog::finished, about, &QObject::deleteLater);
        about->show();
        ASSERT_TRUE(about->isVisible());
        QTest::keyClick(about, key);
        // The pointer is tested first, since the box may already be gone after the key.
        EXPECT_FALSE(about && about->isVisible()) << key;
        // No event loop is running here, so the deferred deletion has to be delivered by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(about.isNull()) << "the box is unloaded after " << key;
    }
}

TEST_F(AboutTest, UrlsGetASchemeOnlyWhenTheyHaveNone) {
    const struct {
        const char* url;
        const char* opened;
    } cases[] = {
        {"www.example.invalid", "http://www.example.invalid"},
        {"http://a.test", "http://a.test"},
        {"HTTPS://a.test/x", "HTTPS://a.test/x"},
        {"HttP://b.test", "HttP://b.test"},
        {"ftp.test", "http://ftp.test"},
        {"", "http://"},
    };
    for (const auto& c : cases) {
        ui_->opens.clear();
        ShellOpenUrl(c.url);
        ASSERT_EQ(ui_->opens.size(), 1u) << c.url;
        EXPECT_EQ(ui_->opens[0].target, c.opened);
        EXPECT_EQ(ui_->opens[0].verb, "open");
        EXPECT_EQ(ui_->opens[0].folder, "");
    }
}

TEST_F(AboutTest, ManualIsOpenedBesideTheProgramAndAFailureIsNotReported) {
    // The port still records the attempt when it reports failure, so the target can be checked
    // below.
    ui_->shellOpenResult = false;  // no reader, or no manual
    EXPECT_FALSE(ShellOpenDocument(ManualPath()));
    ASSERT_EQ(ui_->opens.size(), 1u);
    EXPECT_EQ(ui_->opens[0].target, ProgramFolder() + "/ARK Manual.pdf");
    EXPECT_EQ(ui_->opens[0].verb, "open");
    EXPECT_TRUE(ui_->boxes.empty());
}

TEST_F(AboutTest, SystemInformationIsStartedFromTheRegistryOrSaidToBeUnavailable) {
    const std::string tools = dir_ / "tools";
    // An empty file is enough: the Location cases differ only in whether MSINFO32.EXE exists in
    // the named folder, and the one without it must give the message.
    test::WriteFile(tools + "/MSINFO32.EXE", "");
    // PATH is expected to be started exactly as written, while the Location value is a folder to
    // which /MSINFO32.EXE is added. An overlong PATH of 1100 characters counts as unavailable.
    const struct {
        std::string registry;
        std::string started;  // empty: the unavailable message
    } cases[] = {
        {"", ""},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools\\MSINFO]\nPATH=/opt/msinfo/run\n",
         "/opt/msinfo/run"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools Location]\nMSINFO=" + tools + "\n",
         tools + "/MSINFO32.EXE"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools Location]\nMSINFO=" + dir_ / "none" + "\n",
         ""},
        // A number where the path should be names no program.
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools\\MSINFO]\nPATH=dword:00000001\n", ""},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools\\MSINFO]\nPATH=" + std::string(1100, 'x') +
             "\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registry);
        WriteRegistry(c.registry);
        ui_->opens.clear();
        ui_->boxes.clear();
        frmAbout about;
        QTest::mouseClick(about.cmdSysInfo, Qt::LeftButton);
        if (c.started.empty()) {
            EXPECT_TRUE(ui_->opens.empty());
            ASSERT_EQ(ui_->boxes.size(), 1u);
            EXPECT_EQ(ui_->boxes[0].prompt, "System Information Is Unavailable At This Time");
            EXPECT_EQ(ui_->boxes[0].style, kOkOnly);
            EXPECT_EQ(ui_->boxes[0].title, "ARK");
        } else {
            ASSERT_EQ(ui_->opens.size(), 1u);
            EXPECT_EQ(ui_->opens[0].target, c.started);
            EXPECT_TRUE(ui_->boxes.empty());
        }
    }

    // A program that cannot be started is reported the same way.
    WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools\\MSINFO]\nPATH=/opt/msinfo/run\n");
    // The last case of the loop left its message here, which would make the count below 2.
    ui_->boxes.clear();
    ui_->shellOpenResult = false;
    StartSysInfo();
    ASSERT_EQ(ui_->boxes.size(), 1u);
    EXPECT_EQ(ui_->boxes[0].prompt, "System Information Is Unavailable At This Time");
}

TEST_F(AboutTest, HelpMenuLogoAndResizeOfTheMainWindow) {
    frmMain window;
    window.show();
    window.resize(548, 430);
    // Delivers the pending resize and layout events, so that the geometry read next is settled.
    QCoreApplication::processEvents();
    const QRect before = window.cmdBackup->geometry();
    const int clientWidth = window.centralWidget()->width();
    // Adding the client width to the outer width leaves any frame share constant: a client area of
    // 548 grows by 548 to 1096. The button's left edge and width must then double exactly, while
    // its top stays because the height is unchanged.
    window.resize(window.width() + clientWidth, window.height());  // the client area twice as wide
    QCoreApplication::processEvents();
    ASSERT_EQ(window.centralWidget()->width(), 2 * clientWidth);
    EXPECT_EQ(window.cmdBackup->geometry().left(), 2 * before.left());
    EXPECT_EQ(window.cmdBackup->geometry().width(), 2 * before.width());
    EXPECT_EQ(window.cmdBackup->geometry().top(), before.top());

    window.mnuAbout->trigger();
    window.mnuAbout->trigger();  // the open box comes forward; no second one
    const auto boxes = window.findChildren<frmAbout*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0]->isVisible());
    // Tracks the box through its deletion; the plain pointer in the list would be left dangling.
    QPointer<frmAbout> about = boxes[0];
    QTest::keyClick(about, Qt::Key_Escape);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(about.isNull());

    QTest::mouseClick(window.qvLogo, Qt::LeftButton);
    window.mnuManual->trigger();
    // The logo click comes first and the manual second, and the checks below rely on that order.
    ASSERT_EQ(ui_->opens.size(), 2u);
    EXPECT_EQ(ui_->opens[0].target, "http://www.example.invalid");
    EXPECT_EQ(ui_->opens[1].target, ProgramFolder() + "/ARK Manual.pdf");
    EXPECT_EQ(ui_->opens[1].verb, "open");
}

}  // namespace
}  // namespace ark
