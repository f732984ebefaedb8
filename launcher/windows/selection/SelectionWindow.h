#pragma once
// What the launcher's core asks of its selection window (the selection part of
// LauncherWindows, where each is described); each does nothing while the window does not exist,
// unless said otherwise.
#include <cstdint>
#include <string>

// Loads the one selection window of the run at its first call and shows it; throws
// plat::VbError without a QApplication.
void ShowSelectionWindow();
// The window's handle, 0 when it does not exist.
std::intptr_t SelectionWindowHandle();
// The window's caption; before it exists, the caption it will bear in the current language.
std::string SelectionWindowCaption();
void SelectionWindowSetNormal();
void SelectionWindowSetVisible(bool visible);
void StartTimerNvx();
void Check_migration_Status();
