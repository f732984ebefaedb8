#include "setup-editor/MessageBox.h"

#include <QApplication>
#include <QFileInfo>

#include "platform/ui/messagebox.h"

namespace {

MessageBoxFunction& Current() {
    static MessageBoxFunction current;
    return current;
}

}  // namespace

MessageBoxFunction SetMessageBoxFunction(MessageBoxFunction function) {
    MessageBoxFunction previous = std::move(Current());
    Current() = std::move(function);
    return previous;
}

std::string ProgramName() {
    QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty()) return QCoreApplication::applicationName().toStdString();
    return QFileInfo(path).completeBaseName().toStdString();
}

int AfxMessageBox(const std::string& text, unsigned type) {
    const std::string title = ProgramName();
    // A box that comes up while a step shows the wait cursor (a failed write during a save)
    // waits for the user, not the user for it: it gets the ordinary arrow until it closes.
    struct ArrowWhileShown {
        bool pushed = QApplication::overrideCursor() != nullptr;
        ArrowWhileShown() {
            if (pushed) QApplication::setOverrideCursor(Qt::ArrowCursor);
        }
        ~ArrowWhileShown() {
            if (pushed) QApplication::restoreOverrideCursor();
        }
    } arrow;
    if (Current()) return Current()(title, text, type);
    return plat::ui::MessageBox(text, title, type);
}
