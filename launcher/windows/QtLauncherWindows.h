#pragma once
// The windows layer's side of LauncherWindows: each call goes to the Qt form or routine of the
// same name. launcher/main.cpp sets it before the start-up runs; so do the windows' tests,
// whose forms call back into the core.
#include "launcher/core/LauncherWindows.h"

// The one implementation of the run.
LauncherWindows& QtWindows();
