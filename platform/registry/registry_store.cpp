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
//   value file    "@" + escape(name), with "%", "/" and NUL escaped; the default value (the
//                 empty name) is the file "@"
//   long names    an escaped name longer than 200 bytes is cut at a character boundary below
//                 160 bytes and gets "%~" and the 16 hex digits of the FNV-1a-64 hash of the
//                 upper-cased name appended; the real name of such a key is in the file
//                 ".name" inside its folder (written before the folder gets its final name)
//   ".index"      marker: every entry of this folder that needs an index file has one
//   ".c" kind NAME  index file (kind "k" for a key, "v" for a value; NAME the escaped
//                 upper-cased name, shortened like a long name with reserve 3); its content
//                 is the folder entry of the key or value of that name, in the case it was
//                 created with. Only names whose entry differs from their upper-cased name's
//                 entry need one.
//   ".t" / ".k"   temporaries of writers in progress: ".t<pid>.<n>.<rnd>" a file,
//                 ".k<pid>.<n>.<rnd>" the folder of a long-named key before its rename
//   ".*"          every other entry beginning with "." belongs to the store too and is no key
//                 or value
//
// Names keep the case they were created with. A look-up tries at most three entries, whatever
// the size of the key: the name as asked, its upper-cased form, and where the index file of the
// upper-cased name leads. In a folder with the marker, a name found in none of them is not
// there. A folder without it (written before the index existed, or emptied by a deletion) is
// searched entry by entry, and its next writer builds the index and sets the marker.
//
// Writers of one folder take turns under an exclusive flock() of the folder (released when a
// writer dies). A new name's index file is written before its entry, and removed after it, so a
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
// in the same folder, syncs it to disk and renames it over the value's file: readers see the
// old or the new value, and writers of different values of one key never touch each other's
// files. Folders are made with mode 0777 and files with 0666, so the umask and the parent
// folder's default ACL decide their permissions, as they would for any file.
#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "platform/machine/machine.h"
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

