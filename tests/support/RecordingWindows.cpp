/*
 * Keeps a single RecordingWindows in a function-local static that Seams returns. ResetSeams
 * replaces it with a fresh default object. Each override counts or logs its call in public fields
 * that the tests read, and answers with a value the test has set beforehand.
 */
#include "tests/support/RecordingWindows.h"

#include "launcher/core/LauncherState.h"

namespace testsupport {

RecordingWindows& Seams() {
    static RecordingWindows windows;
    return windows;
}

void ResetSeams() { Seams() = RecordingWindows{}; }

int RecordingWindows::ShowPlatformMessage(const std::string& text, const std::string& caption,
                                          unsigned flags) {
    platformMessages.push_back({text, caption, flags});
    return 1;
}

std::int16_t RecordingWindows::ShowMessageBox(const std::string& text, std::int32_t& flags,
                                              std::string& title) {
    ShownMessage shown{text, flags, title};
    messages.push_back(shown);
    // The message is recorded with the title as passed. Only then does an empty title get the
    // caption written back.
    if (title.empty()) title = caption;
    // Without an answer callback, every box returns 1.
    std::int16_t code = answer ? answer(shown) : 1;
    flags %= 16;  // the button set, as the real box leaves it for the usual flag words
    return code;
}

void RecordingWindows::SelectionWindowSetNormal() {
    ++setNormalCalls;
    windowEvents.push_back("normal");
}
void RecordingWindows::UnhookWindow() { ++unhookCalls; }
void RecordingWindows::SelectionWindowSetVisible(bool visible) {
    windowVisible = visible;
    windowEvents.push_back(visible ? "show" : "hide");
}
void RecordingWindows::StartTimerNvx() { ++timerNvxStarts; }
void RecordingWindows::Check_migration_Status() { ++migrationStatusChecks; }
void RecordingWindows::ShowSelectionWindow() { ++selectionWindowShown; }
void RecordingWindows::SetWaitCursor(bool wait) {
    waitCursor = wait;
    if (wait) ++waitCursorShown;
}

bool RecordingWindows::ActivateRunningInstance() {
    ++activateCalls;
    return otherInstanceRuns;
}

bool RecordingWindows::CheckPassword(const std::string&, bool) {
    ++loginCalls;
    // strBenutzer receives loginName whether or not the login succeeds.
    Launcher.strBenutzer = loginName;
    return loginSucceeds;
}

}  // namespace testsupport
