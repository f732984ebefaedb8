// The registry store: keys as folders, values as files.
//
// On-disk format
// --------------
// A hive is a folder. A key is a subfolder; a value is a file in its key's folder. Key and
// value names may hold characters a host file name cannot ("/"), or would hide (a leading
// "."), so names are escaped on disk:
//
//   key folder    escape(name), where "%", "/" and NUL become %XX (two upper-case hex
//                 digits), and so do a leading "." or "@"
//   value file    "@" + escape(NAME), NAME the value's name upper-cased; the file holds the
//                 name in the case it was created with. The default value (the empty name) is
//                 the file "@".
//   older values  hives written before value files were named by the upper-cased name hold
//                 "@" + escape(name) in the case the name was created with, and an index file
//                 (".cv", below) where that differs from the upper-cased form. Such a file is
//                 read where it is and written over in place; a name new to its key always gets
//                 the upper-cased form.
//   long names    an escaped name longer than 200 bytes is cut at a character boundary below
//                 160 bytes and gets "%~" and the 16 hex digits of the FNV-1a-64 hash of the
//                 upper-cased name appended; the real name of such a key is in the file
//                 ".name" inside its folder (written before the folder gets its final name)
//   ".index"      marker: every entry of this folder that needs an index file has one
//   ".c" kind NAME  index file (kind "k" for a key, "v" for an older value; NAME the escaped
//                 upper-cased name, shortened like a long name with reserve 3); its content
//                 is the folder entry of the key or value of that name, in the case it was
//                 created with. Only keys (and older values) whose entry differs from the
//                 entry of their upper-cased name need one.
//   ".t" / ".k"   temporaries of writers in progress: ".t<pid>.<n>.<rnd>" a file,
//                 ".k<pid>.<n>.<rnd>" the folder of a long-named key before its rename
//   ".*"          every other entry beginning with "." belongs to the store too and is no key
//                 or value
//
// Names keep the case they were created with. A look-up tries at most three entries, whatever
// the size of the key: for a value its upper-cased name's file, the name as asked, and where
// the index file leads; for a key the name as asked, its upper-cased form and where the index
// leads. In a folder with the marker, a name found in none of them is not there. A folder
// without it (written before the index existed, or emptied by a deletion) is searched entry by
// entry, and its next writer builds the index (synced before the marker) and sets the marker.
//
// Writers of one folder take turns under an exclusive flock() of the folder (released when a
// writer dies). A new key's index file is written before its folder, and removed after it, so a
// reader without the lock never sees an entry that its index does not lead to; an index file
// left by a writer that died in between leads to nothing and is overwritten by the next writer
// of that name. Deleting a key's contents removes the marker first. A writer also removes
// temporaries of writers that no longer run (a process id that is not running): at its
// process's first write to the folder and after as many further writes as the folder had
// entries.
//
// A value file, all numbers little-endian 32-bit:
//
//   offset 0        "KRV1"
//   offset 4        type (REG_SZ, REG_DWORD, ...)
//   offset 8        N = length of the value's name in bytes
//   offset 12       D = length of the data in bytes
//   offset 16       the name (as given, UTF-8, no terminator)
//   offset 16+N     the data, exactly the bytes that were set
//   offset 16+N+D   CRC-32 (IEEE 802.3) of every byte before it
//
// A file whose size is not 20+N+D, whose magic or CRC does not match, is damaged and reads as
// a missing value. A writer writes the whole file under a temporary name (".t<pid>.<n>.<rnd>")
// in the same folder, syncs it to disk, renames it over the value's file and syncs the folder:
// readers see the old or the new value, also after a crash, and writers of different values of
// one key never touch each other's files. A batch (a program writing many values at once) does
// the same steps for all its values together: every temporary written, one sync for all of them,
// each renamed in place under its folder's lock, each folder synced once. Other processes see
// none of a batch's values before its commit; a batch killed before the renames leaves the old
// values (and temporaries the next writer removes), one killed during them each value old or
// new. Folders are made with mode 0777 and files with 0666, so the umask and the parent folder's
// default ACL decide their permissions, as they would for any file.
#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/temporaries.h"