// Reads a whole file; errno-style result (0 on success). A value file is small, so one read
// into a page-sized buffer usually takes it all (a short read of a regular file is its end).
int ReadWholeFile(const fs::path& path, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

std::string TempName(const char* prefix) { return temporaries::Name(prefix); }

void HandOver(const Hive& hive, const fs::path& p) {
    if (::geteuid() != 0) return;
    struct stat st {};
    if (::stat(hive.base.c_str(), &st) == 0 && st.st_uid != 0)
        (void)::lchown(p.c_str(), st.st_uid, st.st_gid);
}

// Writes all of `content` to a new file; errno-style result.
int WriteNewFile(const fs::path& path, std::string_view content, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    // The rename below only replaces the old value once the new one is on disk, so a power cut
    // leaves one of the two, never an empty file.
    if (sync && ::fdatasync(fd) != 0) {
        const int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return e;
    }
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(path.c_str());
        return e;
    }
    return 0;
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

// --- The case index -----------------------------------------------------------------------

constexpr char kKeyKind = 'k';
constexpr char kValueKind = 'v';

// The folder entry a name is stored under.
std::string EntryName(char kind, std::string_view name) {
    return kind == kKeyKind ? KeyFolderName(name) : ValueFileName(name);
}

// The index file that leads from the case-folded name to the entry, for names whose entry is
// not the entry of their folded form.
std::string AliasName(char kind, std::string_view name) {
    return std::string(".c") + kind + Escape(UpperCase(name), false, 3);
}

bool NeedsAlias(char kind, std::string_view name) {
    return EntryName(kind, name) != EntryName(kind, UpperCase(name));
}

// The entry an index file leads to; nothing when there is none (or it holds no entry name).
std::optional<std::string> ReadAlias(const fs::path& dir, char kind, std::string_view name) {
    std::string target;
    if (ReadWholeFile(dir / AliasName(kind, name), &target) != 0 || target.empty() ||
        target.find('/') != std::string::npos || target == "." || target == ".." ||
        IsStoreEntry(target.c_str()) || (kind == kValueKind) != IsValueEntry(target.c_str()))
        return std::nullopt;
    return target;
}

// Replaces a small store file atomically (a temporary renamed over it); errno-style result.
// It is not synced on its own: the sync of the value written right after it commits the
// file system's journal with it, and a marker lost in a power cut only costs one more
// indexing pass.
int ReplaceStoreFile(const Hive& hive, const fs::path& dir, const std::string& name,
                     std::string_view content) {
    const fs::path temp = dir / TempName(".t");
    int err = WriteNewFile(temp, content, false);
    if (err != 0) return err;
    HandOver(hive, temp);
    if (::rename(temp.c_str(), (dir / name).c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
    }
    return err;
}

// Writers of one key folder take turns: each holds an exclusive lock on the folder while it
// adds, replaces or removes entries and their index files. The lock goes with the process, so
// a writer that is killed holds nobody up. Readers take no lock.
class FolderLock {
  public:
    explicit FolderLock(const fs::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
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
    // The folder's device and inode; false when it could not be opened.
    bool Identity(dev_t* dev, ino_t* ino) const {
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
        *dev = st.st_dev;
        *ino = st.st_ino;
        return true;
    }

  private:
    int fd_;
};

// A temporary of a writer that no longer runs.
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

// Called by a writer holding the folder's lock. A folder that holds no index marker (one of a
// hive written before the index existed, or one whose contents were just removed) gets an index
// file for every name that needs one, and then the marker; from then on a name that is not
// where its index leads is not in the folder at all. The same pass removes temporaries of dead
// writers.
void PrepareFolder(const Hive& hive, const fs::path& dir, const FolderLock& lock) {
    const bool indexed = Exists(dir / kIndexMarker);
    dev_t dev = 0;
    ino_t ino = 0;
    const bool known = lock.Identity(&dev, &ino);
    const bool sweep = known && Sweeps().Due(dev, ino);
    if (indexed && !sweep) return;
    std::vector<std::pair<char, std::string>> entries;
    std::vector<std::string> stale;
    std::size_t count = 0;
    {
        DirReader reader(dir);
        if (reader.Error()) return;
        while (const dirent* d = reader.Next()) {
            ++count;
            if (IsStoreEntry(d->d_name)) {
                if (sweep && IsStaleTemporary(d->d_name)) stale.emplace_back(d->d_name);
            } else if (!indexed) {
                entries.emplace_back(IsValueEntry(d->d_name) ? kValueKind : kKeyKind, d->d_name);
            }
        }
    }
    for (const auto& name : stale) {
        std::error_code ec;
        fs::remove_all(dir / name, ec);
    }
    if (sweep) Sweeps().Swept(dev, ino, count);
    if (indexed) return;
    for (const auto& [kind, entry] : entries) {
        std::string name;
        const bool named = kind == kValueKind
                               ? ValueNameOfEntry(dir, entry.c_str(), &name)
                               : IsDir(dir / entry) && KeyNameOfEntry(dir, entry.c_str(), &name);
        if (!named || !NeedsAlias(kind, name)) continue;
        // Two entries of one name in different cases (left by a writer without the index) keep
        // the index of the first.
        if (auto target = ReadAlias(dir, kind, name); target && Exists(dir / *target)) continue;
        if (ReplaceStoreFile(hive, dir, AliasName(kind, name), entry) != 0) return;
    }
    (void)ReplaceStoreFile(hive, dir, kIndexMarker, "");  // without it, the next writer tries again
}

// Before a writer adds an entry for a name that needs one: its index file.
LONG WriteAlias(const Hive& hive, const fs::path& dir, char kind, std::string_view name) {
    if (!NeedsAlias(kind, name)) return ERROR_SUCCESS;
    const int err = ReplaceStoreFile(hive, dir, AliasName(kind, name), EntryName(kind, name));
    return err == 0 ? ERROR_SUCCESS : (err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err));
}

// After an entry is gone: its index file, when it still leads there.
void DropAlias(const fs::path& dir, char kind, std::string_view name, const std::string& entry) {
    if (!NeedsAlias(kind, name)) return;
    if (auto target = ReadAlias(dir, kind, name); target && *target == entry)
        ::unlink((dir / AliasName(kind, name)).c_str());
}

// The entries where a name may be without a scan, in the order they are tried: as asked, its
// case-folded form, and where the index leads (whatever the case asked in, the index is the
// folded name's). Empty when a step has nothing to try.
std::string Candidate(const fs::path& dir, char kind, std::string_view name, int step) {
    const std::string asked = EntryName(kind, name);
    if (step == 0) return asked;
    const std::string folded = EntryName(kind, UpperCase(name));
    if (step == 1) return folded == asked ? std::string() : folded;
    auto target = ReadAlias(dir, kind, name);
    return target && *target != asked && *target != folded ? *target : std::string();
}

// Finds the subkey folder of `dir` named `name` without regard to case.
LONG FindSubkey(const fs::path& dir, std::string_view name, fs::path* result) {
    bool denied = false;
    for (int step = 0; step < 3; ++step) {
        const std::string entry = Candidate(dir, kKeyKind, name, step);
        if (entry.empty()) continue;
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
    fs::path path;
    bool intact = false;
    Value value;
};

// Reads the value file `entry` of `dir` when it holds the value `name`: an intact file of that
// name, or a damaged one whose file name (when it is not a long one) says it is that value.
// errno-style: ENOENT when the entry is missing or holds another value.
int ReadValueEntry(const fs::path& dir, const std::string& entry, std::string_view name,
                   FoundValue* found) {
    std::string raw;
    FoundValue f;
    f.path = dir / entry;
    const int err = ReadWholeFile(f.path, &raw);
    if (err != 0) return err == EINVAL ? ENOENT : err;
    f.intact = ParseValueFile(raw, &f.value) && EqualsNoCase(f.value.name, name);
    const std::string_view escaped = std::string_view(entry).substr(1);
    if (!f.intact && (IsLongEntry(escaped) || !EqualsNoCase(Unescape(escaped), name)))
        return ENOENT;
    *found = std::move(f);
    return 0;
}

// Finds the file of value `name` in `dir` without regard to case and reads it.
LONG FindValue(const fs::path& dir, std::string_view name, FoundValue* found) {
    bool denied = false;
    for (int step = 0; step < 3; ++step) {
        const std::string entry = Candidate(dir, kValueKind, name, step);
        if (entry.empty()) continue;
        const int err = ReadValueEntry(dir, entry, name, found);
        if (err == 0) return ERROR_SUCCESS;
        denied = denied || err == EACCES;
    }
    if (denied) return ERROR_ACCESS_DENIED;
    if (Exists(dir / kIndexMarker)) return ERROR_FILE_NOT_FOUND;

    // A folder without the index: look at every entry.
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name)) continue;
        const int err = ReadValueEntry(dir, d->d_name, name, found);
        if (err == EACCES) return ERROR_ACCESS_DENIED;
        if (err == 0) return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Adds the subkey folder for `name` to `dir` (whose lock the caller holds) and finds it.
LONG MakeSubkey(const Hive& hive, const fs::path& dir, std::string_view name, fs::path* result) {
    LONG rc = WriteAlias(hive, dir, kKeyKind, name);
    if (rc != ERROR_SUCCESS) return rc;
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
        const fs::path temp = dir / TempName(".k");
        if (::mkdir(temp.c_str(), 0777) != 0) return StatusFromErrno(errno);
        const int err = WriteNewFile(temp / kKeyNameFile, name, false);
        if (err != 0) {
            std::error_code ec;
            fs::remove_all(temp, ec);
            return StatusFromErrno(err);
        }
        HandOver(hive, temp / kKeyNameFile);
        HandOver(hive, temp);
        if (::rename(temp.c_str(), next.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(temp, ec);  // a folder of that name is there already
        }
    }
    return FindSubkey(dir, name, result);
}

bool LessNoCase(const std::string& a, const std::string& b) { return UpperCase(a) < UpperCase(b); }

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

std::string ValueFileName(std::string_view valueName) { return "@" + Escape(valueName, false, 1); }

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
            if (rc == ERROR_FILE_NOT_FOUND) rc = MakeSubkey(hive, cur, c, &next);
        }
        if (rc != ERROR_SUCCESS) return rc;
        cur = std::move(next);
    }
    if (::faccessat(AT_FDCWD, cur.c_str(), X_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
    *result = std::move(cur);
    return ERROR_SUCCESS;
}

LONG ReadValue(const fs::path& dir, std::string_view name, Value* result) {
    FoundValue found;
    const LONG rc = FindValue(dir, name, &found);
    if (rc != ERROR_SUCCESS) return rc;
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
    FolderLock lock(dir);
    PrepareFolder(hive, dir, lock);
    FoundValue found;
    LONG rc = FindValue(dir, name, &found);
    fs::path target;
    std::string storedName(name);
    if (rc == ERROR_SUCCESS) {
        // An existing value keeps the case of its name, as on Windows.
        target = found.path;
        if (found.intact) {
            storedName = found.value.name;
        } else if (!IsLongEntry(target.filename().native())) {
            storedName = Unescape(std::string_view(target.filename().native()).substr(1));
        }
    } else if (rc == ERROR_FILE_NOT_FOUND) {
        // The index file first: a reader never sees the value without the way to it.
        rc = WriteAlias(hive, dir, kValueKind, name);
        if (rc != ERROR_SUCCESS) return rc;
        target = dir / ValueFileName(name);
    } else {
        return rc;
    }
    const fs::path temp = dir / TempName(".t");
    int err = WriteNewFile(temp, BuildValueFile(storedName, type, data), true);
    if (err != 0) return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    HandOver(hive, temp);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(temp.c_str());
        return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    }
    return ERROR_SUCCESS;
}

LONG DeleteValue(const fs::path& dir, std::string_view name) {
    FolderLock lock(dir);
    FoundValue found;
    const LONG rc = FindValue(dir, name, &found);
    if (rc != ERROR_SUCCESS) return rc;
    if (::unlink(found.path.c_str()) != 0) return StatusFromErrno(errno);
    const std::string entry = found.path.filename().native();
    std::string real;
    if (found.intact)
        real = found.value.name;
    else
        real = Unescape(std::string_view(entry).substr(1));
    DropAlias(dir, kValueKind, real, entry);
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
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    values->clear();
    std::string raw;
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name)) continue;
        Value v;
        if (ReadWholeFile(dir / d->d_name, &raw) == 0 && ParseValueFile(raw, &v))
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
    DropAlias(parent, kKeyKind, *name, dir.filename().native());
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

}  // namespace plat::reg::store
