/*
 * Keeps the windows set last in a file-level pointer; Windows() aborts with a message on standard
 * error while none is set.
 */
#include "launcher/core/LauncherWindows.h"

#include <cstdio>
#include <cstdlib>

namespace {

LauncherWindows* current = nullptr;

}  // namespace

void SetLauncherWindows(LauncherWindows* windows) { current = windows; }

LauncherWindows& Windows() {
    if (!current) {
        std::fputs(
            "The launcher's core needs its windows, and none are set: SetLauncherWindows "
            "was not called\n",
            stderr);
        std::abort();
    }
    return *current;
}
