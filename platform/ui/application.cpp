/*
 * Checks whether a real display can be used and makes sure a QApplication exists, falling back to
 * Qt's offscreen platform when no display is configured; font setup always runs before any
 * application is returned.
 */
#include "platform/ui/application.h"

#include <QApplication>
#include <cstdlib>
#include <string_view>

#include "platform/ui/fonts.h"

namespace plat::ui {

namespace {

bool IsHeadlessPlatform(std::string_view name) { return name == "offscreen" || name == "minimal"; }

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

bool DisplayAvailable() {
    // With an application already running, its platform decides; an instance that is only a
    // QCoreApplication counts as no display.
    if (QCoreApplication::instance())
        return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
               !IsHeadlessPlatform(QGuiApplication::platformName().toStdString());
    if (EnvSet("QT_QPA_PLATFORM")) return !IsHeadlessPlatform(std::getenv("QT_QPA_PLATFORM"));
    return EnvSet("DISPLAY") || EnvSet("WAYLAND_DISPLAY");
}

QApplication* EnsureApplication() {
    FinishFontSetup();
    if (QCoreApplication::instance())
        return qobject_cast<QApplication*>(QCoreApplication::instance());
    // QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char name[] = "velquor";
    static char platformOption[] = "-platform";
    static char offscreen[] = "offscreen";
    static char* argv[] = {name, platformOption, offscreen, nullptr};
    // With none of the three variables set, argc becomes 3 so Qt sees "-platform offscreen";
    // otherwise argc stays 1 and Qt chooses the platform itself.
    if (!EnvSet("QT_QPA_PLATFORM") && !EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) argc = 3;
    // Created once; later calls reuse it and it is never deleted.
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

}  // namespace plat::ui