namespace plat::reg::store {

namespace {

constexpr std::size_t kMaxPlainName = 200;
constexpr std::size_t kLongPrefix = 160;
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kTrailerSize = 4;
// Far above anything a program stores; guards against reading a runaway file whole.
constexpr std::size_t kMaxValueFile = std::size_t{256} << 20;
constexpr char kMagic[4] = {'K', 'R', 'V', '1'};
constexpr const char* kKeyNameFile = ".name";
constexpr const char* kIndexMarker = ".index";
// Up to this many files (or folders) are synced one by one; more take one sync of their file
// system, which costs about as much as a few single ones whatever the number.
constexpr std::size_t kFewSyncs = 4;
// A batch commits on its own once it holds this many values or bytes, so that a very large
// import keeps neither its whole list nor all its temporaries at once.
constexpr std::size_t kBatchMaxValues = 65536;
constexpr std::size_t kBatchMaxBytes = std::size_t{64} << 20;

const std::array<std::uint32_t, 256>& CrcTable() {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
    const auto& t = CrcTable();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::string NameHash(std::string_view name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : UpperCase(name)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char* hex = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 15];
    return out;
}

std::string Escape(std::string_view name, bool escapeLead, std::size_t reserve) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool esc =
            c == '%' || c == '/' || c == 0 || (escapeLead && i == 0 && (c == '.' || c == '@'));
        if (esc) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (out.size() + reserve <= kMaxPlainName) return out;
    // Long name: a readable prefix plus the hash of the whole name; cut neither inside an
    // escape nor inside a UTF-8 sequence.
    std::size_t cut = std::min(kLongPrefix - reserve, out.size());
    while (cut > 0) {
        const auto c = static_cast<unsigned char>(out[cut]);
        const bool inEscape =
            (cut >= 1 && out[cut - 1] == '%') || (cut >= 2 && out[cut - 2] == '%');
        if ((c & 0xC0) != 0x80 && !inEscape) break;
        --cut;
    }
    out.resize(cut);
    out += "%~";
    out += NameHash(name);
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexDigit(s[i + 1]);
            const int lo = HexDigit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool IsLongEntry(std::string_view entry) { return entry.find("%~") != std::string_view::npos; }

bool IsStoreEntry(const char* n) { return n[0] == '.'; }
bool IsValueEntry(const char* n) { return n[0] == '@'; }

// Reads a whole file, `name` relative to the folder `dirfd` (or AT_FDCWD); errno-style result
// (0 on success). A value file is small, so one read into a page-sized buffer usually takes it
// all (a short read of a regular file is its end).
int ReadWholeFileAt(int dirfd, const char* name, std::string* out) {
    const int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    constexpr std::size_t kFirst = 4096;
    out->resize(kFirst);
    std::size_t got = 0;
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno == EISDIR ? EINVAL : errno;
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

bool ParseValueFile(const std::string& raw, Value* v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data());
    if (raw.size() < kHeaderSize + kTrailerSize || std::memcmp(p, kMagic, 4) != 0) return false;
    const std::uint64_t n = GetU32(p + 8);
    const std::uint64_t d = GetU32(p + 12);
    if (kHeaderSize + n + d + kTrailerSize != raw.size()) return false;
    const std::size_t body = raw.size() - kTrailerSize;
    if (Crc32(p, body) != GetU32(p + body)) return false;
    v->type = GetU32(p + 4);
    v->name.assign(raw.data() + kHeaderSize, static_cast<std::size_t>(n));
    v->data.assign(p + kHeaderSize + n, p + body);
    return true;
}

std::string BuildValueFile(std::string_view name, DWORD type, std::span<const std::uint8_t> data) {
    std::string out;
    out.reserve(kHeaderSize + name.size() + data.size() + kTrailerSize);
    out.append(kMagic, 4);
    PutU32(out, type);
    PutU32(out, static_cast<std::uint32_t>(name.size()));
    PutU32(out, static_cast<std::uint32_t>(data.size()));
    out.append(name);
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    PutU32(out, Crc32(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    return out;
}

// Who gets what a writer makes in a hive: nobody but the writer, except for root writing into
// a hive that belongs to a user.
struct Owner {
    bool handOver = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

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

// Writes all of `content` to a new file, `name` relative to `dirfd` (or AT_FDCWD); errno-style
// result.
int WriteNewFileAt(int dirfd, const char* name, std::string_view content, bool sync) {
    const int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            ::unlinkat(dirfd, name, 0);
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    // The rename below only replaces the old value once the new one is on disk, so a power cut
    // leaves one of the two, never an empty file.
    if (sync && ::fdatasync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlinkat(dirfd, name, 0);
        return e;
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlinkat(dirfd, name, 0);
        return e;
    }
    return 0;
}

int WriteNewFile(const fs::path& path, std::string_view content, bool sync) {
    return WriteNewFileAt(AT_FDCWD, path.c_str(), content, sync);
}

bool IsDirectoryEntry(const fs::path& dir, const dirent* d) {
    if (d->d_type == DT_DIR) return true;
    if (d->d_type != DT_UNKNOWN && d->d_type != DT_LNK) return false;
    struct stat st {};
    return ::stat((dir / d->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The real name of the key folder `entry` in `dir`; false when it cannot be told.
bool KeyNameOfEntry(const fs::path& dir, const char* entry, std::string* name) {
    if (!IsLongEntry(entry)) {
        *name = Unescape(entry);
        return true;
    }
    std::string raw;
    if (ReadWholeFile(dir / entry / kKeyNameFile, &raw) != 0 || raw.empty()) return false;
    *name = std::move(raw);
    return true;
}

class DirReader {
  public:
    explicit DirReader(const fs::path& dir) : d_(::opendir(dir.c_str())), err_(d_ ? 0 : errno) {}
    ~DirReader() {
        if (d_) ::closedir(d_);
    }
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    int Error() const { return err_; }
    // The folder's descriptor, to open its entries from.
    int Fd() const { return d_ ? ::dirfd(d_) : -1; }
    const dirent* Next() { return d_ ? ::readdir(d_) : nullptr; }

  private:
    DIR* d_;
    int err_;
};

bool IsDir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// --- Syncing ------------------------------------------------------------------------------

// A file or folder to be synced, with the file system it lies on.
struct SyncItem {
    fs::path path;
    dev_t dev;
};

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

// Writers of one key folder take turns: each holds an exclusive lock on the folder while it
// adds, replaces or removes entries and their index files. The lock goes with the process, so
// a writer that is killed holds nobody up. Readers take no lock.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& dir)
        : dir_(dir), fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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
        if (fd_ >= 0 ? ::fstat(fd_, &st) != 0 : ::stat(dir_.c_str(), &st) != 0) return false;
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
        : path_(dir),
          fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
          owned_(true),
          err_(fd_ < 0 ? errno : 0) {}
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

// --- Batches ------------------------------------------------------------------------------

// What a look-up may take for granted in a folder that its writer prepared.
struct FolderFacts {
    bool indexed = false;     // the marker was there
    bool olderValues = true;  // value files of the older form may be there, or their index files
    // The value files the folder held, where it was read whole (as the first write of a
    // process to a folder does, to sweep it).
    std::optional<std::unordered_set<std::string>> valueFiles;
};

// A value written in a batch and not yet in place.
struct PendingValue {
    std::string name;        // as the writer gave it
    std::string storedName;  // as its file holds it: the case of a value already there
    std::string temp;        // its temporary's entry in the folder
    bool existed;            // the value was there when it was written
};

// A key folder that a batch wrote values into.
struct PendingFolder {
    fs::path dir;
    Hive hive;
    Owner owner;
    dev_t dev;
    ino_t ino;
    FolderFacts facts;  // as the batch's first write to it found them
    std::unordered_map<std::string, PendingValue> values;  // by upper-cased name
};

// Counts the forks of this process (in the child), so that a child made in the middle of a
// batch does not go on with its parent's.
std::atomic<unsigned> g_forks{0};

struct BatchState {
    int depth = 0;
    unsigned forks = 0;  // g_forks when the batch began
    std::vector<PendingFolder> folders;
    std::map<std::pair<dev_t, ino_t>, std::size_t> folderIndex;
    std::size_t count = 0;        // pending values
    std::size_t bytes = 0;        // and their size
    std::vector<SyncItem> files;  // store files put in place during the batch, not yet synced
    std::map<std::pair<dev_t, ino_t>, fs::path> touched;  // folders whose entries changed
    LONG failure = ERROR_SUCCESS;  // of a commit that a listing made in the middle of the batch
    // The folder written last stays open: a script writes the values of one key together.
    std::size_t openFolder = 0;
    int openFd = -1;

    int FolderFd(std::size_t index) {
        if (openFd >= 0 && openFolder == index) return openFd;
        if (openFd >= 0) ::close(openFd);
        openFolder = index;
        openFd = ::open(folders[index].dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        return openFd;
    }
    // Hands over what the batch holds, leaving it empty.
    void Clear() {
        if (openFd >= 0) ::close(openFd);
        openFd = -1;
        folders.clear();
        folderIndex.clear();
        count = 0;
        bytes = 0;
        files.clear();
        touched.clear();
    }
};

// A batch belongs to the thread that began it.
thread_local BatchState t_batch;

BatchState* ActiveBatch() {
    return t_batch.depth > 0 && t_batch.forks == g_forks.load(std::memory_order_relaxed) ? &t_batch
                                                                                         : nullptr;
}

// The pending value of that name in the folder `dir`, and its folder; nullptr when the batch
// holds none.
PendingValue* FindPending(BatchState& batch, const fs::path& dir, std::string_view name,
                          PendingFolder** folder = nullptr) {
    struct stat st {};
    if (batch.count == 0 || ::stat(dir.c_str(), &st) != 0) return nullptr;
    const auto f = batch.folderIndex.find({st.st_dev, st.st_ino});
    if (f == batch.folderIndex.end()) return nullptr;
    PendingFolder& pf = batch.folders[f->second];
    const auto it = pf.values.find(UpperCase(name));
    if (it == pf.values.end()) return nullptr;
    if (folder) *folder = &pf;
    return &it->second;
}

// After a writer added an entry to the folder it holds the lock of: outside a batch the entry
// is put on disk at once, in a batch with the others at its commit.
int FolderChanged(const FolderLock& lock) {
    if (BatchState* batch = ActiveBatch()) {
        dev_t dev = 0;
        ino_t ino = 0;
        if (lock.Identity(&dev, &ino)) batch->touched.emplace(std::make_pair(dev, ino), lock.Dir());
        return 0;
    }
    return lock.Sync();
}

// --- The case index -----------------------------------------------------------------------

constexpr char kKeyKind = 'k';
constexpr char kValueKind = 'v';

// The entry of a name in the case it is given: a key's folder, or an older value's file.
std::string EntryAsGiven(char kind, std::string_view name) {
    return kind == kKeyKind ? KeyFolderName(name) : "@" + Escape(name, false, 1);
}

// The entry of the upper-cased name: where a new value's file goes.
std::string FoldedEntry(char kind, std::string_view name) {
    return EntryAsGiven(kind, UpperCase(name));
}

// The index file that leads from the case-folded name to the entry, for names whose entry is
// not the entry of their folded form.
std::string AliasName(char kind, std::string_view name) {
    return std::string(".c") + kind + Escape(UpperCase(name), false, 3);
}

bool NeedsAlias(char kind, std::string_view name, std::string_view entry) {
    return entry != FoldedEntry(kind, name);
}

// The entry an index file leads to; nothing when there is none (or it holds no entry name).
// The folder is `dirfd`, or the path `dir` where that is -1.
std::optional<std::string> ReadAlias(const fs::path& dir, int dirfd, char kind,
                                     std::string_view name) {
    std::string target;
    const int err = dirfd >= 0 ? ReadWholeFileAt(dirfd, AliasName(kind, name).c_str(), &target)
                               : ReadWholeFile(dir / AliasName(kind, name), &target);
    if (err != 0 || target.empty() || target.find('/') != std::string::npos || target == "." ||
        target == ".." || IsStoreEntry(target.c_str()) ||
        (kind == kValueKind) != IsValueEntry(target.c_str()))
        return std::nullopt;
    return target;
}

// Replaces a small store file atomically (a temporary renamed over it); errno-style result.
// With `sync` its data is on disk before it takes its name.
int ReplaceStoreFile(const Hive& hive, const fs::path& dir, const std::string& name,
                     std::string_view content, bool sync) {
    const fs::path temp = dir / temporaries::Name(".t");
    int err = WriteNewFile(temp, content, sync);
    if (err != 0) return err;
    HandOver(hive, temp);
    if (::rename(temp.c_str(), (dir / name).c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
    }
    return err;
}

// A temporary of a writer that no longer runs: ".t" or ".k", the writer's process id, ".".
bool IsStaleTemporary(const char* entry) {
    return temporaries::IsOfDeadWriter(entry, ".t") || temporaries::IsOfDeadWriter(entry, ".k");
}

using temporaries::Sweeps;

// The real name of a value entry: from its file name, or for a long name from the file.
bool ValueNameOfEntry(const fs::path& dir, const char* entry, std::string* name) {
    const std::string_view escaped = entry + 1;
    if (!IsLongEntry(escaped)) {
        *name = Unescape(escaped);
        return true;
    }
    std::string raw;
    Value v;
    if (ReadWholeFile(dir / entry, &raw) != 0 || !ParseValueFile(raw, &v)) return false;
    *name = std::move(v.name);
    return true;
}

// Whether a value file is named by the upper-cased name, as this version names them (the
// readable part of a long one, before its hash, is upper-cased too).
bool IsFoldedValueEntry(std::string_view entry) {
    std::string_view rest = entry.substr(1);
    rest = rest.substr(0, rest.find("%~"));
    return UpperCase(rest) == rest;
}

// Called by a writer holding the folder's lock. A folder that holds no index marker (one of a
// hive written before the index existed, or one whose contents were just removed) gets an index
// file for every name that needs one, synced, and then the marker; from then on a name that is
// not where its index leads is not in the folder at all. The same pass removes temporaries of
// dead writers. Says what it found; only writers of an older version make more index files of
// values, so a folder read without any has none later either.
FolderFacts PrepareFolder(const Hive& hive, const fs::path& dir, const FolderLock& lock) {
    const bool indexed = Exists(dir / kIndexMarker);
    dev_t dev = 0;
    ino_t ino = 0;
    const bool known = lock.Identity(&dev, &ino);
    const bool sweep = known && Sweeps().Due(dev, ino);
    if (indexed && !sweep) return {true, true, std::nullopt};
    std::vector<std::pair<char, std::string>> entries;
    std::vector<std::string> stale;
    std::size_t count = 0;
    FolderFacts facts{indexed, false, std::unordered_set<std::string>()};
    {
        DirReader reader(dir);
        if (reader.Error()) return {indexed, true, std::nullopt};
        while (const dirent* d = reader.Next()) {
            ++count;
            if (IsStoreEntry(d->d_name)) {
                if (d->d_name[1] == 'c' && d->d_name[2] == kValueKind) facts.olderValues = true;
                if (sweep && IsStaleTemporary(d->d_name)) stale.emplace_back(d->d_name);
                continue;
            }
            if (IsValueEntry(d->d_name)) {
                if (!IsFoldedValueEntry(d->d_name)) facts.olderValues = true;
                facts.valueFiles->emplace(d->d_name);
            }
            if (!indexed)
                entries.emplace_back(IsValueEntry(d->d_name) ? kValueKind : kKeyKind, d->d_name);
        }
    }
    for (const auto& name : stale) {
        std::error_code ec;
        fs::remove_all(dir / name, ec);
    }
    if (sweep) Sweeps().Swept(dev, ino, count);
    if (indexed) return facts;
    std::vector<SyncItem> written;
    for (const auto& [kind, entry] : entries) {
        std::string name;
        const bool named = kind == kValueKind
                               ? ValueNameOfEntry(dir, entry.c_str(), &name)
                               : IsDir(dir / entry) && KeyNameOfEntry(dir, entry.c_str(), &name);
        if (!named || !NeedsAlias(kind, name, entry)) continue;
        facts.olderValues = facts.olderValues || kind == kValueKind;
        // Two entries of one name in different cases (left by a writer without the index) keep
        // the index of the first.
        if (auto target = ReadAlias(dir, -1, kind, name); target && Exists(dir / *target)) continue;
        if (ReplaceStoreFile(hive, dir, AliasName(kind, name), entry, false) != 0)
            return {false, true, std::nullopt};
        written.push_back({dir / AliasName(kind, name), dev});
    }
    // A marker on disk with an index file lost would hide a value: the index goes first.
    if (SyncAll(written, false) != 0) return {false, true, std::nullopt};
    // Without the marker, the next writer tries again.
    facts.indexed = ReplaceStoreFile(hive, dir, kIndexMarker, "", false) == 0;
    return facts;
}

// Before a writer adds a key whose folder name needs one: its index file.
LONG WriteAlias(const Hive& hive, const FolderLock& lock, char kind, std::string_view name) {
    const std::string entry = EntryAsGiven(kind, name);
    if (!NeedsAlias(kind, name, entry)) return ERROR_SUCCESS;
    BatchState* batch = ActiveBatch();
    const std::string alias = AliasName(kind, name);
    const int err = ReplaceStoreFile(hive, lock.Dir(), alias, entry, batch == nullptr);
    if (err != 0) return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    dev_t dev = 0;
    ino_t ino = 0;
    if (batch && lock.Identity(&dev, &ino)) batch->files.push_back({lock.Dir() / alias, dev});
    return ERROR_SUCCESS;
}

// After an entry is gone: its index file, when it still leads there.
void DropAlias(const fs::path& dir, int dirfd, char kind, std::string_view name,
               const std::string& entry) {
    if (!NeedsAlias(kind, name, entry)) return;
    if (auto target = ReadAlias(dir, dirfd, kind, name); target && *target == entry) {
        const std::string alias = AliasName(kind, name);
        if (dirfd >= 0)
            ::unlinkat(dirfd, alias.c_str(), 0);
        else
            ::unlink((dir / alias).c_str());
    }
}

// Finds the subkey folder of `dir` named `name` without regard to case. Tried without a scan:
// the name as asked, its upper-cased form, and where the index leads (whatever the case asked
// in, the index is the folded name's).
LONG FindSubkey(const fs::path& dir, std::string_view name, fs::path* result) {
    bool denied = false;
    const std::string asked = EntryAsGiven(kKeyKind, name);
    const std::string folded = FoldedEntry(kKeyKind, name);
    for (int step = 0; step < 3; ++step) {
        std::string entry;
        if (step == 0) {
            entry = asked;
        } else if (step == 1) {
            if (folded == asked) continue;
            entry = folded;
        } else {
            auto target = ReadAlias(dir, -1, kKeyKind, name);
            if (!target || *target == asked || *target == folded) continue;
            entry = std::move(*target);
        }
        fs::path candidate = dir / entry;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) {
            denied = denied || errno == EACCES;
            continue;
        }
        std::string real;
        if (!S_ISDIR(st.st_mode) || !KeyNameOfEntry(dir, entry.c_str(), &real) ||
            !EqualsNoCase(real, name))
            continue;
        *result = std::move(candidate);
        return ERROR_SUCCESS;
    }
    if (denied) return ERROR_ACCESS_DENIED;
    if (Exists(dir / kIndexMarker)) return ERROR_FILE_NOT_FOUND;

    // A folder without the index: look at every entry.
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    while (const dirent* d = reader.Next()) {
        if (IsStoreEntry(d->d_name) || IsValueEntry(d->d_name)) continue;
        std::string real;
        if (!KeyNameOfEntry(dir, d->d_name, &real) || !EqualsNoCase(real, name)) continue;
        if (!IsDirectoryEntry(dir, d)) continue;
        *result = dir / d->d_name;
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

struct FoundValue {
    std::string entry;
    bool intact = false;
    Value value;
};

// Takes the value file `entry`, read as `raw` (or not, with the errno `readError`), when it
// holds the value `name`: an intact file of that name, or a damaged one whose file name (when it
// is not a long one) says it is that value. errno-style: ENOENT when the entry is missing or
// holds another value.
int TakeValueEntry(int readError, const std::string& raw, const std::string& entry,
                   std::string_view name, FoundValue* found) {
    FoundValue f;
    if (readError != 0) return readError == EINVAL ? ENOENT : readError;
    f.entry = entry;
    f.intact = ParseValueFile(raw, &f.value) && EqualsNoCase(f.value.name, name);
    const std::string_view escaped = std::string_view(entry).substr(1);
    if (!f.intact && (IsLongEntry(escaped) || !EqualsNoCase(Unescape(escaped), name)))
        return ENOENT;
    *found = std::move(f);
    return 0;
}

// Reads the value file `entry` of the folder `dirfd` when it holds the value `name` (see
// TakeValueEntry).
int ReadValueEntry(int dirfd, const std::string& entry, std::string_view name, FoundValue* found) {
    std::string raw;
    const int err = ReadWholeFileAt(dirfd, entry.c_str(), &raw);
    return TakeValueEntry(err, raw, entry, name, found);
}

// FindValue past its first step: `err` is what reading the upper-cased name's file `folded`
// gave.
LONG FindValueElsewhere(const ValueFolder& folder, std::string_view name, const std::string& folded,
                        int err, FoundValue* found, const FolderFacts& facts = {}) {
    bool denied = err == EACCES;
    if (facts.olderValues) {
        const std::string asked = EntryAsGiven(kValueKind, name);
        if (asked != folded) {
            err = ReadValueEntry(folder.Fd(), asked, name, found);
            if (err == 0) return ERROR_SUCCESS;
            denied = denied || err == EACCES;
        }
        if (auto target = ReadAlias(folder.Path(), folder.Fd(), kValueKind, name);
            target && *target != folded && *target != asked) {
            err = ReadValueEntry(folder.Fd(), *target, name, found);
            if (err == 0) return ERROR_SUCCESS;
            denied = denied || err == EACCES;
        }
    }
    if (denied) return ERROR_ACCESS_DENIED;
    if (facts.indexed || folder.Has(kIndexMarker)) return ERROR_FILE_NOT_FOUND;

    // A folder without the index: look at every entry.
    DirReader reader(folder.Path());
    if (reader.Error()) return StatusFromErrno(reader.Error());
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name)) continue;
        err = ReadValueEntry(reader.Fd(), d->d_name, name, found);
        if (err == EACCES) return ERROR_ACCESS_DENIED;
        if (err == 0) return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Finds the file of value `name` in a folder without regard to case and reads it. Tried
// without a scan: the upper-cased name's file; then, where older hives may have left them, the
// file of the name as asked and where the index leads.
LONG FindValue(const ValueFolder& folder, std::string_view name, FoundValue* found,
               const FolderFacts& facts = {}) {
    if (folder.Error()) return StatusFromErrno(folder.Error());
    const std::string folded = ValueFileName(name);
    const int err = ReadValueEntry(folder.Fd(), folded, name, found);
    if (err == 0) return ERROR_SUCCESS;
    return FindValueElsewhere(folder, name, folded, err, found, facts);
}

// Where value `name` is written in a folder, and the name its file holds: the file of the
// value that is there, keeping the case that value was created in; else a new file under the
// upper-cased name, holding the name as given.
LONG ValueTarget(const ValueFolder& folder, std::string_view name, std::string* target,
                 std::string* storedName, const FolderFacts& facts = {}, bool* existed = nullptr) {
    FoundValue found;
    const LONG rc = FindValue(folder, name, &found, facts);
    if (existed) *existed = rc == ERROR_SUCCESS;
    if (rc == ERROR_FILE_NOT_FOUND) {
        *target = ValueFileName(name);
        storedName->assign(name);
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    *target = found.entry;
    if (found.intact)
        *storedName = found.value.name;
    else if (found.entry == ValueFileName(name))
        storedName->assign(name);  // a damaged file took its name's case with it
    else
        *storedName = Unescape(std::string_view(found.entry).substr(1));  // an older file's name
    return ERROR_SUCCESS;
}

// Adds the subkey folder for `name` to the folder whose lock the caller holds, and finds it.
LONG MakeSubkey(const Hive& hive, const FolderLock& lock, std::string_view name, fs::path* result) {
    const fs::path& dir = lock.Dir();
    LONG rc = WriteAlias(hive, lock, kKeyKind, name);
    if (rc != ERROR_SUCCESS) return rc;
    BatchState* batch = ActiveBatch();
    const std::string entry = KeyFolderName(name);
    const fs::path next = dir / entry;
    if (!IsLongEntry(entry)) {
        if (::mkdir(next.c_str(), 0777) == 0) {
            HandOver(hive, next);
        } else if (errno != EEXIST) {
            return StatusFromErrno(errno);
        }
    } else {
        // The real name must be in place before the folder can be found.
        const fs::path temp = dir / temporaries::Name(".k");
        if (::mkdir(temp.c_str(), 0777) != 0) return StatusFromErrno(errno);
        const fs::path nameFile = temp / kKeyNameFile;
        int err = WriteNewFile(nameFile, name, batch == nullptr);
        if (err == 0 && batch == nullptr) err = SyncEach({{temp, 0}}, true);
        if (err != 0) {
            std::error_code ec;
            fs::remove_all(temp, ec);
            return StatusFromErrno(err);
        }
        HandOver(hive, nameFile);
        HandOver(hive, temp);
        if (::rename(temp.c_str(), next.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(temp, ec);  // a folder of that name is there already
        } else if (batch) {
            struct stat st {};
            if (::stat(next.c_str(), &st) == 0) {
                batch->files.push_back({next / kKeyNameFile, st.st_dev});
                batch->touched.emplace(std::make_pair(st.st_dev, st.st_ino), next);
            }
        }
    }
    // A key that was made is on disk when its creator returns (or its batch commits).
    if (const int err = FolderChanged(lock); err != 0) return StatusFromErrno(err);
    return FindSubkey(dir, name, result);
}

bool LessNoCase(const std::string& a, const std::string& b) { return UpperCase(a) < UpperCase(b); }

// Rewrites a batch's temporary with the name `storedName`, synced (the batch's one sync is
// over when this is needed); errno-style.
int Respell(const ValueFolder& folder, const PendingFolder& f, PendingValue& v,
            const std::string& storedName) {
    std::string raw;
    Value value;
    int err = ReadWholeFileAt(folder.Fd(), v.temp.c_str(), &raw);
    if (err != 0) return err;
    if (!ParseValueFile(raw, &value)) return EIO;
    const std::string temp = temporaries::Name(".t");
    err = WriteNewFileAt(folder.Fd(), temp.c_str(),
                         BuildValueFile(storedName, value.type, value.data), true);
    if (err != 0) return err;
    HandOverAt(f.owner, folder.Fd(), temp.c_str());
    ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
    v.temp = temp;
    v.storedName = storedName;
    return 0;
}

// Renames a batch's temporary over its value's file; the caller holds the folder's lock.
LONG PutInPlace(const ValueFolder& folder, const PendingFolder& f, PendingValue& v) {
    // A value that was not there takes the upper-cased name's file, unless another writer has
    // made it meanwhile (writers of this version make no other file for it).
    if (!v.existed && ::renameat2(folder.Fd(), v.temp.c_str(), folder.Fd(),
                                  ValueFileName(v.name).c_str(), RENAME_NOREPLACE) == 0)
        return ERROR_SUCCESS;
    std::string target;
    std::string storedName;
    const LONG rc = ValueTarget(folder, v.name, &target, &storedName);
    if (rc != ERROR_SUCCESS) {
        ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
        return rc;
    }
    // Another writer made the value in another case since it was written here: theirs stays.
    int err = storedName == v.storedName ? 0 : Respell(folder, f, v, storedName);
    if (err == 0 && ::renameat(folder.Fd(), v.temp.c_str(), folder.Fd(), target.c_str()) != 0)
        err = errno;
    if (err == 0) return ERROR_SUCCESS;
    ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
    // A temporary gone with its key: the value was written and then deleted with the key.
    return err == ENOENT ? ERROR_SUCCESS : StatusFromErrno(err);
}

// Puts every value of the batch in place: all their files on disk first, then each renamed
// over its value under its folder's lock, then the changed folders on disk. The status of the
// first failure; the other values are in place all the same.
LONG Commit(BatchState& batch) {
    LONG failure = std::exchange(batch.failure, ERROR_SUCCESS);
    auto fail = [&failure](LONG rc) {
        if (failure == ERROR_SUCCESS) failure = rc;
    };
    std::vector<PendingFolder> folders = std::move(batch.folders);
    std::vector<SyncItem> data = std::move(batch.files);
    auto touched = std::move(batch.touched);
    const std::size_t count = batch.count;
    batch.Clear();

    // Nothing replaces a value before it is on disk.
    int err = 0;
    if (data.size() + count <= kFewSyncs) {
        for (const auto& f : folders)
            for (const auto& [key, v] : f.values) data.push_back({f.dir / v.temp, f.dev});
        err = SyncEach(data, false);
    } else {
        for (const auto& f : folders) data.push_back({f.dir, f.dev});
        err = SyncFileSystems(data);
    }
    if (err != 0) {
        for (const auto& f : folders)
            for (const auto& [key, v] : f.values) ::unlink((f.dir / v.temp).c_str());
        fail(StatusFromErrno(err));
        return failure;
    }
    for (auto& f : folders) {
        if (f.values.empty()) continue;
        FolderLock lock(f.dir);
        dev_t dev = 0;
        ino_t ino = 0;
        // A folder deleted meanwhile took the temporaries with it, also one made again since.
        if (!lock.Identity(&dev, &ino) || dev != f.dev || ino != f.ino) continue;
        PrepareFolder(f.hive, f.dir, lock);
        const ValueFolder folder(lock);
        for (auto& [key, v] : f.values)
            if (const LONG rc = PutInPlace(folder, f, v); rc != ERROR_SUCCESS) fail(rc);
        touched.emplace(std::make_pair(f.dev, f.ino), f.dir);
    }
    std::vector<SyncItem> changed;
    for (const auto& [id, dir] : touched) changed.push_back({dir, id.first});
    if ((err = SyncAll(changed, true)) != 0) fail(StatusFromErrno(err));
    return failure;
}

// A value write inside a batch: its file is written at once, under a temporary name that it
// keeps until the commit.
LONG WriteBatched(BatchState& batch, const Hive& hive, const fs::path& dir, const struct stat& st,
                  std::string_view name, DWORD type, std::span<const std::uint8_t> data) {
    const auto [slot, added] =
        batch.folderIndex.emplace(std::make_pair(st.st_dev, st.st_ino), batch.folders.size());
    if (added) {
        // The index and the marker first, so that the look-ups below try at most two entries,
        // not every temporary of the batch.
        FolderLock lock(dir);
        const FolderFacts facts = PrepareFolder(hive, dir, lock);
        batch.folders.push_back(
            PendingFolder{dir, hive, OwnerOf(hive), st.st_dev, st.st_ino, facts, {}});
    }
    PendingFolder& f = batch.folders[slot->second];
    const ValueFolder folder(f.dir, batch.FolderFd(slot->second));
    if (folder.Fd() < 0) return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
    std::string folded = UpperCase(name);
    const auto it = f.values.find(folded);
    std::string storedName;
    bool existed = false;
    if (it != f.values.end()) {
        storedName = it->second.storedName;
    } else if (f.facts.valueFiles && !f.facts.olderValues &&
               !f.facts.valueFiles->count(ValueFileName(name))) {
        // Not there when the folder was read: new, unless another writer makes it meanwhile,
        // which the commit finds.
        storedName.assign(name);
    } else {
        // The commit looks again, under the folder's lock, wherever this found a value.
        std::string target;
        const LONG rc = ValueTarget(folder, name, &target, &storedName, f.facts, &existed);
        if (rc != ERROR_SUCCESS) return rc;
    }
    std::string temp = temporaries::Name(".t");
    const std::string content = BuildValueFile(storedName, type, data);
    const int err = WriteNewFileAt(folder.Fd(), temp.c_str(), content, false);
    if (err != 0) return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    HandOverAt(f.owner, folder.Fd(), temp.c_str());
    if (it != f.values.end()) {
        ::unlinkat(folder.Fd(), it->second.temp.c_str(), 0);
        it->second.temp = std::move(temp);
    } else {
        f.values.emplace(std::move(folded), PendingValue{std::string(name), std::move(storedName),
                                                         std::move(temp), existed});
        ++batch.count;
    }
    batch.bytes += content.size();
    if (batch.count >= kBatchMaxValues || batch.bytes >= kBatchMaxBytes) return Commit(batch);
    return ERROR_SUCCESS;
}

}  // namespace

LONG StatusFromErrno(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
        case ENOTDIR:
            return ERROR_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_INVALID_NAME;
        default:
            return ERROR_CANTWRITE;
    }
}

std::vector<std::string_view> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string KeyFolderName(std::string_view keyName) { return Escape(keyName, true, 0); }

std::string ValueFileName(std::string_view valueName) {
    return "@" + Escape(UpperCase(valueName), false, 1);
}

LONG ResolveKey(const fs::path& dir, const std::vector<std::string_view>& components,
                fs::path* result) {
    // Fast path: every component in the case it is asked for. Below a key folder only key
    // folders carry key names, so a searchable entry of that name is the key.
    fs::path exact = dir;
    for (auto c : components) exact /= KeyFolderName(c);
    if (::faccessat(AT_FDCWD, exact.c_str(), X_OK, AT_EACCESS) == 0) {
        *result = std::move(exact);
        return ERROR_SUCCESS;
    }
    if (errno == EACCES) return ERROR_ACCESS_DENIED;
    fs::path cur = dir;
    for (auto c : components) {
        fs::path next;
        const LONG rc = FindSubkey(cur, c, &next);
        if (rc != ERROR_SUCCESS) return rc;
        cur = std::move(next);
    }
    // A key whose folder may not be entered cannot be opened at all, as on Windows.
    if (::faccessat(AT_FDCWD, cur.c_str(), X_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
    *result = std::move(cur);
    return ERROR_SUCCESS;
}

LONG CreateKey(const Hive& hive, const fs::path& dir,
               const std::vector<std::string_view>& components, fs::path* result) {
    const LONG existing = ResolveKey(dir, components, result);
    if (existing != ERROR_FILE_NOT_FOUND) return existing;
    fs::path cur = dir;
    for (auto c : components) {
        fs::path next;
        LONG rc = FindSubkey(cur, c, &next);
        if (rc == ERROR_FILE_NOT_FOUND) {
            FolderLock lock(cur);
            PrepareFolder(hive, cur, lock);
            rc = FindSubkey(cur, c, &next);  // another writer may have made it meanwhile
            if (rc == ERROR_FILE_NOT_FOUND) rc = MakeSubkey(hive, lock, c, &next);
        }
        if (rc != ERROR_SUCCESS) return rc;
        cur = std::move(next);
    }
    if (::faccessat(AT_FDCWD, cur.c_str(), X_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
    *result = std::move(cur);
    return ERROR_SUCCESS;
}

LONG ReadValue(const fs::path& dir, std::string_view name, Value* result) {
    // The batch of this thread shows its own values before they are in place.
    if (BatchState* batch = ActiveBatch()) {
        std::string raw;
        Value v;
        if (const PendingValue* p = FindPending(*batch, dir, name);
            p && ReadWholeFile(dir / p->temp, &raw) == 0 && ParseValueFile(raw, &v)) {
            *result = std::move(v);
            return ERROR_SUCCESS;
        }
    }
    // Most values are where their upper-cased name leads: one open. A miss there is not read
    // again when the folder is searched.
    const std::string folded = ValueFileName(name);
    std::string raw;
    FoundValue found;
    const int err = TakeValueEntry(ReadWholeFile(dir / folded, &raw), raw, folded, name, &found);
    if (err == 0 && found.intact) {
        *result = std::move(found.value);
        return ERROR_SUCCESS;
    }
    const ValueFolder folder(dir);
    if (folder.Error()) return StatusFromErrno(folder.Error());
    if (err != 0) {
        const LONG rc = FindValueElsewhere(folder, name, folded, err, &found);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (!found.intact) return ERROR_FILE_NOT_FOUND;
    *result = std::move(found.value);
    return ERROR_SUCCESS;
}

LONG WriteValue(const Hive& hive, const fs::path& dir, std::string_view name, DWORD type,
                std::span<const std::uint8_t> data) {
    if (name.size() > 0xFFFFFFFFu - 64 || data.size() > kMaxValueFile - 64 - name.size())
        return ERROR_INVALID_PARAMETER;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
    if (BatchState* batch = ActiveBatch())
        return WriteBatched(*batch, hive, dir, st, name, type, data);
    FolderLock lock(dir);
    PrepareFolder(hive, dir, lock);
    const ValueFolder folder(lock);
    std::string target;
    std::string storedName;
    const LONG rc = ValueTarget(folder, name, &target, &storedName);
    if (rc != ERROR_SUCCESS) return rc;
    const std::string temp = temporaries::Name(".t");
    int err =
        WriteNewFileAt(folder.Fd(), temp.c_str(), BuildValueFile(storedName, type, data), true);
    if (err != 0) return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    HandOverAt(OwnerOf(hive), folder.Fd(), temp.c_str());
    if (::renameat(folder.Fd(), temp.c_str(), folder.Fd(), target.c_str()) != 0) {
        err = errno;
        ::unlinkat(folder.Fd(), temp.c_str(), 0);
        return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    }
    // The value is on disk under its name when the call returns.
    err = lock.Sync();
    return err == 0 ? ERROR_SUCCESS : StatusFromErrno(err);
}

LONG DeleteValue(const fs::path& dir, std::string_view name) {
    // A value this thread's batch still holds goes with its temporary.
    bool cancelled = false;
    if (BatchState* batch = ActiveBatch()) {
        PendingFolder* f = nullptr;
        if (const PendingValue* p = FindPending(*batch, dir, name, &f)) {
            cancelled = ::unlink((dir / p->temp).c_str()) == 0;
            f->values.erase(UpperCase(name));
            --batch->count;
        }
    }
    FolderLock lock(dir);
    const ValueFolder folder(lock);
    FoundValue found;
    const LONG rc = FindValue(folder, name, &found);
    if (rc == ERROR_FILE_NOT_FOUND && cancelled) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    if (::unlinkat(folder.Fd(), found.entry.c_str(), 0) != 0) return StatusFromErrno(errno);
    std::string real;
    if (found.intact)
        real = found.value.name;
    else
        real = Unescape(std::string_view(found.entry).substr(1));
    DropAlias(dir, folder.Fd(), kValueKind, real, found.entry);
    return ERROR_SUCCESS;
}

LONG ListSubkeys(const fs::path& dir, std::vector<std::string>* names) {
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    names->clear();
    while (const dirent* d = reader.Next()) {
        if (IsStoreEntry(d->d_name) || IsValueEntry(d->d_name) || !IsDirectoryEntry(dir, d))
            continue;
        std::string name;
        if (KeyNameOfEntry(dir, d->d_name, &name)) names->push_back(std::move(name));
    }
    std::sort(names->begin(), names->end(), LessNoCase);
    return ERROR_SUCCESS;
}

LONG ListValues(const fs::path& dir, std::vector<Value>* values) {
    // A listing shows what is in place: what this thread's batch holds goes there first (a
    // failure is reported by the batch's own commit).
    if (BatchState* batch = ActiveBatch(); batch && batch->count > 0) {
        const LONG rc = Commit(*batch);
        if (batch->failure == ERROR_SUCCESS) batch->failure = rc;
    }
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    values->clear();
    std::string raw;
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name)) continue;
        Value v;
        if (ReadWholeFileAt(reader.Fd(), d->d_name, &raw) == 0 && ParseValueFile(raw, &v))
            values->push_back(std::move(v));
    }
    std::sort(values->begin(), values->end(),
              [](const Value& a, const Value& b) { return LessNoCase(a.name, b.name); });
    return ERROR_SUCCESS;
}

namespace {

// After a key folder is gone: the index file in its parent that led to it.
void DropKeyAlias(const fs::path& dir, const std::optional<std::string>& name) {
    if (!name) return;
    const fs::path parent = dir.parent_path();
    FolderLock lock(parent);
    DropAlias(parent, -1, kKeyKind, *name, dir.filename().native());
}

std::optional<std::string> KeyNameOfFolder(const fs::path& dir) {
    std::string name;
    if (!KeyNameOfEntry(dir.parent_path(), dir.filename().c_str(), &name)) return std::nullopt;
    return name;
}

}  // namespace

LONG DeleteKeyFolder(const fs::path& dir) {
    const std::optional<std::string> name = KeyNameOfFolder(dir);
    // A writer may add a value between emptying and removing; try a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            FolderLock lock(dir);
            DirReader reader(dir);
            if (reader.Error()) return StatusFromErrno(reader.Error());
            std::vector<fs::path> doomed;
            while (const dirent* d = reader.Next()) {
                if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
                if (!IsStoreEntry(d->d_name) && !IsValueEntry(d->d_name) &&
                    IsDirectoryEntry(dir, d))
                    return ERROR_ACCESS_DENIED;  // Windows refuses a key with subkeys
                doomed.push_back(dir / d->d_name);
            }
            // The marker goes first: a folder without it is searched entry by entry, so a
            // value is found while its index file may already be gone.
            ::unlink((dir / kIndexMarker).c_str());
            for (const auto& p : doomed) {
                std::error_code ec;
                fs::remove_all(p, ec);
                if (ec && ec.value() != ENOENT) return StatusFromErrno(ec.value());
            }
        }
        if (::rmdir(dir.c_str()) == 0) {
            DropKeyAlias(dir, name);
            return ERROR_SUCCESS;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) return StatusFromErrno(errno);
    }
    return ERROR_ACCESS_DENIED;
}

LONG DeleteKeyTree(const fs::path& dir, bool removeSelf) {
    const std::optional<std::string> name = removeSelf ? KeyNameOfFolder(dir) : std::nullopt;
    std::error_code ec;
    {
        FolderLock lock(dir);
        fs::directory_iterator it(dir, ec);
        if (ec) return StatusFromErrno(ec.value());
        ::unlink((dir / kIndexMarker).c_str());  // first, as above
        for (const auto& entry : it) {
            fs::remove_all(entry.path(), ec);
            if (ec && ec.value() != ENOENT) return StatusFromErrno(ec.value());
        }
    }
    if (removeSelf) {
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return StatusFromErrno(errno);
        DropKeyAlias(dir, name);
    }
    return ERROR_SUCCESS;
}

LONG EnsureFolder(const fs::path& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_BADKEY;
    if (errno != ENOENT) return StatusFromErrno(errno);
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        const LONG rc = EnsureFolder(dir.parent_path(), 0777);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return StatusFromErrno(errno);
    return ERROR_SUCCESS;
}

void BeginBatch() {
    // Counted in the child of every fork, so that a child does not go on with its parent's
    // batch (nor commit its temporaries).
    static const int counting =
        ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    (void)counting;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (t_batch.forks != forks) {
        t_batch.Clear();  // its parent's
        t_batch.depth = 0;
        t_batch.failure = ERROR_SUCCESS;
        t_batch.forks = forks;
    }
    ++t_batch.depth;
}

LONG CommitBatch() {
    BatchState* batch = ActiveBatch();
    return batch ? Commit(*batch) : ERROR_SUCCESS;
}

LONG EndBatch() {
    if (t_batch.depth == 0) return ERROR_SUCCESS;
    BatchState* batch = ActiveBatch();
    --t_batch.depth;
    return batch && t_batch.depth == 0 ? Commit(*batch) : ERROR_SUCCESS;
}

}  // namespace plat::reg::store
