#pragma once
// The windows of the core's tests: a LauncherWindows that records what the core asked of its
// windows and answers as the test says. CoreLauncherTest sets it around each case.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/LauncherWindows.h"
#include "tests/support/LauncherTest.h"

namespace testsupport {

// A box of the platform's (ShowPlatformMessage).
struct PlatformMessage {
    std::string text;
    std::string caption;
    unsigned flags;
};

struct ShownMessage {
    std::string text;
    std::int32_t flags;  // as passed in
    std::string title;   // as passed in
};

class RecordingWindows final : public LauncherWindows {
  public:
    std::vector<ShownMessage> messages;
    std::vector<PlatformMessage> platformMessages;  // answered with OK
    // Answer of the next message boxes (button code); default 1 (OK).
    std::function<std::int16_t(const ShownMessage&)> answer;
    std::string caption = "Velquor";  // the title an untitled message gets
    int setNormalCalls = 0;
    int unhookCalls = 0;
    // The login's answer (true: logged in as loginName, which goes into strBenutzer).
    bool loginSucceeds = true;
    std::string loginName;
    int loginCalls = 0;
    // Whether another launcher runs (ActivateRunningInstance then reports it activated).
    bool otherInstanceRuns = false;
    int activateCalls = 0;
    int selectionWindowShown = 0;
    bool waitCursor = false;  // shown now
    int waitCursorShown = 0;  // times it was switched on
    bool windowVisible = true;
    // The selection window's changes in order: "hide", "show", "normal".
    std::vector<std::string> windowEvents;
    int timerNvxStarts = 0;
    int migrationStatusChecks = 0;

    std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags,
                                std::string& title) override;
    int ShowPlatformMessage(const std::string& text, const std::string& caption,
                            unsigned flags) override;
    bool CheckPassword(const std::string& expectedPassword, bool scramble) override;
    bool ActivateRunningInstance() override;
    void SetWaitCursor(bool wait) override;
    void ShowSelectionWindow() override;
    void SelectionWindowSetNormal() override;
    void SelectionWindowSetVisible(bool visible) override;
    void StartTimerNvx() override;
    void Check_migration_Status() override;
    void UnhookWindow() override;
};

// The one recording instance; ResetSeams() empties it.
RecordingWindows& Seams();
void ResetSeams();

// Base fixture of the core's tests: LauncherTest with empty recording windows, set as the
// core's windows for the case.
class CoreLauncherTest : public LauncherTest {
  protected:
    CoreLauncherTest() {
        ResetSeams();
        SetLauncherWindows(&Seams());
    }
    ~CoreLauncherTest() override {
        SetLauncherWindows(nullptr);
        ResetSeams();
    }
};

}  // namespace testsupport
