#pragma once
// The shared launcher state: the module variables through which the launcher's services and
// windows work together. Texts start empty, numbers at 0, flags false.
#include <array>
#include <cstdint>
#include <string>

#include "launcher/core/migration/MigrationLog.h"

extern std::string strNatJur;           // kind of person, "N" or "J"
extern std::string strKanton;           // canton code of the last start / the clicked canton
extern std::string strJahr;             // tax year, four digits
extern std::int16_t intSprache;         // 1 German, 2 French, 3 Italian
extern std::string strSprache;          // "de", "fr" or "it", matching intSprache
extern std::string strPfad;             // program folder of the current kind, ends with "\"
extern std::string strDBPfad;           // data folder, ends with "\"
extern std::string strBmpPfad;          // picture folder, strPfad + "QelBmps\"
extern std::string strServerInterface;  // address of the package-server index
extern std::string strBKTOPfad;         // path of the user database
extern std::string strBenutzer;         // name of the current user
extern std::string strKennwort;         // stored password of the user logging in, scrambled
extern bool blnGesperrt;                // the user database is locked
extern bool blnAdmin;                   // the current user is an administrator
extern std::int16_t intAllowWebupdate;  // 1 = web update and downloads offered, -1 = not
extern bool blnExportDone;
extern bool blnImportDone;
extern MigrationLog strMigrationLog;  // the combined import log being collected
extern bool blnNotInstalled;
// The selection window's canton buttons: one per canton of the canton table, and Liechtenstein's
// (their list is the window's layout, which checks that it has this many).
inline constexpr int kCantonButtonCount = 27;
extern std::array<std::int16_t, kCantonButtonCount>
    intInstalled;  // per canton button, -1 = installed
extern bool blnDefinitiveRequested;
extern std::string strProcName;     // name of the running routine, used in its messages
extern std::string strCommandLine;  // the launcher's command line: empty or "autologin"

// Puts every module variable of the launcher (this state, the loaded language file, the
// registry layer's keys and status) back to its start value. A run sets them only once; tests
// start each case from here.
void ResetLauncherState();
