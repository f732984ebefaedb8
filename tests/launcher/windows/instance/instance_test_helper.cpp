// Test helper for the single-instance tests: a program that claims the launcher's instance
// like Lumbrast does, shows one minimised window and notes in the file named by its first
// argument what happens to it: "second" when another instance was running (it then ends with
// 3), "ready" once its window is up, "restored" each time it was brought back from minimised
// (after which it minimises itself again, so that the next start can be seen too). With a
// second argument it starts that program as a child that outlives it ("child <pid>"), as the
// launcher leaves the declaration programs running.
#include <spawn.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <fstream>
#include <string>

extern char** environ;

#include "launcher/windows/instance/SingleInstance.h"

namespace {

std::string logPath;

void Note(const char* what) { std::ofstream(logPath, std::ios::app) << what << '\n'; }

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    logPath = argv[1];
    if (ActivateRunningInstance()) {
        Note("second");
        return 3;
    }
    if (argc > 2) {
        pid_t child = 0;
        char* childArgv[] = {argv[2], const_cast<char*>("30"), nullptr};
        if (::posix_spawn(&child, argv[2], nullptr, nullptr, childArgv, environ) == 0)
            Note(("child " + std::to_string(child)).c_str());
    }
    QWidget window;
    window.setWindowTitle("Velquor - Steuererklärung");
    window.resize(780, 550);
    window.showMinimized();
    Note("ready");
    // The window's state is looked at, not its events: a platform may report one restore
    // through several events.
    QTimer watch;
    bool wasMinimized = true;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool minimized = window.isMinimized();
        if (wasMinimized && !minimized) {
            Note("restored");
            window.showMinimized();
        }
        wasMinimized = window.isMinimized();
    });
    watch.start(20);
    return app.exec();
}
