// The canton click: start the installed declaration program, or fetch its package through the
// package servers. Everything it needs of the selection window goes through LauncherWindows, so
// that it runs the same under the real window and under the core's tests.
#include "launcher/core/cantonstart/StartOrDownloadCantonProgram.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "launcher/core/CantonProgram.h"
#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/Text.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/web/WebUpdate.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/process/process.h"

namespace {

// Message box words: icon and button set (see ShowMessageBox).
constexpr std::int32_t kErrorOk = 16;
constexpr std::int32_t kInformationOk = 64;
constexpr std::int32_t kQuestionYesNoWithCheckBox = 1024 + 32 + 4;
constexpr std::int16_t kAnswerYes = 6;
constexpr std::int16_t kCheckBoxTicked = 16;

// WinINet's INTERNET_OPEN_TYPE_PRECONFIG: the system's own proxy settings.
constexpr std::int32_t kPreconfiguredAccess = 0;

// A real index names a handful of servers. A broken or hostile one may hold thousands of
// pieces, and each silent server costs the web reader's time-outs while the window waits.
constexpr std::size_t kMostServersAsked = 20;

constexpr std::string_view kMissing = "#fehlt#";

std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos;
         at = text.find(separator, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// The leading whole number of a text; nothing when it has no digits or does not fit.
std::optional<long> LeadingNumber(std::string_view text) {
    text = TrimSpaces(text);
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

long TaxYear() { return LeadingNumber(TrimSpaces(Launcher.strJahr)).value_or(0); }

// The declaration year follows the tax year: 2010 for 2009.
std::string DeclarationYear() { return std::to_string(TaxYear() + 1); }

// The minor version of a version text ("3.1.0" gives 1): the number between the first and the
// second point. A text without a point or without digits there counts as 0, and so does one
// whose number does not fit: only a readable non-zero number marks the definitive form set.
long MinorVersion(std::string_view version) {
    const auto pieces = SplitAt(version, '.');
    if (pieces.size() < 2) return 0;
    return LeadingNumber(pieces[1]).value_or(0);
}

// A stored truth value: a number other than 0, or the text True. Anything else reads false,
// so that a damaged value at worst asks the question once more.
bool IsTrue(std::string_view text) {
    text = TrimSpaces(text);
    if (plat::EqualsNoCase(text, "True")) return true;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value != 0;
}

// The key of the module's own settings: product key, declaration year, kind, canton.
std::string ModuleKey() {
    return strRegKey + "\\" + DeclarationYear() + "\\" + Launcher.strNatJur + "\\" +
           Launcher.strKanton;
}

void ShowMessage(const std::string& text, std::int32_t flags, const std::string& titleKey) {
    std::string title = GetText(titleKey, 0);
    Windows().ShowMessageBox(text, flags, title);
}

// Only web addresses go to the shell: a reply naming a local file, a file: address or a
// program would otherwise have the launcher run whatever a server (or anyone answering in its
// place) chooses.
bool IsWebAddress(std::string_view text) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (text.size() > scheme.size() &&
            plat::EqualsNoCase(text.substr(0, scheme.size()), scheme))
            return true;
    }
    return false;
}

// Starts the installed program and, when it runs, remembers the choice and hands over to it.
// A program that cannot be started is reported as every failed start of the launcher is; the
// window stays open and nothing is remembered.
void StartCantonProgram() {
    Windows().SelectionWindowSetNormal();
    const std::string commandLine =
        "\"" + CantonProgramPath(Launcher.strKanton, TaxYear()) + "\"<0000000000><  >";
    if (!ShellRun(commandLine, true, 0, "", true)) return;
    const std::string letter = Launcher.strNatJur;
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Kanton_" + letter, Launcher.strKanton);
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Jahr_" + letter, Launcher.strJahr);
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "NatJur", Launcher.strNatJur);
    // Under "autologin" the launcher keeps its window, ready for the next canton.
    if (Launcher.strCommandLine != "autologin") plat::EndProgram(0);
}

// The installation of a downloaded package looks for the folders here.
void RememberFolderIfMissing(const std::string& name, std::string_view fallbackName,
                             const std::string& folder) {
    if (ReadMachineSetting(strRegKey, name, kMissing, fallbackName) == kMissing)
        WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, name, folder);
}

