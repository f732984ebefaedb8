#include "launcher/core/LauncherState.h"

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
std::string strMigrationLog;
bool blnNotInstalled = false;
std::array<std::int16_t, 28> intInstalled{};
bool blnDefinitiveRequested = false;
std::string strProcName;
