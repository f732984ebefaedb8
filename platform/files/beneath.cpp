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

namespace plat::files {
namespace {

// Set once the kernel has said it has no openat2; every later open goes one name at a time
// with O_NOFOLLOW, which refuses the same links.
std::atomic<bool> g_withoutOpenat2{false};

// Opens one name of an open folder, refusing a link (and a step out of the folder).
int OpenAt(int folder, const std::string& name, int flags, mode_t mode = 0) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (!g_withoutOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // Some container filters refuse system calls they do not know with EPERM: the open
        // below refuses the same links.
        if (errno != ENOSYS && errno != EPERM) return -1;
        if (errno == ENOSYS) g_withoutOpenat2.store(true, std::memory_order_relaxed);
    }
    return ::openat(folder, name.c_str(), flags, mode);
}

bool IsLinkAt(int folder, const std::string& name) {
    struct stat st;
    return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The error of a failed open, with a link always reported as a link: O_DIRECTORY with
// O_NOFOLLOW says "not a folder" for one.
int OpenError(int folder, const std::string& name) {
    const int err = errno;
    if (err == ENOTDIR && IsLinkAt(folder, name)) return ELOOP;
    return err;
}

bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// The names of a Windows path below a folder; EXDEV for "..".
int SplitNames(std::string_view relative, std::vector<std::string>* names) {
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
    return found.empty() ? std::string(name) : found;
}

// Opens a folder one name below an open folder; a folder that may be searched but not read
// is held for searching only.
int OpenFolderAt(int folder, std::string_view name, UniqueFd* out) {
    const std::string spelled = Spelling(folder, name);
    int fd = OpenAt(folder, spelled, O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == EACCES) fd = OpenAt(folder, spelled, O_PATH | O_DIRECTORY);
    if (fd < 0) return OpenError(folder, spelled);
    out->reset(fd);
    return 0;
}

// Opens the folders of `names` one after the other below `folder`; `held` then holds the last
// (it stays empty when `names` is empty, and `folder` is the place).
int WalkFolders(int folder, const std::vector<std::string>& names, UniqueFd* held) {
    int at = folder;
    for (const auto& name : names) {
        UniqueFd next;
        if (const int err = OpenFolderAt(at, name, &next)) return err;
        *held = std::move(next);
        at = held->get();
    }
    return 0;
}

// The name of a temporary file for `name` made by this process, on a file system without
// unnamed files: ".~" + name + "." + process id + "." + a random number. The process id tells
// a later writer whether the one who made it is still at work.
std::string TempName(std::string_view name) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    return ".~" + std::string(name) + "." + std::to_string(::getpid()) + "." + suffix;
}

// Removes the temporary files for `name` whose writers have died without cleaning up.
void RemoveDeadTemps(int folder, std::string_view name) {
    const std::string prefix = ".~" + std::string(name) + ".";
    for (const auto& entry : FolderEntries(folder)) {
        if (!entry.starts_with(prefix)) continue;
        const std::size_t dot = entry.find('.', prefix.size());
        if (dot == std::string::npos) continue;
        char* end = nullptr;
        const long pid = std::strtol(entry.c_str() + prefix.size(), &end, 10);
        if (end != entry.c_str() + dot || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            ::unlinkat(folder, entry.c_str(), 0);
    }
}

}  // namespace

int LinkUnnamed(int file, int folder, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    if (::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    int err = errno;
    // Without /proc, only a process that may look up any file can name a descriptor.
    if (err == ENOENT) {
        if (::linkat(file, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
        err = errno;
    }
    return err;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int OpenFolder(std::string_view windowsPath, UniqueFd* folder) {
    const auto host = ResolveForRead(windowsPath);
    if (!host) return ENOENT;
    const int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    folder->reset(fd);
    return 0;
}

int OpenFolderBeneath(int folder, std::string_view relative, UniqueFd* out) {
    std::vector<std::string> names;
    if (const int err = SplitNames(relative, &names)) return err;
    if (names.empty()) {
        const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        out->reset(fd);
        return 0;
    }
    return WalkFolders(folder, names, out);
}

int OpenFileBeneath(int folder, std::string_view relative, UniqueFd* file, struct stat* seen) {
    std::vector<std::string> names;
    if (const int err = SplitNames(relative, &names)) return err;
    if (names.empty()) return EISDIR;
    const std::string last = std::move(names.back());
    names.pop_back();
    UniqueFd parent;
    if (const int err = WalkFolders(folder, names, &parent)) return err;
    const int at = parent ? parent.get() : folder;
    const std::string spelled = Spelling(at, last);
    UniqueFd opened(OpenAt(at, spelled, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!opened) return OpenError(at, spelled);
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (st.st_nlink != 1) return EMLINK;
    const int flags = ::fcntl(opened.get(), F_GETFL);
    if (flags < 0 || ::fcntl(opened.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
    if (seen) *seen = st;
    *file = std::move(opened);
    return 0;
}

std::string EntryName(int folder, std::string_view name) {
    if (!IsPlainName(name)) return {};
    const std::string exact(name);
    struct stat st;
    if (::fstatat(folder, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
    for (auto& entry : FolderEntries(folder))
        if (EqualsNoCase(entry, name)) return std::move(entry);
    return {};
}

std::vector<std::string> FolderEntries(int folder) {
    std::vector<std::string> names;
    // A description of its own, so the listing moves no position the caller's descriptor has.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    return names;
}

int RemoveEntry(int folder, std::string_view name) {
    const std::string spelled = EntryName(folder, name);
    if (spelled.empty()) return IsPlainName(name) ? ENOENT : EINVAL;
    return ::unlinkat(folder, spelled.c_str(), 0) == 0 ? 0 : errno;
}

int WriteNewFile(int folder, std::string_view name, mode_t mode,
                 const std::function<int(int file)>& fill) {
    if (!IsPlainName(name)) return EINVAL;
    std::string temp;  // the file's name while it is written, where it cannot be unnamed
    UniqueFd file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (!file) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS)
            return errno;
        RemoveDeadTemps(folder, name);
        temp = TempName(name);
        file.reset(OpenAt(folder, temp, O_RDWR | O_CREAT | O_EXCL, mode));
        if (!file) return errno;
    }
    int err = fill(file.get());
    if (!err && ::fsync(file.get()) != 0) err = errno;
    const std::string target = Spelling(folder, name);
    if (!err && temp.empty()) {
        err = LinkUnnamed(file.get(), folder, target.c_str());
        if (err != EEXIST) return err;
        // The name is taken: the new file replaces that entry by one rename, so the name never
        // stands empty.
        temp = TempName(name);
        err = LinkUnnamed(file.get(), folder, temp.c_str());
        if (err) return err;
    }
    if (!err && ::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) err = errno;
    if (err && !temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
    return err;
}

int WriteAll(int fd, std::string_view bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int CopyContents(int from, int to) {
    for (;;) {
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
    if (n > 0) ::fsetxattr(to, kAttrName, attrs, static_cast<size_t>(n), 0);  // best effort
    const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
    return ::futimens(to, times) == 0 ? 0 : errno;
}

int CopyOpenFile(int from, int to) {
    struct stat st;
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
    text[length] = '\0';
    char* end = nullptr;
    const unsigned long bits = std::strtoul(text, &end, 10);
    if (end == text) return std::nullopt;
    return static_cast<DWORD>(bits) & kStoredBits;
}

DWORD StoredAttributes(int file) {
    char buffer[32];
    return ParseStoredAttributes(buffer, ::fgetxattr(file, kAttrName, buffer, sizeof buffer - 1))
        .value_or(0);
}

}  // namespace plat::files
