/*
 * Opens folders and files below an open folder by splitting a Windows-style relative path into
 * names and handing them to the floor's WalkBelow. Each name is spelled by EntryName: the exact
 * entry when it exists, else the first entry equal to it without regard to case. RemoveEntry and
 * WriteNewFile spell names the same way before they unlink or write. The copy helpers move
 * contents, the stored attribute and the last-write time between two open descriptors, and the
 * stored attribute is read back as decimal text masked to kStoredBits.
 */
#include "platform/files/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/files/files.h"
#include "platform/files/stored.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace plat::files {
namespace {

bool IsPlainName(std::string_view name) {
    // The name goes straight to *at calls, which would read a "/" as a path, so only one entry
    // name passes.
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The names of a Windows path below a folder; EXDEV for "..".
int SplitNames(std::string_view relative, std::vector<std::string>* names) {
    // The loop runs to i == size so that the last part is handled. Both separators split: "a\.\b\"
    // gives {"a", "b"}, and "" gives no names. Any ".." refuses the whole path, even "a\..\a".
    for (std::size_t i = 0; i <= relative.size();) {
        const std::size_t end = std::min(relative.find_first_of("\\/", i), relative.size());
        const std::string_view part = relative.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return EXDEV;
        if (part.find('\0') != std::string_view::npos) return EINVAL;
        names->emplace_back(part);
    }
    return 0;
}

// The name to open for `name`: its spelling in the folder, or the name as written when the
// folder holds none.
std::string Spelling(int folder, std::string_view name) {
    std::string found = EntryName(folder, name);
    // With no entry found, or a name IsPlainName refuses, the name as written is used.
    return found.empty() ? std::string(name) : found;
}

// The walk of the floor, with each name found as the machine finds it.
Walk MachineWalk(bool folder) {
    Walk how;
    how.folder = folder;
    how.spell = [](int at, const std::string& name) { return Spelling(at, name); };
    return how;
}

}  // namespace

int OpenFolder(std::string_view windowsPath, UniqueFd* folder) {
    // ResolveForRead may give the VirtualStore copy; no host path means ENOENT.
    const auto host = ResolveForRead(windowsPath);
    if (!host) return ENOENT;
    const int fd = OpenTrustedFolder(*host);
    if (fd < 0) return errno;
    folder->reset(fd);
    return 0;
}

int OpenFolderBeneath(int folder, std::string_view relative, UniqueFd* out) {
    std::vector<std::string> names;
    if (const int err = SplitNames(relative, &names)) return err;
    return WalkBelow(folder, names, MachineWalk(true), out);
}

int OpenFileBeneath(int folder, std::string_view relative, UniqueFd* file, struct stat* seen) {
    std::vector<std::string> names;
    if (const int err = SplitNames(relative, &names)) return err;
    // A path of only separators or dots names the folder itself, so it is not a file.
    if (names.empty()) return EISDIR;
    Walk how = MachineWalk(false);
    how.singleName = true;
    return WalkBelow(folder, names, how, file, seen);
}

std::string EntryName(int folder, std::string_view name) {
    if (!IsPlainName(name)) return {};
    const std::string exact(name);
    struct stat st;
    // AT_SYMLINK_NOFOLLOW lets an exact link, even a broken one, count as present without being
    // followed. Only when no exact entry exists are the entries scanned.
    if (::fstatat(folder, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    for (auto& entry : FolderEntries(folder))
        if (EqualsNoCase(entry, name)) return std::move(entry);
    return {};
}

int RemoveEntry(int folder, std::string_view name) {
    const std::string spelled = EntryName(folder, name);
    // Names IsPlainName refuses, such as "..", give EINVAL rather than ENOENT.
    if (spelled.empty()) return IsPlainName(name) ? ENOENT : EINVAL;
    return ::unlinkat(folder, spelled.c_str(), 0) == 0 ? 0 : errno;
}

int WriteNewFile(int folder, std::string_view name, mode_t mode,
                 const std::function<int(int file)>& fill) {
    return WriteWholeFile(folder, name, mode, fill, MachineWalk(false).spell);
}

int CopyContents(int from, int to) {
    for (;;) {
        // Null offsets make the kernel use and advance both descriptors' positions, up to 1 MiB
        // per call. If a fallback error arrives after some calls succeeded, the read loop below
        // carries on from where they stopped.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            return errno;
        break;  // no copy in the kernel between these two: plain reads and writes
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked, so the rest is written until the whole read is
        // out.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += w;
        }
    }
}

int CopyAttributesAndTime(int from, int to, const struct stat& st) {
    char attrs[32];
    const ssize_t n = ::fgetxattr(from, kAttrName, attrs, sizeof attrs);
    // The result is ignored, so a target file system without user extended attributes does not
    // fail the copy.
    if (n > 0) ::fsetxattr(to, kAttrName, attrs, static_cast<size_t>(n), 0);  // best effort
    // The access time becomes now. The last-write time comes from st, which was taken before
    // copying, so the copy's own writes do not decide it.
    const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
    return ::futimens(to, times) == 0 ? 0 : errno;
}

int CopyOpenFile(int from, int to) {
    struct stat st;
    // The source is rewound so the copy starts at its first byte wherever its position was.
    if (::fstat(from, &st) != 0 || ::lseek(from, 0, SEEK_SET) < 0) return errno;
    if (const int err = CopyContents(from, to)) return err;
    if (const int err = CopyAttributesAndTime(from, to, st)) return err;
    // The access bits only: a set-user-ID bit would make the copy, which belongs to whoever
    // copies, run as them for anyone who may run it.
    if (::fchmod(to, st.st_mode & 0777) != 0) return errno;
    return 0;
}

std::optional<DWORD> ParseStoredAttributes(char* text, ssize_t length) {
    if (length <= 0) return std::nullopt;
    // The buffer needs room for length + 1 bytes. A failed read (-1) or an empty value gives
    // nullopt; "12x" gives 12, and text that starts with no digit gives nullopt.
    text[length] = '\0';
    char* end = nullptr;
    const unsigned long bits = std::strtoul(text, &end, 10);
    if (end == text) return std::nullopt;
    return static_cast<DWORD>(bits) & kStoredBits;
}

DWORD StoredAttributes(int file) {
    char buffer[32];
    // At most sizeof buffer - 1 bytes are read to leave room for the terminator. A failed read
    // gives 0.
    return ParseStoredAttributes(buffer, ::fgetxattr(file, kAttrName, buffer, sizeof buffer - 1))
        .value_or(0);
}

}  // namespace plat::files
