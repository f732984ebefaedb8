#include "tests/support/CoreSeams.h"

#include "launcher/core/LauncherState.h"
#include "launcher/core/WindowSeams.h"

namespace testsupport {

CoreSeams& Seams() {
    static CoreSeams seams;
    return seams;
}

// Assigning a fresh CoreSeams also drops the `answer` callback, so boxes answer 1 again.
void ResetSeams() { Seams() = CoreSeams{}; }

}  // namespace testsupport

using testsupport::Seams;

std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags, std::string& title) {
    testsupport::ShownMessage shown{text, flags, title};
    Seams().messages.push_back(shown);
    // The recorded message keeps the title as passed; only the caller's copy gets the caption.
    if (title.empty()) title = Seams().caption;
    std::int16_t code = Seams().answer ? Seams().answer(shown) : 1;
    // Keeps the remainder by 16, e.g. flags 36 become 4.
    flags %= 16;  // the button set, as the real box leaves it for the usual flag words
    return code;
}

std::intptr_t SelectionWindowHandle() { return Seams().windowHandle; }
std::string SelectionWindowCaption() { return Seams().caption; }
void SelectionWindowSetNormal() {
    ++Seams().setNormalCalls;
    Seams().windowEvents.push_back("normal");
}
void UnhookWindow() { ++Seams().unhookCalls; }
void SelectionWindowSetVisible(bool visible) {
    Seams().windowVisible = visible;
    Seams().windowEvents.push_back(visible ? "show" : "hide");
}
void StartTimerNvx() { ++Seams().timerNvxStarts; }
void Check_migration_Status() { ++Seams().migrationStatusChecks; }
void ShowSelectionWindow() { ++Seams().selectionWindowShown; }
void SetWaitCursor(bool wait) {
    Seams().waitCursor = wait;
    if (wait) ++Seams().waitCursorShown;
}

bool ActivateRunningInstance() {
    ++Seams().activateCalls;
    return Seams().otherInstanceRuns;
}

bool CheckPassword(const std::string&, bool) {
    ++Seams().loginCalls;
    // Set whether or not the login succeeds.
    strBenutzer = Seams().loginName;
    return Seams().loginSucceeds;
}
