// The ".ldb" beside a database opened shared. Every opener holds a read lock on byte 0 through
// an open file description of its own (F_OFD_SETLK), so two databases of one process count as
// two users, as two processes do. Closing tries to turn the read lock into a write lock: that
// succeeds only for the last user, who then removes the file. A lock file that nobody holds is
// what a crashed opener left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/dao/internal.h"
#include "platform/files/files.h"
#include "platform/machine/vb_errors.h"

namespace dao {
namespace detail {
namespace {

bool LockByte(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Whether the name still leads to the file held open (not followed when it is a link).
bool SameFile(int fd, int folder, const std::string& name) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::fstatat(folder, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether an opened lock file is one that openers make: a plain file with one name. Anything
// else was put there by someone, and is neither joined nor written.
bool IsPlainFile(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& o) noexcept {
    if (this != &o) {
        Release();
        fd_ = o.fd_;
        folder_ = std::move(o.folder_);
        name_ = std::move(o.name_);
        o.fd_ = -1;
    }
    return *this;
}

LockFile LockFile::Acquire(const Place& place) {
    LockFile lf;
    const int folder = place.folder->get();
    const std::string name = place.LockFileName();
    // A closer may hold the write lock for the moment it takes to remove the file; a file that
    // was removed under us is made again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = plat::files::OpenName(folder, name, O_RDWR | O_CREAT,
                                       plat::files::CreationMode(folder, 0666, false));
        if (fd < 0) return lf;  // a folder that refuses the file: the database opens all the same
        if (!IsPlainFile(fd)) {
            ::close(fd);
            return lf;
        }
        if (LockByte(fd, F_RDLCK) && SameFile(fd, folder, name)) {
            lf.fd_ = fd;
            lf.folder_ = place.folder;
            lf.name_ = name;
            return lf;
        }
        ::close(fd);
        std::this_thread::yield();
    }
    return lf;
}

void LockFile::Release() {
    if (fd_ < 0) return;
    if (LockByte(fd_, F_WRLCK) && SameFile(fd_, folder_->get(), name_))
        ::unlinkat(folder_->get(), name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
    folder_.reset();
}

bool LockFileInUse(int folder, const std::string& name) {
    int fd = plat::files::OpenName(folder, name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    bool inUse = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return inUse;
}

}  // namespace detail

void DeleteLockFile(std::string_view ldbPath) {
    auto host = plat::files::ResolveForRead(ldbPath);
    detail::Place place;
    struct stat st;
    if (!host || detail::OpenPlace(std::filesystem::path(*host), &place) != 0 ||
        ::fstatat(place.folder->get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw plat::VbError(plat::vb::errFileNotFound, "File not found", "VBA");
    if (detail::LockFileInUse(place.folder->get(), place.name))
        throw plat::VbError(plat::vb::errPermissionDenied, "Permission denied", "VBA");
    // A link is removed itself, never what it leads to.
    if (::unlinkat(place.folder->get(), place.name.c_str(), 0) != 0)
        throw plat::VbError(plat::vb::errPathFileAccess, "Path/File access error", "VBA");
}

}  // namespace dao
