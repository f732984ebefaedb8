#pragma once
// The subclass of the selection window: from HookWindow on, every event of the window passes
// through WindowProc before the window's own handling; UnhookWindow ends that.
class QEvent;
class QObject;
class QWidget;

// Puts WindowProc in front of the window's own event handling.
void HookWindow(QWidget* window);
// Passes every event on unchanged: false, so the window handles it as it would without hook.
bool WindowProc(QObject* window, QEvent* event);
// Undoes the subclass; a second call finds nothing to undo.
void UnhookWindow();
// The window whose events pass through WindowProc; nullptr after UnhookWindow.
QWidget* HookedWindow();
