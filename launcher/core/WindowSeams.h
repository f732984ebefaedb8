#pragma once
// What the launcher's core needs of its windows. The windows layer (launcher/windows) provides
// these at link time; the core's tests link their own recording versions instead
// (tests/support/CoreSeams).
#include <cstdint>
#include <string>

// The launcher's own message box: returns the clicked button's code (+16 when the "do not show
// again" box was ticked). flags comes back holding the button-set number; an empty title comes
// back as the caption that was shown.
std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags, std::string& title);

// The login dialog: true after a successful login, false when it was cancelled or failed;
// strBenutzer holds the name typed.
bool CheckPassword(const std::string& expectedPassword, bool scramble);

// Single instance: when another launcher runs, brings its window to the front and returns true
// (this one then ends); otherwise claims the launcher's instance for this process and returns
// false.
bool ActivateRunningInstance();

// Shows the wait cursor over every window of the launcher (true) or the normal one again.
void SetWaitCursor(bool wait);

// Loads and shows the selection window, not modal; from then on it runs the launcher.
void ShowSelectionWindow();

// The selection window's handle (0 when it does not exist) and its caption (before the window
// exists, the caption it will bear in the current language).
std::intptr_t SelectionWindowHandle();
std::string SelectionWindowCaption();
// Sets the selection window's state to normal (restores it when minimised).
void SelectionWindowSetNormal();
// Hides or shows the selection window (the migration hides it while outside programs run).
void SelectionWindowSetVisible(bool visible);
// Switches on the selection window's one-second timer that watches the export tool.
void StartTimerNvx();
// The selection window's check whether the migration link shows.
void Check_migration_Status();
// Undoes the selection window's subclass.
void UnhookWindow();
