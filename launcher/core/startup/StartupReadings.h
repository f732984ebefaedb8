#pragma once
// What the start-up has just read and checked, handed on to the selection window's first refresh
// so that it is not read again. Kept apart from the start-up itself: the launcher state's reset
// forgets it, and that reset links into programs that have no start-up.
#include <optional>
#include <string>

// The installation folders as the start-up read them (before it may move the data folder to the
// user's own), for a kind of person and a registry key.
struct StartupFolderReading {
    std::string natJur;
    std::string regKey;
    std::string pfad;
    std::string dbPfad;
};

// Notes the start-up's reading, replacing any earlier one.
void NoteStartupFolderReading(StartupFolderReading reading);

// The noted reading, once: it is forgotten as it is taken. Nothing when none was noted.
std::optional<StartupFolderReading> TakeStartupFolderReading();

// Forgets the noted reading (part of ResetLauncherState).
void ForgetStartupFolderReadings();
