/*
 * Calls ResetLauncherState as each test case starts and again as it ends.
 */
#include "tests/support/LauncherTest.h"

#include "launcher/core/LauncherState.h"

namespace testsupport {

LauncherTest::LauncherTest() { ResetLauncherState(); }

LauncherTest::~LauncherTest() { ResetLauncherState(); }

}  // namespace testsupport
