// Lumbrast: the launcher. Its start-up runs before any window exists; when it has shown the
// selection window, the launcher lives as long as a window of it is open.
#include <QApplication>
#include <exception>
#include <string>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/startup/Startup.h"
#include "launcher/windows/FirstPaintProbe.h"
#include "launcher/windows/QtLauncherWindows.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"
#include "platform/security/program_start.h"
#include "platform/ui/application.h"
#include "platform/ui/fonts.h"

namespace {

constexpr const char* kUsage =
    "Usage: Lumbrast [autologin]\n"
    "The launcher of Velquor: login, choice of tax year, canton and language, and the start or\n"
    "download of the declaration programs. One launcher runs per user and machine root; a\n"
    "second start brings its window to the front.\n"
    "  autologin   skip the login when the account running the launcher is a user of the\n"
    "              user database\n"
    "  --help      show this text;  --version  show the version\n"
    "Machine root: KESTROVAN_ROOT, else the system-wide root named in\n"
    "/etc/kestrovan/machine-root, else ~/.local/share/kestrovan.\n";

bool AnyWindowShown() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    plat::security::StartProgram(argc, argv, "Lumbrast", kUsage);
    // Read while Qt and the start-up run; the first window of any kind waits for it
    // (EnsureApplication), as fontconfig is not to be used from two threads while it sets up.
    plat::ui::StartFontSetup();
    // Without a display the launcher still runs its start-up and reports through its message
    // boxes' fallbacks; Qt itself would refuse to start.
    if (!plat::ui::DisplayAvailable()) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt takes its own options (-platform ...) out of argv; the rest is the launcher's.
    QApplication app(argc, argv);
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    Launcher.strCommandLine = commandLine;
    FirstPaintProbe::InstallIfAsked(app);
    SetLauncherWindows(&QtWindows());

    try {
        Main();
    } catch (const plat::VbError& e) {
        ReportRuntimeError(e.Number(), e.Description());
        return 1;
    } catch (const std::exception& e) {
        ReportRuntimeError(plat::vb::errInternal,
                           e.what());  // "Internal error": no routine of ours raised it
        return 1;
    }
    return AnyWindowShown() ? app.exec() : 0;
}
