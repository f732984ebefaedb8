#include "launcher/core/LauncherState.h"

#include "launcher/core/Clock.h"
#include "launcher/core/language/LanguageState.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/startup/StartupReadings.h"

std::string strNatJur;
std::string strKanton;
std::string strJahr;
std::int16_t intSprache = 0;
std::string strSprache;
std::string strPfad;
std::string strDBPfad;
std::string strBmpPfad;
std::string strServerInterface;
std::string strBKTOPfad;
std::string strBenutzer;
std::string strKennwort;
bool blnGesperrt = false;
bool blnAdmin = false;
std::int16_t intAllowWebupdate = 0;
bool blnExportDone = false;
bool blnImportDone = false;
MigrationLog strMigrationLog;
bool blnNotInstalled = false;
std::array<std::int16_t, kCantonButtonCount> intInstalled{};
bool blnDefinitiveRequested = false;
std::string strProcName;
std::string strCommandLine;

void ResetLauncherState() {
    strNatJur.clear();
    strKanton.clear();
    strJahr.clear();
    intSprache = 0;
    strSprache.clear();
    strPfad.clear();
    strDBPfad.clear();
    strBmpPfad.clear();
    strServerInterface.clear();
    strBKTOPfad.clear();
    strBenutzer.clear();
    strKennwort.clear();
    blnGesperrt = false;
    blnAdmin = false;
    intAllowWebupdate = 0;
    blnExportDone = false;
    blnImportDone = false;
    strMigrationLog.clear();
    blnNotInstalled = false;
    intInstalled.fill(0);
    blnDefinitiveRequested = false;
    strProcName.clear();
    strCommandLine.clear();
    objSprachWahl.reset();
    blnSprachWahlLoaded = false;
    strRegKey.clear();
    strRegKey2003.clear();
    lngRegResult = 0;
    ForgetStartupFolderReadings();
    SetClockForTests(std::nullopt);
}
