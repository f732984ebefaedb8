/*
 * The user's side of the hand-over: it reads the user's pending requests, names a private staging
 * folder for each target, and writes the stream the run as root reads. WriteHandOver writes the
 * header and the request lines, then one tree per target. Each tree goes through WriteTree, then
 * WriteFolder's walk of the staging folder, then WriteFile for each plain file. Any failed write
 * or refused entry returns false at once, so the stream carries no "END". DropStagedCopy removes a
 * staging folder again.
 */
#include "launcher/core/handover/HandOver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "launcher/core/Text.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/files/beneath.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/security/handback.h"

namespace {

// True only when the platform writer reports 0.
bool WriteAll(int fd, std::string_view data) { return plat::files::WriteAll(fd, data) == 0; }

// Sends one file of the staged copy: exactly the size the line announces, whatever happens to
// the file meanwhile.
bool WriteFile(int fd, int folder, const std::string& name, const std::string& relative) {
    plat::files::UniqueFd in;
    struct stat st {};
    if (plat::files::OpenFileBeneath(folder, name, &in, &st) != 0) return false;
    // The last write time in nanoseconds: tv_sec 2 and tv_nsec 5 give 2000000005.
    const long long mtime =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    if (!WriteAll(fd, "FILE " + relative + "\t" + std::to_string(st.st_size) + "\t" +
                          std::to_string(mtime) + "\n"))
        return false;
    char buf[1 << 16];
    // Counts down from the size taken at open, so bytes appended later are never sent. A file that
    // shrank gives a read of 0 and fails rather than sending fewer bytes than the line announced.
    for (off_t left = st.st_size; left > 0;) {
        const ssize_t n =
            ::read(in.get(), buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n))))
            return false;
        left -= n;
    }
    return true;
}

// Sends the folders and files below an open folder of the staged copy; anything else (a link,
// a device) has no place in a copy of data, and a name with a backslash none in a Windows path.
bool WriteFolder(int fd, int folder) {
    plat::files::TreeVisitor visit;
    // The same depth limit as the reader's, so a tree sent here is not refused there for its
    // depth.
    visit.maxDepth = static_cast<std::size_t>(kMaxPath / 2);
    visit.entry = [fd](const plat::files::TreeEntry& e) {
        using plat::files::TreeStep;
        // The reader splits paths at backslashes, so such a name would arrive as other names.
        if (e.name.find('\\') != std::string::npos) return TreeStep::Stop;
        std::string relative;
        // The entry's path names joined by backslashes: {"a", "b.txt"} gives "a\b.txt".
        for (const std::string& name : e.path) relative += (relative.empty() ? "" : "\\") + name;
        if (S_ISDIR(e.st.st_mode))
            return WriteAll(fd, "DIR " + relative + "\n") ? TreeStep::Enter : TreeStep::Stop;
        if (!S_ISREG(e.st.st_mode) || !WriteFile(fd, e.folder, e.name, relative))
            return TreeStep::Stop;
        // A file has nothing to enter.
        return TreeStep::Skip;
    };
    return plat::files::WalkTree(folder, visit) == 0;
}

bool WriteTree(int fd, const std::string& target) {
    // Keyed by the same target string that the TREE line carries.
    const auto staging = HandOverStagingFolder(target);
    plat::files::UniqueFd folder;
    if (!staging || plat::files::OpenFolder(*staging, &folder) != 0) return false;
    return WriteAll(fd, "TREE " + target + "\n") && WriteFolder(fd, folder.get());
}

}  // namespace

std::string AdminRequestKey() { return strRegKey + "\\Admin"; }

std::string UserAdminRequest(std::string_view name) {
    return RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, AdminRequestKey(), name, ""));
}

std::string MachineDataFolder(std::string_view letter) {
    return ReadMachineSetting(strRegKey, "DB_Pfad_" + std::string(letter), "", "DB_Pfad");
}

std::string PendingFolderRequest(std::string_view letter) {
    const std::string request(TrimSpaces(UserAdminRequest("NEW_DB_PFAD_" + std::string(letter))));
    // Both sides are upper-cased and the machine's value is trimmed: "d:\data" against " D:\DATA "
    // counts as taken and yields empty.
    const bool taken =
        plat::UpperCase(request) == plat::UpperCase(TrimSpaces(MachineDataFolder(letter)));
    return taken ? std::string() : request;
}

std::optional<std::string> HandOverStagingFolder(std::string_view targetFolder) {
    const auto profile = plat::UserProfileFolder();
    if (!profile) return std::nullopt;
    // The hash is taken of the trimmed, lower-cased target, so spellings that differ only in case
    // or spaces share one staging folder.
    return plat::ToWindowsPath(*profile) + R"(\AppData\Local\Kestrovan\Velquor\Handover\)" +
           plat::ShortHash(plat::LowerCase(TrimSpaces(targetFolder))) + "\\";
}

void DropStagedCopy(std::string_view targetFolder) {
    const auto staging = HandOverStagingFolder(targetFolder);
    if (!staging) return;
    // The staging folder's own folder is opened, then the copy goes name by name below it,
    // following no link.
    const std::string_view folder = std::string_view(*staging).substr(0, staging->size() - 1);
    const std::size_t cut = folder.rfind('\\');
    plat::files::UniqueFd parent;
    if (cut == std::string_view::npos ||
        plat::files::OpenFolder(folder.substr(0, cut), &parent) != 0)
        return;
    (void)plat::files::RemoveTree(parent.get(), std::string(folder.substr(cut + 1)));
}

bool WriteHandOver(int fd, const HandOverRequests& requests) {
    if (!WriteAll(fd, std::string(kHandOverHeader) + "\n")) return false;
    for (const auto& [name, value] : requests.values) {
        // The reader splits a request at its first tab and ends it at the line break, so such text
        // would change the request's meaning.
        if (name.find_first_of("\t\n") != std::string::npos ||
            value.find('\n') != std::string::npos)
            return false;
        if (!WriteAll(fd, "REQUEST " + name + "\t" + value + "\n")) return false;
    }
    for (const std::string& target : requests.targets)
        if (!WriteTree(fd, target)) return false;
    return WriteAll(fd, "END\n");
}

std::string ReportedReasons(std::string_view report, std::string* rest) {
    std::string others;
    std::string reasons;
    // Hand-back records go to the reasons: each message is trimmed, empty ones are dropped, and
    // the rest are joined by line breaks. Anything else goes to `rest`.
    for (const plat::HandedBackMessage& m : plat::ParseHandedBack(report, &others)) {
        const std::string_view text = TrimSpaces(m.text);
        if (text.empty()) continue;
        if (!reasons.empty()) reasons += "\n";
        reasons += text;
    }
    if (rest) *rest = std::move(others);
    return reasons;
}
