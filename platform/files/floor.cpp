#include "platform/files/floor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>

namespace plat::files {
namespace {

// Set once the kernel has said it has no openat2; every later open goes one name at a time
// with O_NOFOLLOW, which refuses the same links.
std::atomic<bool> g_withoutOpenat2{false};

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

std::string Spelled(const Speller& spell, int folder, const std::string& name) {
    return spell ? spell(folder, name) : name;
}

// The mode to make an entry with, as the walk asks.
mode_t MakeMode(int folder, const Walk& how, bool isFolder) {
    const mode_t privateMode = isFolder ? how.folderMode : how.fileMode;
    return how.rightsFromList ? CreationMode(folder, privateMode, isFolder) : privateMode;
}

// Opens one folder below an open folder, making it when asked; a folder that may be searched
// but not read is held for searching only. `made` tells whether this step made it.
int StepIntoFolder(int at, const std::string& name, const Walk& how, bool last, UniqueFd* out,
                   bool* made) {
    *made = false;
    const int access = last && how.access == O_PATH ? O_PATH : O_RDONLY;
    int fd = OpenName(at, name, access | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT && how.makeFolders) {
        // Somebody may make it in between: then it is opened (and judged) as found.
        if (::mkdirat(at, name.c_str(), MakeMode(at, how, true)) == 0)
            *made = true;
        else if (errno != EEXIST)
            return errno;
        fd = OpenName(at, name, access | O_DIRECTORY);
    }
    if (fd < 0 && errno == EACCES && access != O_PATH)
        fd = OpenName(at, name, O_PATH | O_DIRECTORY);
    if (fd < 0) return OpenError(at, name);
    out->reset(fd);
    return 0;
}

// Opens the last name of a file walk, making it when asked.
int StepIntoFile(int at, const std::string& name, const Walk& how, UniqueFd* out, bool* made) {
    *made = false;
    // Held up by nothing: a pipe planted under the name would otherwise block the open.
    const int flags = how.access | O_NONBLOCK | O_NOCTTY;
    int fd = how.exclusive ? -1 : OpenName(at, name, flags & ~O_CREAT);
    if (how.makeFile && (how.exclusive || (fd < 0 && errno == ENOENT))) {
        fd = OpenName(at, name, (flags & ~O_TRUNC) | O_CREAT | O_EXCL, MakeMode(at, how, false));
        if (fd >= 0) *made = true;
        // Somebody made it in between: opened as found, then, unless it had to be new.
        if (fd < 0 && errno == EEXIST && !how.exclusive) fd = OpenName(at, name, flags);
    }
    if (fd < 0) return OpenError(at, name);
    out->reset(fd);
    return 0;
}

// What the last step must be: its kind, its names, its owner (through the judge).
int CheckLast(const struct stat& st, const Walk& how) {
    if (S_ISDIR(st.st_mode)) return how.folder || how.eitherKind ? 0 : EISDIR;
    if (how.folder && !how.eitherKind) return ENOTDIR;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    if (how.singleName && st.st_nlink != 1) return EMLINK;
    return 0;
}

int ClearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_PATH) || !(flags & O_NONBLOCK)) return 0;
    return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : errno;
}

}  // namespace

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int OpenTrustedFolder(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int OpenName(int folder, const std::string& name, int flags, mode_t mode) {
    flags |= O_CLOEXEC | O_NOFOLLOW;
    // openat2 takes nothing else with O_PATH, which holds a name and opens nothing.
    if (flags & O_PATH) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    if (!IsPlainName(name)) {
        errno = EINVAL;
        return -1;
    }
    if (!g_withoutOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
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

bool HasInheritedList(int folder) {
    ssize_t n = ::fgetxattr(folder, "system.posix_acl_default", nullptr, 0);
    if (n < 0 && errno == EBADF) {  // an O_PATH descriptor: asked through its name in /proc
        const std::string self = "/proc/self/fd/" + std::to_string(folder);
        n = ::getxattr(self.c_str(), "system.posix_acl_default", nullptr, 0);
    }
    return n > 0;
}

mode_t CreationMode(int folder, mode_t privateMode, bool isFolder) {
    if (HasInheritedList(folder)) return isFolder ? 0777 : 0666;
    return privateMode;
}

Judge OwnedAlone(uid_t owner) {
    return [owner](const Reached& r) {
        return r.st.st_uid == owner && (r.st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 0 : EPERM;
    };
}

Judge OwnedPrivately(uid_t owner) {
    return [owner](const Reached& r) {
        return r.st.st_uid == owner && (r.st.st_mode & 077) == 0 ? 0 : EPERM;
    };
}

Judge NotWritableByOthers(uid_t owner) {
    return [owner](const Reached& r) {
        const bool owners = r.st.st_uid == owner || r.st.st_uid == 0;
        return owners && (r.st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? 0 : EPERM;
    };
}

namespace {

// The walk of no names: the folder itself, opened again.
int OpenAgain(int folder, const Walk& how, UniqueFd* out, struct stat* seen) {
    UniqueFd fd(::openat(folder, ".",
                         (how.access == O_PATH ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) return errno;
    *out = std::move(fd);
    if (seen) *seen = st;
    return 0;
}

int WalkSteps(int folder, const std::vector<std::string>& names, const Walk& how, UniqueFd* out,
              struct stat* seen, std::size_t* step) {
    if (names.empty()) return how.folder ? OpenAgain(folder, how, out, seen) : EISDIR;
    UniqueFd held;
    int at = folder;
    for (std::size_t i = 0; i < names.size(); ++i) {
        *step = i;
        if (!IsPlainName(names[i])) return EINVAL;
        const bool last = i + 1 == names.size();
        const std::string name = Spelled(how.spell, at, names[i]);
        UniqueFd next;
        bool made = false;
        const bool file = last && (!how.folder || how.eitherKind);
        const int err = file ? StepIntoFile(at, name, how, &next, &made)
                             : StepIntoFolder(at, name, how, last, &next, &made);
        if (err) return err;
        struct stat st;
        if (::fstat(next.get(), &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) return ELOOP;  // O_PATH with O_NOFOLLOW holds a link itself
        if (!last && !S_ISDIR(st.st_mode)) return ENOTDIR;
        if (last) {
            if (const int bad = CheckLast(st, how)) return bad;
        }
        if (how.judge) {
            if (const int bad = how.judge(Reached{i, name, next.get(), st, made})) return bad;
        }
        if (last) {
            if (const int e = ClearNonBlocking(next.get())) return e;
            if (seen) *seen = st;
        }
        held = std::move(next);
        at = held.get();
    }
    *out = std::move(held);
    return 0;
}

}  // namespace

int WalkBelow(int folder, const std::vector<std::string>& names, const Walk& how, UniqueFd* out,
              struct stat* seen, std::size_t* stoppedAt) {
    std::size_t at = 0;
    const int err = WalkSteps(folder, names, how, out, seen, &at);
    if (err && stoppedAt) *stoppedAt = at;
    return err;
}

int WalkFromTop(const std::filesystem::path& path, const Walk& how, UniqueFd* out,
                struct stat* seen, std::size_t* stoppedAt) {
    std::size_t stop = kTopOfWalk;
    auto fail = [&](int err) {
        if (stoppedAt) *stoppedAt = stop;
        return err;
    };
    if (!path.is_absolute()) return fail(EINVAL);
    std::vector<std::string> names;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".") names.push_back(part.string());
    UniqueFd top(::open("/", (how.access == O_PATH ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!top || ::fstat(top.get(), &st) != 0) return fail(errno);
    if (how.judge) {
        if (const int bad = how.judge(Reached{kTopOfWalk, "/", top.get(), st, false}))
            return fail(bad);
    }
    if (names.empty()) {
        if (!how.folder) return fail(EISDIR);
        if (seen) *seen = st;
        *out = std::move(top);
        return 0;
    }
    return WalkBelow(top.get(), names, how, out, seen, stoppedAt);
}

Judge SafeOnTheWay(uid_t owner) {
    return [owner](const Reached& r) {
        const bool owners = r.st.st_uid == owner || r.st.st_uid == 0;
        const bool othersWrite = (r.st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool sticky = r.st.st_uid == 0 && (r.st.st_mode & S_ISVTX) != 0;
        return owners && (!othersWrite || sticky) ? 0 : EPERM;
    };
}

namespace {

int WalkFolder(int fd, const struct stat& st, std::vector<std::string>& path,
               const TreeVisitor& visit) {
    if (visit.folder && !visit.folder(fd, st, path)) return 0;
    // A folder that may be searched but not read lists as empty: that is an error here.
    {
        UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!readable) return visit.passOverErrors ? 0 : errno;
    }
    for (const std::string& name : FolderEntries(fd)) {
        struct stat e;
        if (::fstatat(fd, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) {
            if (visit.passOverErrors || errno == ENOENT) continue;
            return errno;
        }
        path.push_back(name);
        const TreeEntry entry{fd, name, e, path};
        const TreeStep step = visit.entry ? visit.entry(entry) : TreeStep::Enter;
        int err = 0;
        if (step == TreeStep::Stop) {
            err = ECANCELED;
        } else if (step == TreeStep::Enter && S_ISDIR(e.st_mode)) {
            UniqueFd sub(OpenName(fd, name, O_RDONLY | O_DIRECTORY));
            struct stat sst;
            if (path.size() > visit.maxDepth) {
                err = visit.passOverErrors ? 0 : ELOOP;
            } else if (!sub || ::fstat(sub.get(), &sst) != 0) {
                err = visit.passOverErrors ? 0 : OpenError(fd, name);
            } else {
                err = WalkFolder(sub.get(), sst, path, visit);
                if (!err && visit.left) visit.left(TreeEntry{fd, name, sst, path});
            }
        }
        path.pop_back();
        if (err) return err;
    }
    return 0;
}

}  // namespace

int WalkTree(int folder, const TreeVisitor& visit) {
    struct stat st;
    if (::fstat(folder, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    std::vector<std::string> path;
    return WalkFolder(folder, st, path, visit);
}

int RemoveTree(int folder, const std::string& name) {
    if (!IsPlainName(name)) return EINVAL;
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
        return errno;
    }
    UniqueFd dir(OpenName(folder, name, O_RDONLY | O_DIRECTORY));
    if (!dir) return OpenError(folder, name);
    int failed = 0;
    TreeVisitor visit;
    // Everything that can go goes; the first error is kept.
    visit.passOverErrors = true;
    visit.entry = [&](const TreeEntry& e) {
        if (S_ISDIR(e.st.st_mode)) return TreeStep::Enter;
        if (::unlinkat(e.folder, e.name.c_str(), 0) != 0 && errno != ENOENT && !failed)
            failed = errno;
        return TreeStep::Skip;
    };
    visit.left = [&](const TreeEntry& e) {
        if (::unlinkat(e.folder, e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failed)
            failed = errno;
    };
    (void)WalkTree(dir.get(), visit);
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return failed ? failed : errno;
    return 0;
}

int PutFolderInPlace(int folder, const std::string& from, const std::string& to, bool* traded) {
    *traded = false;
    if (!IsPlainName(from) || !IsPlainName(to)) return EINVAL;
    // The folder is synced for the new name's sake; a file system that cannot sync a folder
    // still moved it.
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) {
        (void)SyncFolder(folder);
        return 0;
    }
    if (errno != EEXIST) return errno;
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_EXCHANGE) != 0) return errno;
    *traded = true;
    (void)SyncFolder(folder);
    return 0;
}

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

int SyncFolder(int folder) {
    if (::fsync(folder) == 0) return 0;
    // An O_PATH descriptor cannot be synced itself; nor can some file systems sync a folder.
    if (errno == EBADF) {
        const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        const int rc = ::fsync(fd) == 0 ? 0 : errno;
        ::close(fd);
        return rc == EINVAL ? 0 : rc;
    }
    return errno == EINVAL ? 0 : errno;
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

namespace {

int WriteAllAt(int fd, std::string_view bytes, off_t at) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The temporaries that the whole-file writer of older versions left, on file systems without
// unnamed files: ".~" + name + "." + process id + "." + 16 hex digits.
bool IsOlderWritersLeftover(std::string_view entry, std::string_view name) {
    const std::string prefix = ".~" + std::string(name) + ".";
    if (!entry.starts_with(prefix)) return false;
    const std::size_t dot = entry.find('.', prefix.size());
    if (dot == std::string_view::npos || dot == prefix.size()) return false;
    long pid = 0;
    for (std::size_t i = prefix.size(); i < dot; ++i) {
        if (entry[i] < '0' || entry[i] > '9' || pid > INT_MAX / 10) return false;
        pid = pid * 10 + (entry[i] - '0');
    }
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Renames `from` to `to` in one folder; without `replace` only where `to` is free.
int NameInto(int folder, const std::string& from, const std::string& to, bool replace) {
    if (replace) return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name, then the temporary's goes.
    if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) return errno;
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
}

// NameTemporary for a file whose contents are on disk already.
int NameSyncedTemporary(int folder, int file, const std::string& temp, const std::string& target,
                        bool replace) {
    // Whoever wrote it by name may have been handed something else under that name: only the
    // file held open takes the target's name.
    struct stat held {};
    struct stat named {};
    if (::fstat(file, &held) != 0) return errno;
    if (::fstatat(folder, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return ESTALE;
    if (const int err = NameInto(folder, temp, target, replace)) return err;
    return SyncFolder(folder);
}

void RemoveLeftoversOf(int folder, std::string_view name) {
    const std::string stem = temporaries::WriterStem(name);
    for (const std::string& entry : FolderEntries(folder)) {
        if (IsOlderWritersLeftover(entry, name) || temporaries::IsLeftover(folder, entry, stem))
            ::unlinkat(folder, entry.c_str(), 0);
    }
}

}  // namespace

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

int WriteWholeFile(int folder, std::string_view name, mode_t mode,
                   const std::function<int(int file)>& fill, const Speller& spell, bool replace) {
    if (!IsPlainName(name)) return EINVAL;
    const std::string target = Spelled(spell, folder, std::string(name));
    struct stat old;
    if (::fstatat(folder, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(old.st_mode)) return EISDIR;
        if (!replace) return EEXIST;
    }
    // What this writer and the whole-file writers of older versions (INI files, copies) left.
    temporaries::SweepWhenDue(folder, {".~w", ".~ini", ".~copy"});
    // An unnamed file where the file system has them; a locked temporary elsewhere.
    std::string temp;
    UniqueFd file(
        ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, CreationMode(folder, mode, false)));
    if (!file) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS)
            return errno;
        RemoveLeftoversOf(folder, name);
        if (const int err = temporaries::MakeTemporary(folder, temporaries::WriterStem(name), mode,
                                                       &file, &temp))
            return err;
    }
    int err = fill(file.get());
    if (!err && ::fsync(file.get()) != 0) err = errno;
    if (!err && temp.empty()) {
        err = LinkUnnamed(file.get(), folder, target.c_str());
        if (!err) return SyncFolder(folder);
        if (err != EEXIST || !replace) return err;
        // The name is taken: the new file replaces that entry by one rename, so the name never
        // stands empty.
        err = temporaries::NameUnnamed(file.get(), folder, temporaries::WriterStem(name), &temp);
        if (err) return err;
    }
    if (!err) err = NameSyncedTemporary(folder, file.get(), temp, target, replace);
    if (err && !temp.empty()) ::unlinkat(folder, temp.c_str(), 0);
    return err;
}

int NameTemporary(int folder, int file, const std::string& temp, const std::string& target,
                  bool replace) {
    if (::fsync(file) != 0) return errno;
    return NameSyncedTemporary(folder, file, temp, target, replace);
}

int WriteAside(int folder, const std::string& name, std::string_view bytes, mode_t mode,
               bool sync) {
    UniqueFd file(OpenName(folder, name, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!file) return errno;
    int err = WriteAll(file.get(), bytes);
    if (!err && sync && ::fdatasync(file.get()) != 0) err = errno;
    if (!err && ::close(file.release()) != 0) err = errno;
    if (err) ::unlinkat(folder, name.c_str(), 0);
    return err;
}

int ReadAll(int fd, std::string* bytes) {
    bytes->clear();
    char buffer[1 << 16];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        bytes->append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

int RewriteInPlace(int file, std::string_view bytes) {
    std::string old;
    if (const int err = ReadAll(file, &old)) return err;
    const off_t size = static_cast<off_t>(bytes.size());
    // A size this process may not write would end it at the first byte past the limit.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        bytes.size() > limit.rlim_cur)
        return EFBIG;
    // The room first: a disk that cannot hold the new contents refuses here, with the file as
    // it was (the size stays, only blocks are set aside).
    if (!bytes.empty() && ::fallocate(file, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        const int err = errno;
        if (err != EOPNOTSUPP && err != ENOSYS) return err;
        // Without reservations the part past the old end is written first: the old bytes stay
        // as they are until the disk has taken the new size.
        if (bytes.size() > old.size()) {
            const std::string_view tail = bytes.substr(old.size());
            if (const int e = WriteAllAt(file, tail, static_cast<off_t>(old.size()))) {
                (void)::ftruncate(file, static_cast<off_t>(old.size()));
                return e;
            }
        }
    }
    int err = WriteAllAt(file, bytes, 0);
    if (!err && ::ftruncate(file, size) != 0) err = errno;
    if (!err && ::fsync(file) != 0) err = errno;
    if (err) {
        // The old contents back, into the space they had.
        if (WriteAllAt(file, old, 0) == 0) (void)::ftruncate(file, static_cast<off_t>(old.size()));
        (void)::fsync(file);
    }
    return err;
}

}  // namespace plat::files

namespace plat {

LONG Win32FromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case ENOTSUP:
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_INVALID_FUNCTION;
    }
}

}  // namespace plat
