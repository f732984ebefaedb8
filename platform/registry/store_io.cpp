// The store's files, read, written and synced through descriptors: nothing is followed through
// a link in place of a store file or key folder. Folders are made with mode 0777 and files with
// 0666, so the umask and the parent folder's default ACL decide their permissions, as they
// would for any file.
#include "platform/registry/store_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/files/floor.h"
#include "platform/machine/temporaries.h"
#include "platform/registry/value_file.h"

namespace plat::reg::store {

// Reads a whole file, `name` relative to the folder `dirfd` (or AT_FDCWD); errno-style result
// (0 on success). A value file is small, so one read into a page-sized buffer usually takes it
// all (a short read of a regular file is its end).
int ReadWholeFileAt(int dirfd, const char* name, std::string* out) {
    // A link, a folder or anything else in place of a store file is no value: it reads as a
    // damaged one (EINVAL), whoever put it there.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? EINVAL : errno;
    constexpr std::size_t kFirst = 4096;
    out->resize(kFirst);
    std::size_t got = 0;
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno == EISDIR || errno == EAGAIN ? EINVAL : errno;
            break;
        }
        got += static_cast<std::size_t>(n);
        if (n == 0 || got < out->size()) break;
        if (out->size() >= kMaxValueFile) {
            err = EINVAL;
            break;
        }
        struct stat st {};
        const std::size_t want =
            ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) + 1 : out->size() * 2;
        out->resize(std::min(std::max(want, out->size() + kFirst), kMaxValueFile));
    }
    ::close(fd);
    out->resize(err ? 0 : got);
    return err;
}

int ReadWholeFile(const fs::path& path, std::string* out) {
    return ReadWholeFileAt(AT_FDCWD, path.c_str(), out);
}

Owner OwnerOf(const Hive& hive) {
    Owner o;
    struct stat st {};
    if (::geteuid() == 0 && ::stat(hive.base.c_str(), &st) == 0 && st.st_uid != 0)
        o = Owner{true, st.st_uid, st.st_gid};
    return o;
}

void HandOverAt(const Owner& owner, int dirfd, const char* name) {
    if (owner.handOver) (void)::fchownat(dirfd, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW);
}

void HandOver(const Hive& hive, const fs::path& p) {
    if (::geteuid() != 0) return;
    HandOverAt(OwnerOf(hive), AT_FDCWD, p.c_str());
}

// Replaces a small store file atomically (a temporary renamed over it); errno-style result.
// With `sync` its data is on disk before it takes its name.
int ReplaceStoreFile(const Hive& hive, const fs::path& dir, const std::string& name,
                     std::string_view content, bool sync) {
    const files::UniqueFd folder(OpenKeyFolder(dir, O_RDONLY));
    if (!folder) return errno;
    const std::string temp = temporaries::Name(".t");
    int err = files::WriteAside(folder.get(), temp, content, 0666, sync);
    if (err != 0) return err;
    if (::geteuid() == 0) HandOverAt(OwnerOf(hive), folder.get(), temp.c_str());
    if (::renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
        err = errno;
        ::unlinkat(folder.get(), temp.c_str(), 0);
    }
    return err;
}

// A key folder is a folder itself, never a link to one: a key reached through a link (which
// another account may plant in a key open to everyone) is never entered.
bool IsDirectoryEntry(const fs::path& dir, const dirent* d) {
    if (d->d_type == DT_DIR) return true;
    if (d->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    return ::lstat((dir / d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens a key folder by its path, never through a link in its place.
int OpenKeyFolder(const fs::path& dir, int flags) {
    return ::open(dir.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

DIR* OpenKeyListing(const fs::path& dir) {
    const int fd = OpenKeyFolder(dir, O_RDONLY);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return d;
}

bool IsDir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Puts the data of files (or, with `folders`, the entries of folders) on disk one by one;
// errno-style. Something gone meanwhile (its key was deleted) needs nothing, nor does a folder
// that may not be read.
int SyncEach(const std::vector<SyncItem>& items, bool folders) {
    for (const auto& item : items) {
        const int fd =
            ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | (folders ? O_DIRECTORY : 0));
        if (fd < 0) {
            if (errno == ENOENT || errno == EACCES) continue;
            return errno;
        }
        const int rc = folders ? ::fsync(fd) : ::fdatasync(fd);
        const int err = rc == 0 ? 0 : errno;
        ::close(fd);
        if (err != 0 && err != EINVAL) return err;
    }
    return 0;
}

// Puts everything written to the file systems of `items` on disk: one sync of each file system,
// which costs about as much as a few single syncs whatever the number of files.
int SyncFileSystems(const std::vector<SyncItem>& items) {
    std::set<dev_t> done;
    for (const auto& item : items) {
        if (done.count(item.dev)) continue;
        int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fd = ::open(item.path.parent_path().c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0) continue;  // another item of the same file system may still open
        const int rc = ::syncfs(fd);
        const int err = rc == 0 ? 0 : errno;
        ::close(fd);
        if (err != 0) return err;
        done.insert(item.dev);
    }
    return 0;
}

// A few items are synced one by one, more with one sync of their file systems.
int SyncAll(const std::vector<SyncItem>& items, bool folders) {
    return items.size() <= kFewSyncs ? SyncEach(items, folders) : SyncFileSystems(items);
}

// The floor's map, read as the registry means it: a folder missing on a key's way is a key
// not found, and what the floor has no word for (or an entry of the store that is not what it
// should be, EINVAL) is a write that failed.
LONG StatusFromErrno(int err) {
    if (err == ENOTDIR) return ERROR_FILE_NOT_FOUND;
    if (err == EINVAL || err == EEXIST || err == EBADF) return ERROR_CANTWRITE;
    const LONG rc = Win32FromErrno(err);
    return rc == ERROR_INVALID_FUNCTION ? ERROR_CANTWRITE : rc;
}

LONG StatusFromReadErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EACCES:
        case EPERM:
        case ENOMEM:
        case ENAMETOOLONG:
            return StatusFromErrno(err);
        default:
            return err == 0 ? ERROR_SUCCESS : ERROR_CANTREAD;
    }
}

}  // namespace plat::reg::store
