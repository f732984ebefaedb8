// Quenfeld: sets the program and data folders inside the client-installer package.
#include <QApplication>

#include "setup-editor/SetupPropertiesApp.h"

// Built before main runs, like the class library's one application object.
CSetupPropertiesApp theApp;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    theApp.InitInstance();
    return 0;
}
