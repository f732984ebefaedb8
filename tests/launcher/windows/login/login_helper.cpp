// Runs the launcher's login offscreen in a process of its own, for the tests of the ways in
// which the login ends the launcher. The test has laid out the machine (KESTROVAN_ROOT).
//
//   login_helper NAME PASSWORD ENTERS [delete]
//
// types NAME and PASSWORD, presses Enter in the password field ENTERS times (deleting the user
// database first when asked), then clicks Cancel if the dialog is still open. Every message of
// the launcher's box is written to standard output as "MSG " and its text, and answered with
// its first button. Exit code: what the launcher's ending gave, else 10 + the login's result.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "launcher/core/LauncherWindows.h"
#include "launcher/windows/QtLauncherWindows.h"
#include "launcher/windows/login/Anmeldung.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "platform/machine/machine.h"
#include "tests/launcher/windows/login/LoginSetup.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    SetLauncherWindows(&QtWindows());
    logintest::SetLoginState();
    const QString name = QString::fromUtf8(argv[1]);
    const QString password = QString::fromUtf8(argv[2]);
    const int enters = std::atoi(argv[3]);
    const bool deleteFirst = argc > 4 && std::string(argv[4]) == "delete";

    SetMsgBoxShownHook([](frmMsgBoxQZ& box) {
        std::string text = box.Label1->text().toStdString();
        for (char& c : text)
            if (c == '\n') c = '|';
        std::printf("MSG %s\n", text.c_str());
        std::fflush(stdout);
        QTest::mouseClick(box.Command1(0), Qt::LeftButton);
    });
    SetAnmeldungShownHook([&](Anmeldung& dialog) {
        dialog.Text->setText(name);
        dialog.Text1->setText(password);
        if (deleteFirst) std::filesystem::remove(*plat::ToHostPath(Launcher.strBKTOPfad));
        for (int i = 0; i < enters && dialog.isVisible(); ++i)
            QTest::keyClick(dialog.Text1, Qt::Key_Return);
        if (dialog.isVisible()) QTest::mouseClick(dialog.cmdOkEnd(1), Qt::LeftButton);
    });
    const bool loggedIn = CheckPassword("", true);
    return 10 + (loggedIn ? 1 : 0);
}
