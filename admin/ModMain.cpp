// The administration tool's start procedure and the handling of its request file.
#include "admin/ModMain.h"

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "launcher/core/Text.h"
#include "launcher/core/handover/HandOver.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/files/files.h"
#include "platform/ini/ini.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/security/handback.h"
#include "platform/security/security.h"
#include "platform/ui/messagebox.h"

namespace {

// A machine value that the registry did not take (typically: run without administrator rights).
// It ends the processing like any failed step, so that nothing that builds on the value (the
// data-folder utility reads it) runs on the old one. Unlike the other failures it keeps the file:
// the request and those after it stay open there, and a run with the rights to write the value
// carries them out; deleting the file would lose them without a word.
struct MachineWriteRefused {};

// A folder request that did not come through the request file intact. Carried out, it would
// store a path that names another folder; it fails like any other step instead.
struct DamagedRequest {};

// Whether a folder arrived as it was meant: text (a byte that is no text in the file's encoding
// reaches us as it stood, a lone UTF-16 surrogate as U+FFFD), without the "?" that an ANSI
// writer puts for a letter its code page lacks, and without a control character, which no path
// holds.
bool ArrivedIntact(std::string_view folder) {
    for (std::size_t i = 0; i < folder.size();) {
        const char32_t c = plat::text::DecodeUtf8(folder, i);
        if (c == plat::text::kInvalid || c == U'\uFFFD' || c == U'?' || c < 0x20) return false;
    }
    return true;
}

// Hidden and system files are not seen, as a plain Dir() of the path would not see them.
bool RequestFileExists(const std::string& path) {
    const plat::DWORD attributes = plat::files::GetFileAttributes(path);
    if (attributes == plat::files::INVALID_FILE_ATTRIBUTES) return false;
    return (attributes &
            (plat::files::FILE_ATTRIBUTE_DIRECTORY | plat::files::FILE_ATTRIBUTE_HIDDEN |
             plat::files::FILE_ATTRIBUTE_SYSTEM)) == 0;
}

// Run with administrator rights, the tool only takes requests that an administrator (or the
// system) wrote: anybody may put a file into the public folder.
bool OwnedByAdministrators(const std::string& path) {
    using namespace plat::security;
    SecurityDescriptor sd;
    if (GetNamedSecurityInfo(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sd) !=
        plat::ERROR_SUCCESS)
        return false;
    const std::string owner = ConvertSidToStringSid(sd.owner);
    return owner == kAdministratorsSid || owner == kLocalSystemSid;
}

// Whether the machine value now holds exactly what WriteRegistryValue was to store.
bool StoredAsWritten(std::string_view name, std::string_view text) {
    using namespace plat::reg;
    HKEY key = 0;
    if (RegOpenKey(HKEY_LOCAL_MACHINE, strRegKey, &key) != plat::ERROR_SUCCESS) return false;
    std::string expected(TrimSpaces(text));
    expected.push_back('\0');
    std::vector<std::uint8_t> data(expected.size() + 1);
    plat::DWORD type = 0;
    plat::DWORD size = static_cast<plat::DWORD>(data.size());
    const plat::LONG rc = RegQueryValueEx(key, name, &type, data.data(), &size);
    RegCloseKey(key);
    return rc == plat::ERROR_SUCCESS && type == REG_SZ && size == expected.size() &&
           std::string_view(reinterpret_cast<const char*>(data.data()), size) == expected;
}

// The request keys of one pass, in the order the pass handles them.
constexpr std::string_view kRequestKeys[] = {"STARTADMINAPP",   "NEW_DB_PFAD_N",   "NEW_DB_PFAD_J",
                                             "NEW_DB_PFAD",     "SETDBPATHRIGHTS", "INITAYUMNI4",
                                             "SETAYUMNI4RIGHTS"};

// The requests of a section as ReadIniValue gives them, read from the file once at the start of
// the pass: each request only empties its own key, so the others read the same afterwards,
// and a large file is not read again for every request. Requests handed over by a user's run
// come as values of their own, with no file to empty them in.
class Requests {
  public:
    explicit Requests(std::string_view section)
        : section_(section),
          values_(ReadIniValues({std::begin(kRequestKeys), std::end(kRequestKeys)}, section, "",
                                GetRequestIniPath())),
          inFile_(true) {}
    explicit Requests(const std::map<std::string, std::string>& given) {
        for (std::string_view key : kRequestKeys) {
            const auto it = given.find(std::string(key));
            values_.push_back(it == given.end() ? std::string() : it->second);
        }
    }
    const std::string& operator[](std::string_view key) const {
        for (std::size_t i = 0; i < std::size(kRequestKeys); ++i)
            if (kRequestKeys[i] == key) return values_[i];
        static const std::string none;
        return none;
    }
    void Empty(std::string_view key) const {
        if (inFile_) WriteIniValue(key, section_, "", GetRequestIniPath());
    }

