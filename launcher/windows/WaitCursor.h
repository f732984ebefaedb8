#pragma once
// The wait cursor of the core's long steps (LauncherWindows::SetWaitCursor).

// Shows the wait cursor over every window of the launcher (true) or the normal one again;
// nothing without a QApplication.
void SetWaitCursor(bool wait);
