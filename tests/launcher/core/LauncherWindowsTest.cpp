// The core's way to its windows: the windows it is given, and a clear end when it has none (a
// main or a fixture that forgot to set them). Linked without the windows library.
#include <gtest/gtest.h>

#include "launcher/core/LauncherWindows.h"
#include "tests/support/RecordingWindows.h"

namespace {

TEST(LauncherWindows, CallsReachTheWindowsSetAndEndClearlyWithoutAny) {
    testsupport::RecordingWindows windows;
    SetLauncherWindows(&windows);
    std::int32_t flags = 0;
    std::string title;
    Windows().ShowMessageBox("Hallo", flags, title);
    ASSERT_EQ(windows.messages.size(), 1u);
    EXPECT_EQ(windows.messages[0].text, "Hallo");

    SetLauncherWindows(nullptr);
    EXPECT_DEATH(Windows().SetWaitCursor(true), "SetLauncherWindows was not called");
}

}  // namespace
