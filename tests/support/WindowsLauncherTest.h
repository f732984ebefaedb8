#pragma once
// Base fixture of the windows' tests: LauncherTest with the windows layer's own LauncherWindows
// set for the case, as the launcher's main sets it, because the forms call into the core and
// the core calls the windows back (a click on a canton shows the launcher's message box).
// Header only: the tests that use it link launcher_windows themselves.
#include "launcher/core/LauncherWindows.h"
#include "launcher/windows/QtLauncherWindows.h"
#include "tests/support/LauncherTest.h"

namespace testsupport {

class WindowsLauncherTest : public LauncherTest {
  protected:
    WindowsLauncherTest() { SetLauncherWindows(&QtWindows()); }
    ~WindowsLauncherTest() override { SetLauncherWindows(nullptr); }
};

}  // namespace testsupport
