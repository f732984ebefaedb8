// The launcher's start code and the three routines that serve it alone.
#include "launcher/core/startup/Startup.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/Text.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/database/UserDatabase.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/virtualization/Virtualization.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"

namespace {

constexpr std::string_view kProductFolder = "\\Kestrovan\\Velquor\\";

// Exit codes of the program: 0 for the ends a user asked for or expects (second start, silent
// end, cancelled login), 1 for the ends that report a fault of the installation.
constexpr int kEndNormal = 0;
constexpr int kEndWithError = 1;

std::string OtherLetter(const std::string& letter) { return letter == "N" ? "J" : "N"; }

// Replaces every occurrence, with regard to case.
// A known folder that names a place on this machine: a drive or share path that resolves.
// Nothing when the machine cannot tell it (an unset or relative profile path, a missing drive).
std::optional<std::string> KnownFolderPath(plat::KnownFolder which) {
    std::string folder = plat::GetKnownFolder(which);
    const bool onDrive = folder.size() >= 3 &&
                         std::isalpha(static_cast<unsigned char>(folder[0])) && folder[1] == ':' &&
                         folder[2] == '\\';
    const bool onShare = folder.size() > 2 && folder.starts_with("\\\\") &&
                         folder.find('\\', 2) != std::string::npos;
    if (!onDrive && !onShare) return std::nullopt;
    if (!plat::ToHostPath(folder)) return std::nullopt;
    if (folder.back() == '\\') folder.pop_back();
    return folder;
}

std::string LanguageCode(std::int16_t language) {
    switch (language) {
        case 1:
            return "de";
        case 2:
            return "fr";
        case 3:
            return "it";
        default:
            return {};
    }
}

std::int16_t LanguageNumber(const std::string& code) {
    if (code == "fr") return 2;
    if (code == "it") return 3;
    return 1;
}

// The per-user data folder, where the installation keeps its data in the common
// application-data folder and is not marked for all users.
void UsePersonalDataFolderWhereAsked() {
    const auto commonAppData = KnownFolderPath(plat::KnownFolder::CommonAppData);
    if (!commonAppData) return;  // no folder compares equal to a folder that cannot be told
    const std::string commonFolder = *commonAppData + std::string(kProductFolder);
    const std::string allUsers = RegistryValueText(
        ReadRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, "AllUsers_" + Launcher.strNatJur, ""));
    if (plat::UpperCase(Launcher.strDBPfad) != plat::UpperCase(commonFolder) || allUsers == "1")
        return;
    // Without a documents folder there is no personal place to copy to: the launcher keeps
    // working on the common data folder rather than guessing a folder or refusing to start.
    const auto documents = KnownFolderPath(plat::KnownFolder::Documents);
    if (!documents) return;
    const std::string personalFolder = *documents + std::string(kProductFolder);
    PrepareUserDataFolder(commonFolder, personalFolder, Launcher.strNatJur);
    Launcher.strDBPfad = personalFolder;
}

void ReadLastChoicesAndLanguage() {
    Launcher.strServerInterface = std::string(TrimSpaces(
        ReadSetting(strRegKey, "ServerInterface_" + Launcher.strNatJur, kDefaultServerInterface)));
    Launcher.strKanton =
        std::string(TrimSpaces(ReadSetting(strRegKey, "Kanton_" + Launcher.strNatJur, "")));
    // Kept as stored, whatever it holds: a stored year counts for the silent end below, and
    // the selection window decides what it makes of one that is no year.
    Launcher.strJahr =
        std::string(TrimSpaces(ReadSetting(strRegKey, "Jahr_" + Launcher.strNatJur, "")));

    // A language number that is no number, or none of the three, is replaced by the system's
    // language, and the replacement is stored so that the next start reads a valid one.
    const auto stored = WholeNumber16(ReadSetting(strRegKey, "Sprache", "0"));
    Launcher.intSprache = stored.value_or(0);
    Launcher.strSprache = LanguageCode(Launcher.intSprache);
    if (Launcher.strSprache.empty()) {
        Launcher.strSprache = GetSystemLanguage();
        Launcher.intSprache = LanguageNumber(Launcher.strSprache);
        WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Sprache",
                           std::to_string(Launcher.intSprache));
    }
}

