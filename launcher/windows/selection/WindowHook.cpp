/*
 * Keeps the hooked window in a QPointer and installs one static filter object whose eventFilter
 * hands each event to WindowProc.
 */
#include "launcher/windows/selection/WindowHook.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace {

class WindowProcFilter : public QObject {
  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        return WindowProc(watched, event);
    }
};

WindowProcFilter& Filter() {
    static WindowProcFilter filter;
    return filter;
}

// The hooked window (lngHookWnd) and whether its events go through WindowProc.
QPointer<QWidget>& lngHookWnd() {
    // QPointer reads as null once the widget is destroyed, so no filter is removed from a deleted
    // window.
    static QPointer<QWidget> window;
    return window;
}
bool blnHooked = false;

}  // namespace

void HookWindow(QWidget* window) {
    // The previous window loses the filter before the new one is hooked.
    if (lngHookWnd() && blnHooked) lngHookWnd()->removeEventFilter(&Filter());
    lngHookWnd() = window;
    blnHooked = window != nullptr;
    if (window) window->installEventFilter(&Filter());
}

bool WindowProc(QObject*, QEvent*) { return false; }

void UnhookWindow() {
    // A second unhook finds nothing to undo.
    if (lngHookWnd() && blnHooked) lngHookWnd()->removeEventFilter(&Filter());
    blnHooked = false;
}

// After UnhookWindow the pointer is still set, but blnHooked hides it.
QWidget* HookedWindow() { return blnHooked ? lngHookWnd().data() : nullptr; }
