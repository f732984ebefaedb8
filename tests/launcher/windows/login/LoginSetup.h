#pragma once
// The launcher state with which the login's tests and their helper program run the login: a
// program folder with the picture folder, a data folder with the user database, German texts
// whose words are their keys, and the product's registry keys.
#include <string>

#include "launcher/core/LauncherState.h"
#include "launcher/core/registry/ModRegistry.h"

namespace logintest {

inline constexpr const char* kProgramFolder = "C:\\Prog\\";
inline constexpr const char* kDataFolder = "C:\\Data\\";

inline void SetLoginState() {
    Launcher.strPfad = kProgramFolder;
    Launcher.strBmpPfad = Launcher.strPfad + "QelBmps\\";
    Launcher.strDBPfad = kDataFolder;
    Launcher.strBKTOPfad = Launcher.strDBPfad + "BKTO.qel";
    Launcher.intSprache = 1;
    InitRegistryKeys();
}

// The messages carry their keys as their texts, so that a test reads which message came.
inline const char* const kTextKeys[] = {
    "Login",
    "Benutzername",
    "Passwort",
    "btnAbbrechen",
    "Neues Passwort",
    "Passwort bestätigen",
    "Passwort erneut eingeben",
    "AchtungPasswort!",
    "Falsches Passwort",
    "Es gibt keinen Benutzer mit dem Namen",
    "Das Benutzerkonto wurde deaktiviert.",
    "Das Benutzerkonto wurde gesperrt.",
    "Sie müssen einen Benutzernamen eingeben",
    "Sie haben nicht das richtige Password eingegeben!",
    "Anzahl der verbleibenden Versuche:",
    "Es sind nur Kennwörter mit mindestens 6 Zeichen zugelassen",
    "Sie müssen Ihr Kennwort ändern",
    "msgReperatur",
};

inline std::string LanguageFile() {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<velquor>\n";
    for (const char* key : kTextKeys)
        xml += std::string("<elements name=\"") + key + "\"><element sprache=\"1\">" + key +
               "</element></elements>\n";
    return xml + "</velquor>\n";
}

}  // namespace logintest
