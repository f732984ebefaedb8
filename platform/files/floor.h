#pragma once
// The file floor: the one place where this machine opens, makes, writes and renames files.
//
// Many of our folders are shared: a data folder that the whole group writes, a key folder that
// everyone may add to, the system-wide root that root owns and every user reads. Whoever can
// write such a folder can swap any entry in it for a link, a second name of someone else's file
// or a file of their own at any moment, so nothing here looks at a name and then opens it again.
// Everything is reached from a folder descriptor the caller trusts, one name at a time, following
// no link at any step; every step is judged on the descriptor it opened (owner, mode, kind);
// what is missing is made there, with the rights the caller asks for.
//
// Rights of what is made. Where the folder carries an inherited (default) access list, a new
// file or folder gets exactly what that list gives, as a Windows file inherits its folder's
// rights: it is made with 0666 (folders 0777), so the creator's mode bits cannot cut the list's
// mask. Anywhere else it gets the caller's private mode.
//
// Whole files are written aside and named into place: the new content goes into an unnamed file
// (or, where the file system has none, a temporary of the rule below), is synced, and takes the
// target's name in one step; the folder is synced after it. A kill or a full disk leaves the old
// file or the new one. The one variant writes in place (RewriteInPlace), for a file the user may
// write in a folder where he may not make files.
//
// Temporaries that must carry a name tell whether their writer still lives by an
// open-file-description lock that the writer holds on the temporary itself: the lock goes with
// the writer, whatever ends it, and cannot be confused with another process as a reused process
// id can. It covers one byte, the highest a lock can name, which nothing else locks: a temporary
// that SQLite writes by name, locking byte ranges of its own, can be one of the rule's. A sweep
// removes a temporary whose lock it can take. Names that older versions made from their process id
// are still recognised and swept once that process has ended.
//
// Functions return an errno value, 0 on success, unless they say otherwise. A link anywhere on
// the way gives ELOOP.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::files {

// An open descriptor, closed when the object goes. The one descriptor type of the platform.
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

// ---------------------------------------------------------------------------------------------
// One step

// Opens the single name `name` of an open folder (`folder` may be an O_PATH descriptor) with
// `flags` (O_CLOEXEC and O_NOFOLLOW are added), following no link and never leaving the folder;
// -1 with errno set otherwise, as open(2). O_CREAT makes a file with `mode` as the kernel gives it
// (see CreationMode for the rights the floor's own makers ask for).
int OpenName(int folder, const std::string& name, int flags, mode_t mode = 0);

// Opens the folder a caller trusts by its host path, the place every walk below starts from (links
// on the way to it are followed: they are the machine's own, such as a drive in dosdevices); -1
// with errno set otherwise.
int OpenTrustedFolder(const std::filesystem::path& path);

// Whether the open folder carries an inherited (default) access list.
bool HasInheritedList(int folder);

// The mode to make a file (or, with `isFolder`, a folder) with in the open folder: 0666 (0777)
// where the folder carries an inherited access list, so that the new entry gets exactly what
// the list gives; `privateMode` elsewhere.
mode_t CreationMode(int folder, mode_t privateMode, bool isFolder);

// The names in an open folder, "." and ".." left out, in the order the folder gives them.
std::vector<std::string> FolderEntries(int folder);

// ---------------------------------------------------------------------------------------------
// The walk

// What a walk reached at one step: the name's place in the path, the name, the descriptor it
// opened and what fstat saw there, and whether the walk has just made it.
struct Reached {
    std::size_t index;
    const std::string& name;
    int fd;
    const struct stat& st;
    bool made;
};
// Judges one step: 0 to go on, else the errno that ends the walk (EPERM for "not to be trusted").
using Judge = std::function<int(const Reached&)>;
// The name that `name` stands for in the open folder (the machine finds names without regard to
// case); the name itself where the folder holds none.
using Speller = std::function<std::string(int folder, const std::string& name)>;

