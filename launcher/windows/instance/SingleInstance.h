#pragma once
// One launcher per user and machine root (the windows' side of
// LauncherWindows::ActivateRunningInstance).

// When another launcher runs, brings its window to the front and returns true (this one then
// ends); otherwise claims the launcher's instance for this process and returns false.
bool ActivateRunningInstance();
