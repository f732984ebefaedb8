#pragma once
// What the start-up has just read and checked, handed on to the selection window's first refresh
// (LauncherState::startupFolderReading) so that it is not read again.
#include <string>

// The installation folders as the start-up read them (before it may move the data folder to the
// user's own), for a kind of person and a registry key.
struct StartupFolderReading {
    std::string natJur;
    std::string regKey;
    std::string pfad;
    std::string dbPfad;
};
