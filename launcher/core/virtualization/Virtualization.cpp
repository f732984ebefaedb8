// The virtualization repair: a data folder where users may not write (below the program-files
// folder, or directly on the system drive) is seen by each user through a private VirtualStore
// copy, so every user works on other data. The launcher copies the folder as it sees it to the
// same place below the common data folder and asks the administration tool, which has the rights
// for it, to make that copy the machine's data folder and to open its rights to all users.
#include "launcher/core/virtualization/Virtualization.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/Text.h"
#include "launcher/core/handover/HandOver.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/files/beneath.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/process/process.h"

namespace {

namespace files = plat::files;

constexpr std::size_t kMaxSubfolders = 1000;
constexpr int kMaxCopyDecisions = 10;
// The administration tool reads a request value of at most 127 characters: a longer folder would
// reach the machine registry cut short.
constexpr std::size_t kMaxRequestLength = 127;
constexpr const char* kAppTitle = "Velquor";
constexpr const char* kRequestSection = "Steuer";
// The user's record of the day of the last hand-over that was not finished (YYYY-MM-DD).
constexpr const char* kHandOverTried = "VSUebergabeVersuch";

struct DataFolder {
    const char* letter;
    const char* mainDatabase;
};
constexpr DataFolder kDataFolders[] = {{"N", "velquor.mdb"}, {"J", "velquorJur.mdb"}};

// The administration tool reads its requests only from its request file; the user registry
// holds the launcher's own record of them, which its hand-over check reads. Both get each one.
void WriteRequest(std::string_view name, std::string_view value) {
    WriteRegistryValue(HKEY_CURRENT_USER, AdminRequestKey(), name, value);
    WriteIniValue(name, kRequestSection, value, GetRequestIniPath());
}

bool SameFolder(std::string_view a, std::string_view b) {
    return plat::UpperCase(TrimSpaces(a)) == plat::UpperCase(TrimSpaces(b));
}

// The request of the current kind of person is compared with the machine's data folder of that
// same kind: that is the value the administration tool writes for it, so once the tool has
// carried the request out, the hand-over is over.
bool HandOverPending() {
    return UserAdminRequest("STARTADMINAPP") == "1" &&
           !PendingFolderRequest(Launcher.strNatJur).empty();
}

// VB's Val on the counter ("" and text count 0), kept as an Integer.
std::int16_t CounterValue(std::string_view text) {
    const auto value = LeadingNumber16(text);
    if (!value) throw std::overflow_error("VSKopieCounter");
    return *value;
}

std::int16_t ReadCopyCounter() { return CounterValue(UserAdminRequest("VSKopieCounter")); }

// On a system-wide machine root the user may not write the common data folder: the copy goes
// to a private staging folder instead, from where the administration tool, run as root, takes
// it over. Nothing when neither can be written.
std::optional<std::string> CopyTarget(const std::string& targetFolder) {
    if (plat::GetMachineRootKind() != plat::MachineRootKind::SystemWide) return targetFolder;
    const auto staging = HandOverStagingFolder(targetFolder);
    if (!staging) return std::nullopt;
    // A copy staged before holds what the user saw then; the new one replaces it whole.
    DropStagedCopy(targetFolder);
    return staging;
}

bool CopyForHandOver(const std::string& folder, const std::string& targetFolder) {
    const auto copyTo = CopyTarget(targetFolder);
    return copyTo && CopyFolder(folder, *copyTo, true);
}

bool OnSystemWideRoot() { return plat::GetMachineRootKind() == plat::MachineRootKind::SystemWide; }

// The targets whose copy this start of the launcher made: a hand-over right after them sends
// them as they are.
std::set<std::string>& CopiedThisStart() {
    static std::set<std::string> copied;
    return copied;
}

// The day as the user's record of the last unfinished hand-over holds it.
std::string Today() {
    const LocalDateTime now = Now();
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", now.year, now.month, now.day);
    return text;
}

void SetLanguageFromSystem() {
    Launcher.strPfad = ReadMachineSetting(strRegKey, "Pfad_" + Launcher.strNatJur, "", "Pfad");
    Launcher.strSprache = GetSystemLanguage();
    Launcher.intSprache = Launcher.strSprache == "fr" ? 2 : Launcher.strSprache == "it" ? 3 : 1;
}

std::string AdministrationTool() { return Launcher.strPfad + "PGMS\\Korrivel.exe"; }

[[noreturn]] void HandOver() {
    // The request file is written again from the launcher's record: a run of the tool that
    // lost it (a failed step deletes it), or requests recorded before the file was written,
    // would otherwise leave the tool nothing to do at every start.
    for (const DataFolder& kind : kDataFolders) {
        const std::string folder = PendingFolderRequest(kind.letter);
        if (!folder.empty())
            WriteIniValue("NEW_DB_PFAD_" + std::string(kind.letter), kRequestSection, folder,
                          GetRequestIniPath());
    }
    if (UserAdminRequest("SETDBPATHRIGHTS") == "1")
        WriteIniValue("SETDBPATHRIGHTS", kRequestSection, "1", GetRequestIniPath());

    SetLanguageFromSystem();
    Windows().ShowPlatformMessage(GetText("Virtualisierung", 0), kAppTitle,
                                  kPlatformOk | kPlatformIconInformation);
    ShellOpen(TrimSpaces("\"" + AdministrationTool() + "\""), 0, "");
    plat::EndProgram(0);
}

// The copies go to the administration tool as the user sees the data now: a copy staged at an
// earlier start would lose what the user changed since.
bool StageCopies(std::string* why) {
    for (const DataFolder& kind : kDataFolders) {
        const std::string target = PendingFolderRequest(kind.letter);
        if (target.empty() || CopiedThisStart().count(plat::LowerCase(target))) continue;
        if (!CopyForHandOver(MachineDataFolder(kind.letter), target)) {
            *why = "Die Daten konnten nicht zur Übergabe kopiert werden (" +
                   MachineDataFolder(kind.letter) + ").";
            return false;
        }
        CopiedThisStart().insert(plat::LowerCase(target));
    }
    return true;
}

// Starts the administration tool and waits for it; the reasons it reported (its own and those
// of its run as root), or why it could not start. Its standard error is the report: whatever
// else lands there (a library's warnings, pkexec's own lines) is no reason for the user and
// goes to the launcher's standard error.
std::string RunAdministrationTool() {
    const int report = ::memfd_create("korrivel-report", MFD_CLOEXEC);
    const auto started = plat::process::CreateProcess(
        "\"" + AdministrationTool() + "\" " + kAdministrationReportArgument, {},
        report >= 0 ? report : -1);
    std::string text;
    if (started.error != plat::ERROR_SUCCESS) {
        text = AdministrationTool() + ": " + plat::SystemErrorText(started.error);
    } else {
        plat::process::WaitForProcess(started.pid);
        std::string written;
        char buf[4096];
        for (ssize_t n;
             report >= 0 && written.size() < (1u << 20) &&
             (n = ::pread(report, buf, sizeof buf, static_cast<off_t>(written.size()))) > 0;)
            written.append(buf, static_cast<std::size_t>(n));
        std::string rest;
        text = ReportedReasons(written, &rest);
        if (!TrimSpaces(rest).empty()) std::fwrite(rest.data(), 1, rest.size(), stderr);
        if (TrimSpaces(text).empty())
            text = AdministrationTool() + " endete mit dem Code " +
                   std::to_string(plat::process::ExitCode(started.pid).value_or(-1)) + ".";
    }
    if (report >= 0) ::close(report);
    return std::string(TrimSpaces(text));
}

// On a system-wide machine root the administration tool asks for administrator rights, which
// nobody may give: the launcher waits for it and tells the user that the problem was repaired
// only once the machine took the requests, and then ends as after a hand-over. Otherwise the
// user learns why, goes on with the data as before the repair, and is offered the hand-over
// again on a later day.
void HandOverOnSystemWideRoot() {
    SetLanguageFromSystem();
    std::string why;
    if (StageCopies(&why)) why = RunAdministrationTool();
    if (!HandOverPending()) {
        Windows().ShowPlatformMessage(GetText("Virtualisierung", 0), kAppTitle,
                                      kPlatformOk | kPlatformIconInformation);
        plat::EndProgram(0);
    }
    WriteRegistryValue(HKEY_CURRENT_USER, AdminRequestKey(), kHandOverTried, Today());
    // The launcher's box draws from the picture folder, which the start-up sets only later.
    Launcher.strBmpPfad = Launcher.strPfad + "QelBmps\\";
    std::int32_t flags = 0;
    std::string title = kAppTitle;
    Windows().ShowMessageBox(ReplaceAll(GetText("VirtualisierungOffen", 0), "{Grund}", why), flags,
                             title);
}

// One pass over the two data folders; true when it wrote requests.
bool RepairPass() {
    std::string folders[2];
    for (int i = 0; i < 2; ++i) {
        folders[i] = MachineDataFolder(kDataFolders[i].letter);
        if (!files::FileExists(folders[i] + kDataFolders[i].mainDatabase)) folders[i].clear();
    }
    const bool shared = folders[0] == folders[1];

    bool decided[2] = {false, false};
    bool copied[2] = {false, false};
    bool wroteRequests = false;
    bool counterStored = true;
    for (int i = 0; i < 2; ++i) {
        const std::string& folder = folders[i];
        if (folder.empty()) continue;
        const auto places = GetRepairPlaces(folder);
        if (!places) continue;
        const std::string mainDatabase = kDataFolders[i].mainDatabase;
        if (!files::FileExists(places->virtualStoreFolder + mainDatabase)) continue;
        const plat::DWORD attributes = files::GetFileAttributes(folder + mainDatabase);
        if (attributes == files::INVALID_FILE_ATTRIBUTES ||
            attributes < files::FILE_ATTRIBUTE_VIRTUAL)
            continue;

        if (i == 1 && shared) {
            copied[1] = decided[0] && copied[0];
        } else {
            // A target that is already a data folder in force is somebody's live data: copying
            // over it would replace their databases.
            if (SameFolder(places->targetFolder, MachineDataFolder("N")) ||
                SameFolder(places->targetFolder, MachineDataFolder("J")))
                continue;
            if (places->targetFolder.size() > kMaxRequestLength) continue;
            const std::int16_t n = ReadCopyCounter();
            if (n < kMaxCopyDecisions) copied[i] = CopyForHandOver(folder, places->targetFolder);
            if (copied[i]) CopiedThisStart().insert(places->targetFolder);
            if (n == 32767) throw std::overflow_error("VSKopieCounter");
            const std::string next = std::to_string(n + 1);
            WriteRegistryValue(HKEY_CURRENT_USER, AdminRequestKey(), "VSKopieCounter", next);
            // Only the stored counter ends the passes: one that the registry did not take would
            // let them copy on for ever.
            counterStored = counterStored && UserAdminRequest("VSKopieCounter") == next;
            decided[i] = true;
        }
        if (copied[i]) {
            WriteRequest("NEW_DB_PFAD_" + std::string(kDataFolders[i].letter),
                         places->targetFolder);
            WriteRequest("SETDBPATHRIGHTS", "1");
            WriteRequest("STARTADMINAPP", "1");
            wroteRequests = true;
        }
    }
    return wroteRequests && counterStored;
}

// A listing leaves out what it cannot read (a folder the user may not open lists as empty, an
// entry that cannot be looked at is not listed): a copy from it would switch the data to a copy
// without those files. Every name the folder holds must be in the listing.
bool ListedWhole(const std::string& folder, const std::vector<files::FindData>& listed) {
    files::UniqueFd fd;
    if (files::OpenFolder(folder, &fd) != 0) return false;
    // A folder that may be read but not searched gives its names and nothing of them.
    if (const files::UniqueFd searched(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        !searched)
        return false;
    for (const std::string& name : files::FolderEntries(fd.get())) {
        const bool seen = std::any_of(listed.begin(), listed.end(), [&](const files::FindData& e) {
            return plat::EqualsNoCase(e.name, name);
        });
        if (!seen) return false;
    }
    return true;
}

bool CopyTree(const std::string& source, const std::string& target, bool createMissing) {
    if (source.size() >= kMaxPath || target.size() >= kMaxPath) return false;
    const plat::LONG created = files::CreateDirectory(target);
    if (created == plat::ERROR_PATH_NOT_FOUND && createMissing) {
        MakePath(target);
    } else if (created != plat::ERROR_SUCCESS && created != plat::ERROR_ALREADY_EXISTS) {
        return false;
    }
    // The target must be a folder of its own: a link would carry the copy somewhere else.
    const plat::DWORD targetAttributes = files::GetFileAttributes(target);
    if (targetAttributes == files::INVALID_FILE_ATTRIBUTES ||
        !(targetAttributes & files::FILE_ATTRIBUTE_DIRECTORY) ||
        (targetAttributes & files::FILE_ATTRIBUTE_REPARSE_POINT))
        return false;

    const std::vector<files::FindData> listed = files::FindFiles(source + "*");
    if (!ListedWhole(source, listed)) return false;
    std::vector<std::string> subfolders;
    for (const files::FindData& entry : listed) {
        if (entry.attributes & (files::FILE_ATTRIBUTE_HIDDEN | files::FILE_ATTRIBUTE_SYSTEM))
            continue;
        plat::process::PumpEvents();
        // A link is never followed: it may lead out of the data folder (or round in a circle).
        // Leaving it out would switch the data to a copy without what it stood for, so the copy
        // fails and the data stays where it is.
        if (entry.attributes & files::FILE_ATTRIBUTE_REPARSE_POINT) return false;
        if (entry.attributes & files::FILE_ATTRIBUTE_DIRECTORY) {
            if (subfolders.size() == kMaxSubfolders) return false;
            subfolders.push_back(entry.name);
        } else if (files::CopyFile(source + entry.name, target + entry.name, false) !=
                   plat::ERROR_SUCCESS) {
            return false;
        }
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
        if (!CopyTree(source + *it + "\\", target + *it + "\\", false)) return false;
    }
    return true;
}

}  // namespace

bool CopyFolder(std::string_view source, std::string_view target, bool createMissing) {
    return CopyTree(std::string(source), std::string(target), createMissing);
}

void CheckVirtualization() {
    try {
        if (plat::GetEnvironmentVariable("ProgramData").value_or("").empty() ||
            plat::GetEnvironmentVariable("LOCALAPPDATA").value_or("").empty())
            return;
        CopiedThisStart().clear();
        for (;;) {
            if (HandOverPending()) {
                if (!OnSystemWideRoot()) HandOver();
                // Once a day at most: a hand-over that was not finished leaves the user with
                // the data as before the repair until then.
                if (UserAdminRequest(kHandOverTried) != Today()) HandOverOnSystemWideRoot();
                return;
            }
            if (!RepairPass()) return;
        }
    } catch (const std::exception&) {
        // The check is a repair on the way: whatever fails in it, the start-up goes on.
    }
}
