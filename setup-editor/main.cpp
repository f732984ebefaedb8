// Quenfeld: sets the program and data folders inside the client-installer package.
#include <unistd.h>

#include <QApplication>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>

#include "platform/security/program_start.h"
#include "platform/ui/application.h"
#include "setup-editor/SetupPropertiesApp.h"

namespace {

constexpr const char* kUsage =
    "Usage: Quenfeld\n"
    "Sets the program and database folders inside the client-installer package (.msi) that its\n"
    "window asks for. Takes no arguments; needs a display.\n"
    "  --help      show this text;  --version  show the version\n";

constexpr const char* kNoDisplay =
    "Quenfeld: no display to show its window on. Start it in a desktop session (DISPLAY or "
    "WAYLAND_DISPLAY set).\n";

QtMessageHandler g_qtHandler = nullptr;

// Qt ends the process with an abort when it cannot reach the display it was given; a user
// learns more from one line and an exit code than from a core dump.
void EndOnFatalMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        if (g_qtHandler) g_qtHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "Quenfeld: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    ::_exit(1);
}

}  // namespace

// Built before main runs, like the class library's one application object.
CSetupPropertiesApp theApp;

int main(int argc, char** argv) {
    plat::security::AnswerHelpOrVersion(argc, argv, "Quenfeld", kUsage);
    // A platform named in QT_QPA_PLATFORM is the caller's choice, offscreen included.
    if (!std::getenv("QT_QPA_PLATFORM") && !plat::ui::DisplayAvailable()) {
        std::fputs(kNoDisplay, stderr);
        return 1;
    }
    g_qtHandler = qInstallMessageHandler(EndOnFatalMessage);
    QApplication app(argc, argv);
    theApp.InitInstance();
    return 0;
}
