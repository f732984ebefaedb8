#pragma once
// Recording stand-ins for what the launcher's core needs of its windows (WindowSeams.h).
// Link velquor_coreseams into a core test instead of the windows layer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/LauncherTest.h"

namespace testsupport {

struct ShownMessage {
    std::string text;
    std::int32_t flags;  // as passed in
    std::string title;   // as passed in
};

struct CoreSeams {
    std::vector<ShownMessage> messages;
    // Answer of the next message boxes (button code); default 1 (OK).
    std::function<std::int16_t(const ShownMessage&)> answer;
    std::intptr_t windowHandle = 0;
    std::string caption = "Velquor";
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
};

// The one recording instance; ResetSeams() empties it.
CoreSeams& Seams();
void ResetSeams();

// Base fixture of the core's tests: LauncherTest with empty recording seams.
class CoreLauncherTest : public LauncherTest {
  protected:
    CoreLauncherTest() { ResetSeams(); }
    ~CoreLauncherTest() override { ResetSeams(); }
};

}  // namespace testsupport