void DownloadCantonPackage() {
    const std::string letter = Launcher.strNatJur;
    RememberFolderIfMissing("Pfad_" + letter, "Pfad", Launcher.strPfad);
    RememberFolderIfMissing("DB_Pfad_" + letter, "DB_Pfad", Launcher.strDBPfad);

    // Without its main database the installation needs the full package.
    const std::string mainDatabase = Launcher.strDBPfad + MainDatabaseName(Launcher.strNatJur);
    const bool full = !plat::files::FileExists(mainDatabase);

    const std::string index = ReadUrl(Launcher.strServerInterface, kPreconfiguredAccess);
    if (index.empty()) {
        ShowMessage(GetText("keineVerbindung", 0), kErrorOk, "nichtmoeglich");
        return;
    }

    const std::string query = "?canton=" + Launcher.strKanton + "&year=" + DeclarationYear() +
                              "&forms=" + Launcher.strNatJur + (full ? "&type=full" : "") +
                              "&lang=" + Launcher.strSprache;
    std::string reply;
    std::vector<std::string_view> fields;
    const auto servers = SplitAt(index, ';');
    for (std::size_t i = 0; i < servers.size() && i < kMostServersAsked; ++i) {
        reply = ReadUrl(std::string(servers[i]) + query, kPreconfiguredAccess);
        fields = SplitAt(reply, '|');
        if (fields[0] == "bereit") break;
    }

    if (fields.size() != 5) {
        ShowMessage(reply, kInformationOk, "nichtmoeglich");
        return;
    }
    const std::string field5(fields[4]);
    if (fields[0] == "bereit" && Launcher.blnDefinitiveRequested && MinorVersion(fields[1]) == 0) {
        // The server still offers the interim set: keep working with the installed program.
        const std::string module =
            GetText(Launcher.strKanton, 0) + " " + GetText("mnuBEnat", 0) + " " + Launcher.strJahr;
        ShowMessage(ReplaceAll(GetText("defnochnichtvorhanden", 0), "{KT}", module), kInformationOk,
                    "defnochnichtvorhandentitel");
        StartCantonProgram();
        return;
    }
    // Not ready: field 5 tells the user why. A ready reply without a web address is shown
    // the same way rather than handed to the shell.
    if (fields[0] != "bereit" || !IsWebAddress(field5)) {
        ShowMessage(field5, kInformationOk, "nichtmoeglich");
        return;
    }
    Windows().UnhookWindow();
    // What the shell makes of the address is its own affair: the download takes over.
    plat::process::ShellExecute("open", field5, "", "", plat::process::SW_SHOWNORMAL);
    plat::EndProgram(0);
}

// Natural persons' modules from the tax year 2008 on come first with the interim forms; from
// 30 January of the declaration year the definitive ones may be online.
bool DefinitiveFormsWanted() {
    if (TaxYear() < 2008 || Launcher.strNatJur != "N" || Launcher.intAllowWebupdate != 1)
        return false;
    if (MinorVersion(GetFileVersion(CantonProgramPath(Launcher.strKanton, TaxYear()))) != 0)
        return false;
    const std::string key = ModuleKey();
    if (IsTrue(ReadSetting(key, "UJ_Shw", "0"))) return false;
    const LocalDateTime today = Now();
    if (std::tie(today.year, today.month, today.day) < std::make_tuple(TaxYear() + 1, 1, 30))
        return false;

    std::int32_t flags = kQuestionYesNoWithCheckBox;
    std::string title = GetText("abfrageNachDefFormularTitel", 0);
    std::int16_t answer = Windows().ShowMessageBox(
        ReplaceAll(GetText("abfrageNachDefFormular", 0), "{KT}", GetText(Launcher.strKanton, 0)),
        flags, title);
    if (answer > kCheckBoxTicked) {
        answer -= kCheckBoxTicked;
        WriteRegistryValue(HKEY_CURRENT_USER, key, "UJ_Shw", "-1");
    }
    return answer == kAnswerYes;
}

}  // namespace

void StartOrDownloadCantonProgram() {
    if (Launcher.strKanton.empty() || Launcher.strJahr.empty()) return;
    if (Launcher.blnNotInstalled) {
        Launcher.blnDefinitiveRequested = false;
        DownloadCantonPackage();
        return;
    }
    // A program marked installed whose file has gone: the click does nothing.
    if (!plat::files::FileExists(CantonProgramPath(Launcher.strKanton, TaxYear()))) return;
    if (DefinitiveFormsWanted()) {
        Launcher.blnDefinitiveRequested = true;
        DownloadCantonPackage();
        return;
    }
    StartCantonProgram();
}
