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

bool SameFile(int fd, const fs::path& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

LockFile& LockFile::operator=(LockFile&& o) noexcept {
    if (this != &o) {
        Release();
        fd_ = o.fd_;
        path_ = std::move(o.path_);
        o.fd_ = -1;
    }
    return *this;
}

LockFile LockFile::Acquire(const fs::path& ldb) {
    LockFile lf;
    // A closer may hold the write lock for the moment it takes to remove the file; a file that
    // was removed under us is made again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = ::open(ldb.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return lf;  // a folder that refuses the file: the database opens all the same
        if (LockByte(fd, F_RDLCK) && SameFile(fd, ldb)) {
            lf.fd_ = fd;
            lf.path_ = ldb;
            return lf;
        }
        ::close(fd);
        std::this_thread::yield();
    }
    return lf;
}

void LockFile::Release() {
    if (fd_ < 0) return;
    if (LockByte(fd_, F_WRLCK) && SameFile(fd_, path_)) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

bool LockFileInUse(const fs::path& ldb) {
    int fd = ::open(ldb.c_str(), O_RDONLY | O_CLOEXEC);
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

fs::path LockFilePath(const fs::path& database) {
    return database.parent_path() / (database.stem().string() + ".ldb");
}

}  // namespace detail

void DeleteLockFile(std::string_view ldbPath) {
    auto host = plat::files::ResolveForRead(ldbPath);
    struct stat st;
    if (!host || ::stat(host->c_str(), &st) != 0)
        throw plat::VbError(plat::vb::errFileNotFound, "File not found", "VBA");
    if (detail::LockFileInUse(std::filesystem::path(*host)))
        throw plat::VbError(plat::vb::errPermissionDenied, "Permission denied", "VBA");
    if (::unlink(host->c_str()) != 0)
        throw plat::VbError(plat::vb::errPathFileAccess, "Path/File access error", "VBA");
}

}  // namespace dao
