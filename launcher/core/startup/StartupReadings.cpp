/*
 * Keeps one StartupFolderReading in a file-local slot: Note stores it, Take hands it out once and
 * empties the slot, and Forget discards it.
 */
#include "launcher/core/startup/StartupReadings.h"

#include <utility>

namespace {
std::optional<StartupFolderReading> g_folders;
}  // namespace

void NoteStartupFolderReading(StartupFolderReading reading) { g_folders = std::move(reading); }

std::optional<StartupFolderReading> TakeStartupFolderReading() {
    return std::exchange(g_folders, std::nullopt);
}

void ForgetStartupFolderReadings() { g_folders.reset(); }