// Ready judges for the common cases.
// Owned by `owner` and writable by nobody else (no write bit for group or others; with an
// access list the group bits are its mask, which bounds every named entry too).
Judge OwnedAlone(uid_t owner);
// Owned by `owner` and closed to everybody else (no bit for group or others).
Judge OwnedPrivately(uid_t owner);
// Writable by nobody but its owner, and that owner root or `owner`.
Judge NotWritableByOthers(uid_t owner);

struct Walk {
    // The access to the last name: O_RDONLY, O_WRONLY or O_RDWR (O_TRUNC and O_APPEND may be
    // added), or O_PATH to hold it only.
    int access = O_RDONLY;
    // The last name is a folder (else a plain file: anything else is refused, EINVAL); with
    // `eitherKind`, a folder or a plain file.
    bool folder = false;
    bool eitherKind = false;
    // Make missing folders on the way, and the last name when it is a folder.
    bool makeFolders = false;
    // Make the last name when it is missing (a file); with `exclusive` it must be new (EEXIST).
    bool makeFile = false;
    bool exclusive = false;
    // Refuse a file with a second name (EMLINK): it may be someone's file from elsewhere.
    bool singleName = false;
    // The caller's private modes, used where no inherited list gives the rights (CreationMode).
    // Without `rightsFromList` they are used everywhere: for what must stay private to its
    // maker (a workshop of temporaries), whatever the folder's list gives.
    mode_t fileMode = 0600;
    mode_t folderMode = 0700;
    bool rightsFromList = true;
    // Judges every step, the last included; empty: every step passes.
    Judge judge;
    // Finds a name's spelling in its folder; empty: names are taken as written.
    Speller spell;
};

// Opens `names` one after the other below the open folder `folder`, as `how` says, and gives
// the last one's descriptor (and, optional, what fstat saw there). An empty list opens `folder`
// itself again (a folder walk only). "", "." and ".." are refused (EINVAL).
// `stoppedAt` (optional) receives the place in `names` of the name where a walk failed.
int WalkBelow(int folder, const std::vector<std::string>& names, const Walk& how, UniqueFd* out,
              struct stat* st = nullptr, std::size_t* stoppedAt = nullptr);

// The place that a walk from "/" gives the judge for "/" itself, and `stoppedAt` when "/" failed.
inline constexpr std::size_t kTopOfWalk = static_cast<std::size_t>(-1);

// The walk of an absolute path from "/": "/" is opened and judged first (Reached::index is
// kTopOfWalk, its name "/"), then the path's names, as WalkBelow walks them. "." is left out;
// ".." is refused (EINVAL), as is a relative path.
int WalkFromTop(const std::filesystem::path& path, const Walk& how, UniqueFd* out,
                struct stat* st = nullptr, std::size_t* stoppedAt = nullptr);

// A judge for the folders on the way to something: owned by `owner` or root, and writable by
// nobody else, except a folder of root's that others may add to when it is sticky (as /tmp:
// nobody may rename what is not theirs in it).
Judge SafeOnTheWay(uid_t owner);

// ---------------------------------------------------------------------------------------------
// Whole trees

// One entry that a tree walk met: the open folder it lies in, its name, what fstatat saw (no
// link followed), and the names from the walk's top down to it, its own last.
struct TreeEntry {
    int folder;
    const std::string& name;
    const struct stat& st;
    const std::vector<std::string>& path;
};
enum class TreeStep { Enter, Skip, Stop };
struct TreeVisitor {
    // Each folder as it has been opened, the top one included (its path empty), before its
    // names are read: the place to change it first (close it to others, so that nobody adds a
    // name behind the walk's back). False leaves its names unread.
    std::function<bool(int fd, const struct stat& st, const std::vector<std::string>& path)> folder;
    // Each entry of a folder. Enter walks into a folder (and means Skip for anything else);
    // Skip goes on with the next entry; Stop ends the walk (ECANCELED).
    std::function<TreeStep(const TreeEntry&)> entry;
    // Each folder entered, after its names were walked, with the folder it lies in.
    std::function<void(const TreeEntry&)> left;
    // Entries that cannot be looked at and folders that cannot be opened or read are passed
    // over, instead of ending the walk with their error.
    bool passOverErrors = false;
    // Folders deeper than this end the walk (ELOOP), or are passed over.
    std::size_t maxDepth = 1024;
};

