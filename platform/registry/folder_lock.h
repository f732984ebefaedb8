#pragma once
// A key folder held by its writer, and a key folder opened for its values.
//
// Writers of one folder take turns under an exclusive flock() of the folder (released when a
// writer dies). A new key's index file is written before its folder, and removed after it, so a
// reader without the lock never sees an entry that its index does not lead to; an index file
// left by a writer that died in between leads to nothing and is overwritten by the next writer
// of that name. Deleting a key's contents removes the marker first. A writer also removes
// temporaries of writers that no longer run (a process id that is not running): at its
// process's first write to the folder and after as many further writes as the folder had
// entries.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/registry/store_io.h"

namespace plat::reg::store {

// Writers of one key folder take turns: each holds an exclusive lock on the folder while it
// adds, replaces or removes entries and their index files. The lock goes with the process, so
// a writer that is killed holds nobody up. Readers take no lock.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& dir) : dir_(dir), fd_(OpenKeyFolder(dir, O_RDONLY)) {
        // A folder that may be written but not read cannot be locked: such a writer goes on
        // alone rather than not at all.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    // The folder's device and inode; false when it is not there.
    bool Identity(dev_t* dev, ino_t* ino) const {
        struct stat st {};
        if (fd_ >= 0 ? ::fstat(fd_, &st) != 0 : ::lstat(dir_.c_str(), &st) != 0) return false;
        *dev = st.st_dev;
        *ino = st.st_ino;
        return true;
    }
    const fs::path& Dir() const { return dir_; }
    // The open folder; -1 when it could not be opened.
    int Fd() const { return fd_; }
    // Puts the folder's entries on disk; errno-style (nothing to do for one that is not open).
    int Sync() const { return fd_ >= 0 && ::fsync(fd_) != 0 ? errno : 0; }

  private:
    fs::path dir_;
    int fd_;
};

// A key folder opened for its values: their files are reached from its descriptor, each through
// the folder's entries alone rather than the whole path again. Opened for look-ups only
// (O_PATH), so it needs no right to read the folder; or borrowing a descriptor already open.
class ValueFolder {
  public:
    explicit ValueFolder(const fs::path& dir)
        : path_(dir), fd_(OpenKeyFolder(dir, O_PATH)), owned_(true), err_(fd_ < 0 ? errno : 0) {}
    ValueFolder(const fs::path& dir, int fd) : path_(dir), fd_(fd), owned_(false), err_(0) {}
    // A locked folder, opened apart where the lock could not open it.
    explicit ValueFolder(const FolderLock& lock)
        : ValueFolder(lock.Fd() >= 0 ? ValueFolder(lock.Dir(), lock.Fd())
                                     : ValueFolder(lock.Dir())) {}
    ValueFolder(ValueFolder&& o) noexcept
        : path_(std::move(o.path_)),
          fd_(std::exchange(o.fd_, -1)),
          owned_(o.owned_),
          err_(o.err_) {}
    ValueFolder& operator=(ValueFolder&&) = delete;
    ~ValueFolder() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    const fs::path& Path() const { return path_; }
    int Fd() const { return fd_; }
    // errno of the open; 0 when it is open.
    int Error() const { return err_; }
    bool Has(const std::string& entry) const {
        struct stat st {};
        return ::fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

  private:
    // A copy: the folder of a batch lives in a list that a commit empties while this is open.
    fs::path path_;
    int fd_;
    bool owned_;
    int err_;
};

}  // namespace plat::reg::store
