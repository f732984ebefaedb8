/*
 * Connects the core's LauncherWindows interface to the Qt windows layer. Each override passes its
 * arguments unchanged to the free routine or platform call that does the work and returns that
 * routine's result. QtWindows hands out the one instance, which lasts the whole run.
 */
#include "launcher/windows/QtLauncherWindows.h"

#include "launcher/windows/WaitCursor.h"
#include "launcher/windows/instance/SingleInstance.h"
#include "launcher/windows/login/Anmeldung.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "launcher/windows/selection/SelectionWindow.h"
#include "launcher/windows/selection/WindowHook.h"
#include "platform/ui/messagebox.h"

namespace {

// The members bear the names of the free routines they call: hence the explicit "::".
class QtLauncherWindows final : public LauncherWindows {
  public:
    std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags,
                                std::string& title) override {
        // Without the "::", the name would resolve to this member and the call would recurse
        // without end.
        return ::ShowMessageBox(text, flags, title);
    }
    int ShowPlatformMessage(const std::string& text, const std::string& caption,
                            unsigned flags) override {
        // Uses the platform message box, not the launcher's own, and returns its answer as it is.
        return plat::ui::MessageBox(text, caption, flags);
    }
    bool CheckPassword(const std::string& expectedPassword, bool scramble) override {
        return ::CheckPassword(expectedPassword, scramble);
    }
    bool ActivateRunningInstance() override { return ::ActivateRunningInstance(); }
    void SetWaitCursor(bool wait) override { ::SetWaitCursor(wait); }
    void ShowSelectionWindow() override { ::ShowSelectionWindow(); }
    void SelectionWindowSetNormal() override { ::SelectionWindowSetNormal(); }
    void SelectionWindowSetVisible(bool visible) override { ::SelectionWindowSetVisible(visible); }
    void StartTimerNvx() override { ::StartTimerNvx(); }
    void Check_migration_Status() override { ::Check_migration_Status(); }
    void UnhookWindow() override { ::UnhookWindow(); }
};

}  // namespace

LauncherWindows& QtWindows() {
    // A function-local static is built on the first call, once, even when callers arrive together,
    // and lives until the program ends.
    static QtLauncherWindows windows;
    return windows;
}