// Schema upgrade, login and lock check of the user database, when there is one.
void LoginAndLockCheck() {
    Launcher.strBKTOPfad = Launcher.strDBPfad + "\\BKTO.qel";
    if (!plat::files::FileExists(Launcher.strBKTOPfad)) return;
    AddFieldBenutzer(Launcher.strBKTOPfad);
    Launcher.strBenutzer = ReadSetting(strRegKey, "Benutzer", "");

    // "autologin" trusts the account that runs the launcher, as the system names it; the
    // USERNAME variable is not asked, since any caller can set it to another user's name.
    bool loggedIn = false;
    if (Launcher.strCommandLine == "autologin") {
        const std::string account(TrimSpaces(plat::UserName()));
        if (!account.empty() && UserExists(account)) {
            Launcher.strBenutzer = account;
            loggedIn = true;
        }
    }
    if (!loggedIn && !Windows().CheckPassword("", true)) plat::EndProgram(kEndNormal);

    Launcher.blnGesperrt = IsDatabaseLocked();
    Launcher.blnAdmin = IsAdminUser();
    if (Launcher.blnGesperrt && !Launcher.blnAdmin) {
        ClearLoginDatum();
        std::int32_t flags = 0;
        std::string title;
        Windows().ShowMessageBox(GetXmlText("msgGesperrt", 0), flags, title);
        plat::EndProgram(kEndWithError);
    }
}

void DecideWebUpdate() {
    // A number outside 16 bits is no permission either way: the default rule decides.
    const std::int16_t allow =
        LeadingNumber16(ReadSetting(strRegKey, "AllowWebupdate", "")).value_or(0);
    if (allow == 1 || allow == -1) {
        Launcher.intAllowWebupdate = allow;
    } else {
        Launcher.intAllowWebupdate = (Launcher.strBenutzer.empty() || Launcher.blnAdmin) ? 1 : -1;
    }
}

}  // namespace

void EndWithPlatformMessage(const std::string& text) {
    Windows().ShowPlatformMessage(text, "Error", kPlatformOk | kPlatformIconError);
    plat::EndProgram(kEndWithError);
}

std::string GetEnvironmentValue(std::string_view name) {
    // The value comes back whole: a value cut at a buffer's end would be a different value.
    return plat::GetEnvironmentVariable(name).value_or("");
}

void CopyFileIfNeeded(const std::string& sourceFolder, const std::string& targetFolder,
                      const std::string& name, bool ifNewer, bool force,
                      const std::string& sourceName) {
    const std::string source = sourceFolder + (sourceName.empty() ? name : sourceName);
    const std::string target = targetFolder + name;
    const bool sourceExists = plat::files::FileExists(source);
    const bool targetExists = plat::files::FileExists(target);
    bool copy = false;
    if (force && sourceExists) {
        copy = true;
    } else if (ifNewer && sourceExists && targetExists) {
        const auto sourceTime = plat::files::GetLastWriteTime(source);
        const auto targetTime = plat::files::GetLastWriteTime(target);
        copy = sourceTime && targetTime && *sourceTime > *targetTime;
    } else if (!targetExists && sourceExists) {
        copy = true;
    }
    if (!copy) return;
    if (const plat::LONG result = plat::files::CopyFile(source, target);
        result != plat::ERROR_SUCCESS)
        throw plat::VbError(plat::vb::errPathFileAccess,
                            "Path/File access error: " + plat::SystemErrorText(result),
                            "CopyFileIfNeeded");
}

void PrepareUserDataFolder(const std::string& commonFolder, const std::string& personalFolder,
                           const std::string& letter) {
    if (commonFolder == personalFolder) return;
    Windows().SetWaitCursor(true);
    std::size_t from = 2;
    if (personalFolder.starts_with("\\\\")) {
        const std::size_t serverEnd = personalFolder.find('\\', 2);
        from = serverEnd == std::string::npos ? personalFolder.size() : serverEnd + 1;
    }
    for (std::size_t at = personalFolder.find('\\', from); at != std::string::npos;
         at = personalFolder.find('\\', at + 1)) {
        if (at > 0 && (personalFolder[at - 1] == ':' || personalFolder[at - 1] == '$')) continue;
        const std::string folder = personalFolder.substr(0, at);
        if (!plat::files::FolderExists(folder))
            plat::files::CreateDirectory(folder);  // failure: go on
    }
    const std::string database = letter != "N" ? "velquorjur.mdb" : "velquor.mdb";
    for (const auto& [name, ifNewer] :
         {std::pair{database, false}, std::pair{std::string("sprachwahl.xml"), true}}) {
        try {
            CopyFileIfNeeded(commonFolder, personalFolder, name, ifNewer, false);
        } catch (const plat::VbError&) {
            // an uncopied file is looked for where it is: the next start tries again
        }
    }
    Windows().SetWaitCursor(false);
}

void DeleteVirtualStoreFolderValues() {
    const std::string store = "Software\\Classes\\VirtualStore\\MACHINE";
    const std::string k1 = store + "\\" + strRegKey;
    const std::string k2 =
        ReplaceAll(k1, "SOFTWARE\\Kestrovan", "SOFTWARE\\Wow6432Node\\Kestrovan");
    // Most users have neither key, nor the store's key above both: that is looked for once, and
    // each key only below a store that is there, not once for every value name.
    const bool storePresent = RegistryKeyExists(HKEY_CURRENT_USER, store);
    const bool present[] = {storePresent && RegistryKeyExists(HKEY_CURRENT_USER, k1),
                            storePresent && RegistryKeyExists(HKEY_CURRENT_USER, k2)};
    for (const std::string& name :
         {"Pfad_" + Launcher.strNatJur, "DB_Pfad_" + Launcher.strNatJur}) {
        for (int i = 0; i < 2; ++i) {
            const std::string& key = i == 0 ? k1 : k2;
            if (present[i] && RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, key, name,
                                                                  "{na}")) != "{na}")
                DeleteRegistryValue(HKEY_CURRENT_USER, key, name);
        }
    }
}

