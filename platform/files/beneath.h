#pragma once
// Files in a folder that other users can write (a shared data folder), reached through
// descriptors. The caller opens the folder it trusts (OpenFolder); everything below it is opened
// relative to that descriptor with no link followed at any step, checked on the descriptor it
// opened, and read, written or copied through that descriptor. Nothing here checks a name and
// then opens it again: whoever can write the folder may swap any entry for a link at any moment.
//
// Each name is found as the machine finds it, without regard to case, in the folder held open:
// the exact name first, else the first entry that equals it without regard to case.
//
// The functions return an errno value, 0 on success. A symbolic link anywhere on the way gives
// ELOOP.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::files {

// An open descriptor, closed when the object goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Opens the folder a Windows path names, as a read of it resolves the path (the machine's own
// links, such as a drive in dosdevices, are followed): the place the caller trusts.
int OpenFolder(std::string_view windowsPath, UniqueFd* folder);

// Opens the folder `relative` (Windows names separated by "\") below an open folder. "." is
// skipped; ".." is refused (EXDEV); an empty path opens the folder itself again.
int OpenFolderBeneath(int folder, std::string_view relative, UniqueFd* out);

// Opens the file `relative` below an open folder for reading, and checks what it opened: EISDIR
// for a folder, EINVAL for anything but a plain file (a pipe would hold the reader up for good),
// EMLINK for a file with a second name (it may be someone's file from elsewhere, linked in). `st`
// (optional) receives what the check saw.
int OpenFileBeneath(int folder, std::string_view relative, UniqueFd* file,
                    struct stat* st = nullptr);

// The entry of an open folder that `name` stands for (exact first, else without regard to case);
// empty when there is none.
std::string EntryName(int folder, std::string_view name);

// The names in an open folder, "." and ".." left out, in the order the folder gives them.
std::vector<std::string> FolderEntries(int folder);

// Removes the entry `name` of an open folder: a file, or a link itself (never what it points
// to). EISDIR for a folder, ENOENT when there is none.
int RemoveEntry(int folder, std::string_view name);

// Writes a new file `name` into an open folder. `fill` writes the contents into the new file's
// descriptor and returns an errno value; only when it succeeded and the data are on disk does
// the file take its name, replacing a file or link of that name (found without regard to case);
// a folder of that name is left alone (EISDIR). Whatever fails, nothing is left behind: the new
// file has no name until it is complete.
int WriteNewFile(int folder, std::string_view name, mode_t mode,
                 const std::function<int(int file)>& fill);

// Gives a file opened with O_TMPFILE the name `name` in an open folder (AT_FDCWD: a path from
// the working folder); EEXIST when the name is taken. Only the name is new: nothing of the file
// can be seen before it is whole.
int LinkUnnamed(int file, int folder, const char* name);

// Writes all of `bytes` to an open file or pipe (again after an interruption); errno, 0 when done.
int WriteAll(int fd, std::string_view bytes);

// Copies everything from one descriptor's current position to its end into another, at its
// current position.
int CopyContents(int from, int to);
// Copies an open file into another as CopyFile copies: its contents from the start, its access
// bits (never a set-user-ID or set-group-ID bit), its stored attributes and its last-write time.
int CopyOpenFile(int from, int to);

// The attributes that the file functions keep beside a file's mode (hidden, system, archive),
// read from an open file; 0 when none are stored.
DWORD StoredAttributes(int file);

}  // namespace plat::files
