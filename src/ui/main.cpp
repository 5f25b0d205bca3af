// Entry point of ark: start-up in its fixed order, then the main window, interactive or through
// the command-line words of an unattended run.
#include <QApplication>
#include <QGuiApplication>
#include <QStringList>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "jobs/unattended.h"
#include "log/error_handler.h"
#include "log/logger.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/exit_codes.h"
#include "platform/instance_lock.h"
#include "platform/notify.h"
#include "platform/ui_ports.h"
#include "shell/engine_context.h"
#include "shell/run_log.h"
#include "shell/startup.h"
#include "shell/store.h"
#include "ui/command_line.h"
#include "ui/desktop_start.h"
#include "ui/error_box.h"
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
    if (const std::optional<int> info = HandleInfoOptions(argc, argv))
        return *info;
    const std::string commandLine = CommandLine(argc, argv);
    const bool unattended = !commandLine.empty();

    if (unattended) {
        // The words run without any window or toolkit: a display that is set but cannot be reached
        // (cron with DISPLAY) cannot abort the run, and nothing can wait for a person.
        ConfigureErrorHandler(ErrHandler());
        // The store is resolved once, here; the recovery check and every word's job work on it.
        const EngineContext ctx = ProcessContext();
        StartRunLog(ctx);
        RunLog().Log(kLogTrace, "Start Unattended");
        SetUiPorts(std::make_unique<HeadlessUiPorts>());
        RunLog().Log(kLogTrace, "Loading Controls");
        InitControls();
        // A catalogue that fails its check after an interrupted run is left exactly as it is.
        if (const Status recovered = RunRecoveryCheck(ctx, true); !recovered) {
            NotifyUnattendedFailure(ToInt(ExitCode::kFailed), recovered.message(), RunLog().LogFile());
            return ToInt(ExitCode::kFailed);
        }
        std::vector<std::string> words;
        for (const std::string& word : SplitCommandWords(commandLine))
            words.push_back(word);
        std::string reason;
        const ExitCode exit = RunUnattendedWords(ctx, words, &reason);
        // Nobody reads cron's mail on a desktop: a failed night also tells the user there.
        if (exit != ExitCode::kOk)
            NotifyUnattendedFailure(ToInt(exit), reason.empty() ? ExitCodeReason(ToInt(exit)) : reason,
                                    RunLog().LogFile());
        return ToInt(exit);
    }

    // With no display the same window and handlers run on Qt's offscreen platform, unseen.
    const bool noDisplay = !HasEnv("DISPLAY") && !HasEnv("WAYLAND_DISPLAY") && !HasEnv("QT_QPA_PLATFORM");
    if (noDisplay)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt sees only the program's name: the words of the command line are the program's own.
    int qtArgc = 1;
    defaultHandler = qInstallMessageHandler(FilterToolkitNoise);
    QApplication app(qtArgc, argv);
    SetDesktopIdentity();
    const bool unseen = QGuiApplication::platformName() == QLatin1String("offscreen");

    ConfigureErrorHandler(ErrHandler());
    // Only the window shows the error handler's failures; every other front end writes the report.
    InstallErrorBox(ErrHandler());
    StartRunLog(ProcessContext());

    // Nobody can answer a box on an unseen window: the headless ports print it and answer its
    // default. Otherwise the desktop's boxes and the rate-limited event pump.
    if (unseen) {
        SetUiPorts(std::make_unique<HeadlessUiPorts>());
    } else {
        SetUiPorts(std::make_unique<QtUiPorts>());
        InstallQtEventPump();
    }

    // Only interactive starts are single-instance: a scheduled run proceeds while the window is
    // open, and the store's job lock keeps the two from writing it at once.
    const InstanceLock lock(RegistryFilePath() + ".lock");
    if (lock.State() == LockState::kBusy) {
        // A second interactive start brings the running window to the front.
        ActivateRunningInstance(InstanceSocketName(RegistryFilePath() + ".lock"));
        return 0;
    }
    if (lock.State() == LockState::kError) {
        // Not another instance: something is wrong with the settings folder, and the user must know.
        const std::string why = "The program's lock file cannot be created: " + lock.Reason();
        std::fprintf(stderr, "ARK: %s\n", why.c_str());
        MsgBox(why, kOkOnly | kCritical, kShellBoxTitle);
        return ToInt(ExitCode::kFailed);
    }

    RunLog().Log(kLogTrace, "Loading Controls");
    InitControls();
    if (const Status recovered = RunRecoveryCheck(ProcessContext(), false); !recovered) {
        MsgBox(recovered.message(), kOkOnly | kCritical, kShellBoxTitle);
        return ToInt(ExitCode::kFailed);
    }

    RunLog().Log(kLogTrace, "Loading Main Window");
    frmMain window;
    window.SetUnseen(unseen);
    const auto script = StartUiScript(window);  // end-to-end checks only
    const int status = window.Form_Load(QStringList(), false);
    if (status >= 0)
        return status;

    if (unseen) {
        // An interactive window nobody can see would wait forever.
        std::fprintf(stderr,
                     "ARK: no display for the main window; run it on a desktop, or give a command "
                     "word (backup, compact) for an unattended run\n");
        return 1;
    }
    ShowBackupAgeWarning(window);
    const InstanceBeacon beacon(InstanceSocketName(RegistryFilePath() + ".lock"), &window);
    window.show();
    return app.exec();
}
