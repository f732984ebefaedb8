#include "launcher/windows/selection/SelectionWindow.h"

#include <QTimer>
#include <QWidget>

#include "launcher/core/LauncherState.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"
#include "platform/machine/win32.h"
#include "platform/ui/application.h"

void ShowSelectionWindow() {
    if (!plat::ui::EnsureApplication())
        throw plat::VbError(0, "The selection window needs a QApplication", "ShowSelectionWindow");
    frmAuswahlKanton* form = frmAuswahlKanton::Instance();
    if (!form) {
        // The one window of the run; it lives until the launcher ends.
        form = new frmAuswahlKanton;
        form->Form_Load();
    }
    form->show();
}

std::intptr_t SelectionWindowHandle() {
    frmAuswahlKanton* form = frmAuswahlKanton::Instance();
    return form ? static_cast<std::intptr_t>(form->winId()) : 0;
}

std::string SelectionWindowCaption() {
    if (frmAuswahlKanton* form = frmAuswahlKanton::Instance())
        return form->windowTitle().toStdString();
    // Before the window exists (the login's messages, the start-up's lock message) the caption
    // it will bear. It is not loaded for this: its load would then run before the start-up has
    // decided on the web update, and would end the per-user data folder in the middle of the
    // login.
    return frmAuswahlKanton::CaptionFor(Launcher.intSprache);
}

void SelectionWindowSetNormal() {
    if (frmAuswahlKanton* form = frmAuswahlKanton::Instance())
        form->setWindowState(form->windowState() &
                             ~(Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
}

void SelectionWindowSetVisible(bool visible) {
    if (frmAuswahlKanton* form = frmAuswahlKanton::Instance()) form->setVisible(visible);
}

void StartTimerNvx() {
    if (frmAuswahlKanton* form = frmAuswahlKanton::Instance()) {
        // Every migration waits its own five quiet ticks: the count of an earlier one in this
        // run would otherwise let the next go on at its first tick.
        form->intNvxAppCounter = 0;
        form->TimerNvx->start();
    }
}

void Check_migration_Status() {
    if (frmAuswahlKanton* form = frmAuswahlKanton::Instance()) form->Check_migration_Status();
}
