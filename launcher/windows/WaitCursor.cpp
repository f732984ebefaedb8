// The wait cursor of the core's long steps: Qt's override cursor, which covers every window.
#include "launcher/windows/WaitCursor.h"

#include <QApplication>

void SetWaitCursor(bool wait) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    if (wait) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (QApplication::overrideCursor()) {
        QApplication::restoreOverrideCursor();
    }
}
