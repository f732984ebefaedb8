/*
 * Defines the one shared Launcher instance and resets it to start values.
 */
#include "launcher/core/LauncherState.h"

#include "launcher/core/Clock.h"
#include "launcher/core/registry/ModRegistry.h"

LauncherState Launcher;

void ResetLauncherState() {
    Launcher = LauncherState{};
    ResetRegistryModule();
    SetClockForTests(std::nullopt);
}
