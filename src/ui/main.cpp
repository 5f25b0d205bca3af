// Entry point of ark: start-up in its fixed order, then the main window, interactive or through
// the command-line words of an unattended run.
#include <QApplication>
#include <QGuiApplication>
#include <QStringList>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "log/logger.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/instance_lock.h"
#include "platform/ui_ports.h"
#include "shell/run_log.h"
#include "shell/startup.h"
#include "ui/frmMain.h"
#include "ui/qt_ports.h"
#include "ui/single_instance.h"
#include "ui/ui_script.h"

namespace {

bool HasEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// The command line as one text, the words joined by single spaces, as the program receives it on
// the platform it was designed for.
std::string CommandLine(int argc, char** argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            text += ' ';
        text += argv[i];
    }
    return text;
}

// Cron mails whatever a job writes to standard error, so two notices of the toolkit that say
// nothing to a user are dropped: a headless session has no runtime folder (a private one under /tmp
// is used), and the unseen platform cannot raise or size windows. Every other message goes to the
// default handler.
QtMessageHandler defaultHandler = nullptr;
void FilterToolkitNoise(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg &&
        (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")) ||
         message.startsWith(QLatin1String("This plugin does not support"))))
        return;
    defaultHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ark;
    const std::string commandLine = CommandLine(argc, argv);

    // With no display the same window and handlers run on Qt's offscreen platform, unseen.
    const bool noDisplay = !HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY") && !HasEnv("QT_QPA_PLATFORM");
    if (noDisplay)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt sees only the program's name: the words of the command line are the program's own.
    int qtArgc = 1;
    defaultHandler = qInstallMessageHandler(FilterToolkitNoise);
    QApplication app(qtArgc, argv);
    const bool unseen = QGuiApplication::platformName() == QLatin1String("offscreen");

    ConfigureErrorHandler();
    StartRunLog();

    const bool unattended = !commandLine.empty();
    SetUnattended(unattended);
    if (unattended)
        RunLog().Log(kLogTrace, "Start Unattended");

    // Nobody can answer a box in an unattended run or on an unseen window: the headless ports print
    // it and answer its default. Otherwise the desktop's boxes and the rate-limited event pump.
    if (unattended || unseen) {
        SetUiPorts(std::make_unique<HeadlessUiPorts>());
    } else {
        SetUiPorts(std::make_unique<QtUiPorts>());
        InstallQtEventPump();
    }

    const InstanceLock lock(RegistryFilePath() + ".lock");
    if (!lock.Acquired()) {
        // A second interactive start brings the running window to the front.
        if (!unattended)
            ActivateRunningInstance(InstanceSocketName(RegistryFilePath() + ".lock"));
        return 0;
    }

    RunLog().Log(kLogTrace, "Loading Controls");
    InitControls();
    RunRecoveryCheck(unattended);

    RunLog().Log(kLogTrace, "Loading Main Window");
    QStringList words;
    for (const std::string& word : SplitCommandWords(commandLine))
        words << QString::fromStdString(word);
    frmMain window;
    window.SetUnseen(unseen);
    const auto script = unattended ? nullptr : StartUiScript(window);  // end-to-end checks only
    const int status = window.Form_Load(words, unattended);
    if (status >= 0)
        return status;

    if (unseen) {
        // An interactive window nobody can see would wait forever.
        std::fprintf(stderr,
                     "ARK: no display for the main window; run it on a desktop, or give a command "
                     "word (backup, compact) for an unattended run\n");
        return 1;
    }
    const InstanceBeacon beacon(InstanceSocketName(RegistryFilePath() + ".lock"), &window);
    window.show();
    return app.exec();
}
