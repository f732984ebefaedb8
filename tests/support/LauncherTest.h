#pragma once
// Base fixture of the launcher's tests: a machine root of its own, the launcher's module
// variables at their start values before and after every case. Core tests derive from
// CoreLauncherTest (RecordingWindows.h), which sets empty recording windows too.
#include <gtest/gtest.h>

#include "tests/support/TestMachine.h"

namespace testsupport {

class LauncherTest : public ::testing::Test {
  protected:
    LauncherTest();
    ~LauncherTest() override;

    TestMachine machine;
};

}  // namespace testsupport