  private:
    std::string section_;
    std::vector<std::string> values_;
    bool inFile_ = false;
};

// The program folder of the pass: "Pfad_N", then "Pfad_J", then "Pfad", each read with the
// old key's "Pfad" as its own fallback.
std::string FindInstallFolder() {
    for (std::string_view name : {"Pfad_N", "Pfad_J", "Pfad"}) {
        std::string folder = ReadMachineSetting(strRegKey, name, "", "Pfad");
        if (!folder.empty()) return folder;
    }
    return {};
}

void StartUtility(const std::string& installFolder, std::string_view program) {
    ShellOpen("\"" + installFolder + "PGMS\\" + std::string(program) + "\"", 0, "");
}

// One pass over the seven requests of a section, each emptied as soon as it is done.
void ProcessRequests(const Requests& requests) {
    if (requests["STARTADMINAPP"] == "1") requests.Empty("STARTADMINAPP");

    struct FolderRequest {
        std::string_view request;
        std::string_view value;
    };
    static constexpr FolderRequest folderRequests[] = {
        {"NEW_DB_PFAD_N", "DB_PFAD_N"}, {"NEW_DB_PFAD_J", "DB_PFAD_J"}, {"NEW_DB_PFAD", "DB_PFAD"}};
    for (const auto& r : folderRequests) {
        const std::string& folder = requests[r.request];
        if (folder.empty()) continue;
        if (!ArrivedIntact(folder)) throw DamagedRequest{};
        WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, r.value, folder);
        if (!StoredAsWritten(r.value, folder)) throw MachineWriteRefused{};
        requests.Empty(r.request);
    }

    // These work from the install folder; without one the request stays set for a later run.
    struct InstallRequest {
        std::string_view request;
        void (*work)(const std::string& installFolder);
    };
    static constexpr InstallRequest installRequests[] = {
        {"SETDBPATHRIGHTS", [](const std::string& f) { StartUtility(f, "Sentrabel.exe"); }},
        {"INITAYUMNI4", [](const std::string& f) { InstallPdfPrinterDriver(f); }},
        {"SETAYUMNI4RIGHTS", [](const std::string& f) { StartUtility(f, "Pramolith.exe"); }}};
    for (const auto& r : installRequests) {
        if (requests[r.request] != "1") continue;
        const std::string folder = FindInstallFolder();
        if (folder.empty()) continue;
        r.work(folder);
        requests.Empty(r.request);
    }
}

}  // namespace

bool RequestPending() { return RequestFileExists(GetRequestIniPath()); }

void Main() {
    if (!RequestPending()) return;
    if (plat::security::IsAdministratorsMember() && !OwnedByAdministrators(GetRequestIniPath()))
        return;

    bool keepFile = false;
    try {
        InitRegistryKeys();
        ProcessRequests(Requests("Steuer"));
        SelectSecondProductKeys();
        ProcessRequests(Requests("Fendrisk"));
    } catch (const MachineWriteRefused&) {
        keepFile = true;
    } catch (...) {
        // Any other failure (a driver file that cannot be copied) skips the remaining requests;
        // the file goes as at the normal end.
    }
    if (!keepFile) (void)plat::files::DeleteFile(GetRequestIniPath());
}

bool HandOverPending(HandOverRequests* pending) {
    *pending = {};
    InitRegistryKeys();
    auto request = [](std::string_view name) {
        return std::string(TrimSpaces(UserAdminRequest(name)));
    };
    if (request("STARTADMINAPP") != "1") return false;
    for (const char* letter : {"N", "J"}) {
        const std::string folder = PendingFolderRequest(letter);
        if (folder.empty()) continue;
        pending->values.emplace_back(std::string("NEW_DB_PFAD_") + letter, folder);
        const bool known =
            std::any_of(pending->targets.begin(), pending->targets.end(),
                        [&](const std::string& t) { return plat::EqualsNoCase(t, folder); });
        const auto staging = HandOverStagingFolder(folder);
        if (!known && staging && plat::files::FolderExists(*staging))
            pending->targets.push_back(folder);
    }
    if (pending->targets.empty()) return false;
    if (request("SETDBPATHRIGHTS") == "1") pending->values.emplace_back("SETDBPATHRIGHTS", "1");
    return true;
}

void TakeUsersHandOver(int fd) {
    InitRegistryKeys();
    const TakenHandOver taken = TakeHandOver(fd, MachineDataFolder);
    if (!taken.refusal.empty())
        plat::ui::MessageBox(taken.refusal, "Korrivel", plat::ui::MB_OK | plat::ui::MB_ICONHAND);
    if (taken.requests.empty()) return;
    try {
        ProcessRequests(Requests(taken.requests));
    } catch (...) {
        plat::ui::MessageBox("The data folder could not be set for the machine.", "Korrivel",
                             plat::ui::MB_OK | plat::ui::MB_ICONHAND);
        return;
    }
    for (const std::string& target : taken.completedTargets)
        plat::HandBackToCaller(plat::HandedBackRecord{std::string(kTakenRecord), {target}});
}

void TakeBackFromRunAsRoot(const std::string& output, bool succeeded, bool handOver) {
    // For a hand-over the launcher that started the tool waits for it and shows what it has to
    // say: the messages go into its report (plain on standard error without one).
    plat::TakeHandedBack(
        output,
        [handOver](const plat::HandedBackMessage& m) {
            if (handOver) {
                plat::Report(m);
            } else {
                plat::ui::MessageBox(m.text, m.caption, m.flags);
            }
        },
        [succeeded](const plat::HandedBackRecord& record) {
            if (succeeded && record.kind == kTakenRecord && record.fields.size() == 1)
                DropStagedCopy(record.fields[0]);
        });
}
