#pragma once
// What the launcher's core needs of its windows. The core knows its windows only through this
// interface: the program's main sets the windows layer's implementation (launcher/windows),
// the core's tests a recording one (tests/support/RecordingWindows.h), so the core links and
// runs without Qt.
#include <cstdint>
#include <string>

// The MessageBox flags the core passes to ShowPlatformMessage.
inline constexpr unsigned kPlatformOk = 0x0;
inline constexpr unsigned kPlatformIconError = 0x10;        // MB_ICONHAND
inline constexpr unsigned kPlatformIconInformation = 0x40;  // MB_ICONASTERISK

class LauncherWindows {
  public:
    virtual ~LauncherWindows() = default;

    // The launcher's own message box: returns the clicked button's code (+16 when the "do not
    // show again" box was ticked). flags comes back holding the button-set number; an empty
    // title comes back as the caption that was shown.
    virtual std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags,
                                        std::string& title) = 0;

    // The platform's message box (MessageBox of Windows), for the few messages that do not go
    // through the launcher's own box: the start-up's fatal errors and the virtualization notice.
    // flags as MessageBox takes them; returns the clicked button's code (IDOK 1 ...).
    virtual int ShowPlatformMessage(const std::string& text, const std::string& caption,
                                    unsigned flags) = 0;

    // The login dialog: true after a successful login, false when it was cancelled or failed;
    // strBenutzer holds the name typed.
    virtual bool CheckPassword(const std::string& expectedPassword, bool scramble) = 0;

    // Single instance: when another launcher runs, brings its window to the front and returns
    // true (this one then ends); otherwise claims the launcher's instance for this process and
    // returns false.
    virtual bool ActivateRunningInstance() = 0;

    // Shows the wait cursor over every window of the launcher (true) or the normal one again.
    virtual void SetWaitCursor(bool wait) = 0;

    // Loads and shows the selection window, not modal; from then on it runs the launcher.
    virtual void ShowSelectionWindow() = 0;

    // Sets the selection window's state to normal (restores it when minimised).
    virtual void SelectionWindowSetNormal() = 0;
    // Hides or shows the selection window (the migration hides it while outside programs run).
    virtual void SelectionWindowSetVisible(bool visible) = 0;
    // Switches on the selection window's one-second timer that watches the export tool.
    virtual void StartTimerNvx() = 0;
    // The selection window's check whether the migration link shows.
    virtual void Check_migration_Status() = 0;
    // Undoes the selection window's subclass.
    virtual void UnhookWindow() = 0;
};

// Sets the windows that the core calls from now on (nullptr: none). The caller keeps them
// alive for as long as they are set.
void SetLauncherWindows(LauncherWindows* windows);

// The windows set last. Without any, the core cannot go on: the program ends at once with a
// message on standard error that names the missing call (a missing call in main or in a test's
// fixture, never a state a user can reach).
LauncherWindows& Windows();
