// The start-up benchmark's yardstick: an empty Qt Widgets window of the selection window's size
// (11700 x 8256 twips), with the same first-paint probe as Lumbrast.
#include <QApplication>
#include <QWidget>

#include "launcher/windows/FirstPaintProbe.h"
#include "platform/ui/twips.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    FirstPaintProbe::InstallIfAsked(app);
    QWidget window;
    window.setWindowTitle("Velquor");
    window.setFixedSize(plat::ui::TwipsToPixels(11700), plat::ui::TwipsToPixels(8256));
    window.show();
    return app.exec();
}