bool ReadInstallationFolders() {
    Launcher.strPfad = ReadMachineSetting(strRegKey, "Pfad_" + Launcher.strNatJur, "", "Pfad");
    if (Launcher.strPfad.empty())
        Launcher.strPfad =
            ReadMachineSetting(strRegKey, "Pfad_" + OtherLetter(Launcher.strNatJur), "", "Pfad");
    Launcher.strDBPfad =
        ReadMachineSetting(strRegKey, "DB_Pfad_" + Launcher.strNatJur, "", "DB_Pfad");
    if (!Launcher.strDBPfad.empty()) return false;
    Launcher.strDBPfad =
        ReadMachineSetting(strRegKey, "DB_Pfad_" + OtherLetter(Launcher.strNatJur), "", "DB_Pfad");
    return true;
}

void RefreshInstallationFolders() {
    InitRegistryKeys();
    const std::optional<StartupFolderReading> startup =
        std::exchange(Launcher.startupFolderReading, std::nullopt);
    if (startup && startup->natJur == Launcher.strNatJur) {
        // As read, not as they are now: the start-up may since have moved the data folder to the
        // user's own, and a refresh sets the registry's folders again.
        Launcher.strPfad = startup->pfad;
        Launcher.strDBPfad = startup->dbPfad;
        return;
    }
    DeleteVirtualStoreFolderValues();
    CheckInstallationFolders(ReadInstallationFolders());
}

void CheckInstallationFolders(bool dataFolderBorrowed) {
    if (Launcher.strPfad.empty() || Launcher.strDBPfad.empty()) {
        // Where it looked and what to do: most often the user's launcher is on a machine root
        // that holds nothing, not on the one the product was installed on.
        EndWithPlatformMessage(
            "Velquor could not be found in the registry\n\nThe launcher looked for the folder "
            "values Pfad_N, Pfad_J, DB_Pfad_N and DB_Pfad_J under HKEY_LOCAL_MACHINE\\" +
            strRegKey + " on the machine root " + plat::MachineRootPath().string() +
            ". Start the launcher on the machine root of the installation (KESTROVAN_ROOT=<its "
            "folder>), or install Velquor there: scripts/install for a machine root of your own, "
            "or, as an administrator for every user of the host, sudo KESTROVAN_ROOT=<folder> "
            "scripts/install --system-wide.");
    }
    if (!dataFolderBorrowed &&
        !plat::files::FileExists(Launcher.strDBPfad + MainDatabaseName(Launcher.strNatJur)))
        EndWithPlatformMessage("Database not found");
}

void ReportRuntimeError(long number, const std::string& description) {
    Windows().ShowPlatformMessage(
        "Run-time error '" + std::to_string(number) + "':\n\n" + description, "Lumbrast",
        kPlatformOk | kPlatformIconError);
}

void Main() {
    Launcher.strNatJur = "J";
    InitRegistryKeys();
    // A machine root, or a part of it that should be the user's, that others can change or
    // did change: nothing of it is used, and the user learns what to do about it.
    if (const std::string problem = plat::MachineRootProblem(); !problem.empty())
        EndWithPlatformMessage(problem);
    if (Windows().ActivateRunningInstance()) plat::EndProgram(kEndNormal);
    CheckVirtualization();
    DeleteVirtualStoreFolderValues();

    const bool dataFolderBorrowed = ReadInstallationFolders();
    CheckInstallationFolders(dataFolderBorrowed);
    Launcher.startupFolderReading =
        StartupFolderReading{Launcher.strNatJur, Launcher.strPfad, Launcher.strDBPfad};
    Launcher.strBmpPfad = Launcher.strPfad + "QelBmps" + "\\";

    UsePersonalDataFolderWhereAsked();
    ReadLastChoicesAndLanguage();

    // Silent end: a start that only repeats the stored choice shows nothing. A number outside
    // 16 bits asks for nothing.
    const std::int16_t showDialog =
        LeadingNumber16(ReadSetting(strRegKey, "ShowDialog_" + Launcher.strNatJur, "0"))
            .value_or(0);
    if (!Launcher.strKanton.empty() && !Launcher.strJahr.empty() && showDialog != 0) return;

    LoginAndLockCheck();
    DecideWebUpdate();
    Windows().ShowSelectionWindow();
}
