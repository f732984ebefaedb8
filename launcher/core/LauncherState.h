#pragma once
// The launcher's shared state: the module variables through which the launcher's services and
// windows work together, as members of one struct with one instance, `Launcher`. Texts start
// empty, numbers at 0, flags false. A new member needs nothing but its line here: the reset
// assigns a fresh struct.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "launcher/core/migration/MigrationLog.h"
#include "platform/xml/xml.h"

// The selection window's canton buttons: one per canton of the canton table, and Liechtenstein's
// (their list is the window's layout, which checks that it has this many).
inline constexpr int kCantonButtonCount = 27;

// The installation folders as the start-up read them (before it may move the data folder to the
// user's own), for a kind of person.
struct StartupFolderReading {
    std::string natJur;
    std::string pfad;
    std::string dbPfad;
};

struct LauncherState {
    std::string strNatJur;               // kind of person, "N" or "J"
    std::string strKanton;               // canton code of the last start / the clicked canton
    std::string strJahr;                 // tax year, four digits
    std::int16_t intSprache = 0;         // 1 German, 2 French, 3 Italian
    std::string strSprache;              // "de", "fr" or "it", matching intSprache
    std::string strPfad;                 // program folder of the current kind, ends with "\"
    std::string strDBPfad;               // data folder, ends with "\"
    std::string strBmpPfad;              // picture folder, strPfad + "QelBmps\"
    std::string strServerInterface;      // address of the package-server index
    std::string strBKTOPfad;             // path of the user database
    std::string strBenutzer;             // name of the current user
    std::string strKennwort;             // stored password of the user logging in, scrambled
    bool blnGesperrt = false;            // the user database is locked
    bool blnAdmin = false;               // the current user is an administrator
    std::int16_t intAllowWebupdate = 0;  // 1 = web update and downloads offered, -1 = not
    bool blnExportDone = false;
    bool blnImportDone = false;
    MigrationLog strMigrationLog;  // the combined import log being collected
    bool blnNotInstalled = false;
    std::array<std::int16_t, kCantonButtonCount> intInstalled{};  // per button, -1 = installed
    bool blnDefinitiveRequested = false;
    std::string strProcName;     // name of the running routine, used in its messages
    std::string strCommandLine;  // the launcher's command line: empty or "autologin"

    // The language-text module's loaded language file: the parsed "SprachWahl.xml" and whether
    // a load has worked. Only GetXmlText sets them.
    std::unique_ptr<plat::xml::XmlDocument> objSprachWahl;
    bool blnSprachWahlLoaded = false;

    // The installation folders the start-up has just read and checked, handed on to the
    // selection window's first refresh, which takes them (only once).
    std::optional<StartupFolderReading> startupFolderReading;
};

// The one instance of the run.
extern LauncherState Launcher;

// Puts every module variable of the launcher back to its start value: this state, the registry
// layer's keys and status, a clock fixed by a test. A run sets them only once; tests start each
// case from here.
void ResetLauncherState();