// Walks the tree below an open folder by descriptors, one name at a time, following no link:
// a link is met as an entry, never entered. Returns 0, or the first error met.
int WalkTree(int folder, const TreeVisitor& visit);

// Removes the entry `name` of an open folder, and for a folder everything in it, following no
// link. 0 also when there is no such entry.
int RemoveTree(int folder, const std::string& name);

// Moves the folder `from` of an open folder into the place `to` of the same folder. Where `to`
// is taken, the two trade places (`*traded` tells), so that the name never stands empty; the
// caller removes what now stands under `from`.
int PutFolderInPlace(int folder, const std::string& from, const std::string& to, bool* traded);

// ---------------------------------------------------------------------------------------------
// Whole files

// Writes a new file `name` into an open folder. `fill` writes the contents into the new file's
// descriptor and returns an errno value; only when it succeeded and the data are on disk does
// the file take its name, replacing a file or link of that name (`spell` finds it; empty: the
// name as written); a folder of that name is left alone (EISDIR). The new file is made with
// CreationMode(folder, mode). With `replace` false an existing entry of that name is kept
// (EEXIST). Whatever fails, nothing is left behind.
int WriteWholeFile(int folder, std::string_view name, mode_t mode,
                   const std::function<int(int file)>& fill, const Speller& spell = {},
                   bool replace = true);

// The batched variant, for a writer of many small files at once (a registry import): each is
// written aside with WriteAside, all are put on disk with one sync of their file system (or
// each with `sync`), then each is renamed into place and each folder synced once. WriteAside
// writes `bytes` into the new file `name` (a temporary's name, temporaries::Name) of an open
// folder, made with `mode` as OpenName makes it; the caller names it later, or removes it when
// it gives up. On failure nothing is left under `name`.
int WriteAside(int folder, const std::string& name, std::string_view bytes, mode_t mode, bool sync);

// The variant: rewrites an open file (opened for reading and writing) in place with `bytes`,
// for a file that may be written in a folder that takes no new names. The space is reserved
// before the first byte is overwritten, so a full disk fails the call with nothing changed;
// the old contents are kept and put back when a write fails; the file is cut only at the end.
// What stays open: a kill while the new bytes are being copied over the old ones (one write
// call, a page at a time) or before the final cut can leave the new bytes' beginning over the
// old file's rest, never a file shorter than the old one; there is no second name in such a
// folder to keep the old contents under. A file system without reservations gets the part past
// the old end written first instead. A write that the process's file size limit would stop is
// refused before anything is written (EFBIG).
int RewriteInPlace(int file, std::string_view bytes);

// Gives a temporary (one MakeTemporary made in `folder`, held open as `file` and written there,
// by this process or by a library that opened it by its name `temp`) the name `target`: the file
// is synced, must still be the one `temp` names, and takes `target` in one rename (without
// `replace` only where the name is free: EEXIST); the folder is synced after it. ESTALE when
// `temp` no longer names the file held. The temporary stays where the call fails.
int NameTemporary(int folder, int file, const std::string& temp, const std::string& target,
                  bool replace);

// Syncs an open folder's entries, so that a name given in it survives a crash.
int SyncFolder(int folder);

// Gives a file opened with O_TMPFILE the name `name` in an open folder (AT_FDCWD: a path from
// the working folder); EEXIST when the name is taken.
int LinkUnnamed(int file, int folder, const char* name);

// Writes all of `bytes` to an open file or pipe (again after an interruption).
int WriteAll(int fd, std::string_view bytes);

// Reads an open file from its start to its end.
int ReadAll(int fd, std::string* bytes);

}  // namespace plat::files

namespace plat {

// Maps an errno value to the nearest Win32 status code: the one map of the platform.
LONG Win32FromErrno(int err);

}  // namespace plat

namespace plat::temporaries {

// ---------------------------------------------------------------------------------------------
// Temporaries and what dead writers left

// Makes a new temporary file in an open folder, named `stem` + "@" + 64 random bits in decimal
// (the random bits keep the name from being known, and so taken first, in a folder that others
// can write), with CreationMode(folder, mode), and holds its lock for as long as `file` stays
// open. `name` receives the name.
int MakeTemporary(int folder, std::string_view stem, mode_t mode, files::UniqueFd* file,
                  std::string* name);

// Gives an unnamed file (opened with O_TMPFILE in `folder`, for writing) a temporary's name of
// the form MakeTemporary gives, its lock taken before it has the name. `name` receives it.
int NameUnnamed(int file, int folder, std::string_view stem, std::string* name);

// The stem of the temporaries of the file `name` (MakeTemporary's `stem`): "." + name + ".~w",
// the name cut so that a temporary's name stays a valid one. The whole-file writers sweep them
// (tag ".~w").
std::string WriterStem(std::string_view name);

// Whether the entry `entry` of an open folder is a temporary of `stem` whose writer has ended:
// one made by MakeTemporary whose lock can be taken, or a name of the older form (Name) whose
// process has ended and that holds no lock. A file that a library kept beside such a temporary,
// named after it ("-journal" after its name), goes with it: once the temporary is gone or is a
// leftover itself.
bool IsLeftover(int folder, std::string_view entry, std::string_view stem);

// A name of the older form, for a temporary that cannot hold a lock (a folder used as a
// workshop) or that the caller makes itself: stem, the writer's process id, ".", a counter, "."
// and 64 random bits drawn once per process: ".t4711.0.9264817502933716524". A process id that
// another program has taken over counts as running, so such a temporary may stay until that program
// too has ended.
std::string Name(std::string_view stem);

// A new hidden name for a temporary of the file `name`, to lie beside it: "." + name + tag and
// the rest of a name as Name gives. A long file name is cut, so that the result stays a valid
// name.
std::string NameBeside(std::string_view name, std::string_view tag);

// Whether `entry` is a name made by Name(stem) in a process that no longer runs (by the name
// alone: IsLeftover also asks the lock).
bool IsOfDeadWriter(std::string_view entry, std::string_view stem);

// Whether `entry` is a name made by NameBeside(any name, tag) in a process that no longer runs.
bool IsBesideOfDeadWriter(std::string_view entry, std::string_view tag);

// Removes from `folder` what dead writers left under names made by NameBeside (or MakeTemporary
// with a stem of that form) with `tag`: files, and folders together with the files in them.
// Links are removed, never followed. Returns the number of entries the folder had (0 when it
// cannot be read).
std::size_t RemoveDeadWriters(const std::filesystem::path& folder, std::string_view tag);
std::size_t RemoveDeadWriters(int folder, std::string_view tag);
// The same for several tags, in one look at the folder.
std::size_t RemoveDeadWriters(int folder, std::initializer_list<std::string_view> tags);

// When this process last swept a folder for temporaries of dead writers. A folder is swept at the
// first write of a process and again after as many writes as it had entries, so that sweeping
// costs each write a constant share, whatever the size of the folder.
class SweepLedger {
  public:
    bool Due(dev_t dev, ino_t ino);
    void Swept(dev_t dev, ino_t ino, std::size_t entries);

  private:
    struct Record {
        std::size_t entries;
        std::size_t writes;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Record> map_;
};

SweepLedger& Sweeps();

// RemoveDeadWriters(folder, tag) when the ledger says that this process is due to sweep it.
void SweepWhenDue(const std::filesystem::path& folder, std::string_view tag);
void SweepWhenDue(int folder, std::string_view tag);
void SweepWhenDue(int folder, std::initializer_list<std::string_view> tags);

}  // namespace plat::temporaries
