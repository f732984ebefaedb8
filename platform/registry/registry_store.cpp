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
//   ".*"          every other entry beginning with "." belongs to the store (temporary files
//                 of writers in progress, metadata) and is no key or value
//
// Names keep the case they were created with; lookups stat the exact escaped name first and
// scan the folder comparing names without regard to case only when that fails.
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

std::string_view LongEntryHash(std::string_view entry) {
    return entry.substr(entry.find("%~") + 2);
}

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

std::string TempName(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    return std::string(prefix) + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + "." + std::to_string(rng());
}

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

// Where a name asked for in another case than it was stored was last found: the folder entry
// by folder and upper-cased name. An entry is only a hint, checked before use, so a stale one
// costs a folder scan and nothing else.
class CaseCache {
  public:
    std::optional<std::string> Get(const fs::path& dir, char kind, std::string_view name) {
        std::lock_guard lock(mutex_);
        const auto it = map_.find(Key(dir, kind, name));
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void Put(const fs::path& dir, char kind, std::string_view name, std::string entry) {
        std::lock_guard lock(mutex_);
        if (map_.size() >= 4096) map_.clear();
        map_[Key(dir, kind, name)] = std::move(entry);
    }
    void Drop(const fs::path& dir, char kind, std::string_view name) {
        std::lock_guard lock(mutex_);
        map_.erase(Key(dir, kind, name));
    }

  private:
    static std::string Key(const fs::path& dir, char kind, std::string_view name) {
        std::string k = dir.native();
        k.push_back('\0');
        k.push_back(kind);
        k += UpperCase(name);
        return k;
    }
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> map_;
};

CaseCache& Hints() {
    static CaseCache cache;
    return cache;
}

bool IsDir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Finds the subkey folder of `dir` named `name` without regard to case.
LONG FindSubkey(const fs::path& dir, std::string_view name, fs::path* result) {
    const std::string exact = KeyFolderName(name);
    struct stat st {};
    fs::path candidate = dir / exact;
    if (auto hint = Hints().Get(dir, 'k', name)) {
        std::string real;
        fs::path hinted = dir / *hint;
        if (KeyNameOfEntry(dir, hint->c_str(), &real) && EqualsNoCase(real, name) &&
            IsDir(hinted)) {
            *result = std::move(hinted);
            return ERROR_SUCCESS;
        }
        Hints().Drop(dir, 'k', name);
    }
    if (::stat(candidate.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *result = std::move(candidate);
            return ERROR_SUCCESS;
        }
    } else if (errno == EACCES) {
        return ERROR_ACCESS_DENIED;
    }
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    const std::string wantHash = IsLongEntry(exact) ? std::string(LongEntryHash(exact)) : "";
    while (const dirent* d = reader.Next()) {
        if (IsStoreEntry(d->d_name) || IsValueEntry(d->d_name)) continue;
        const bool longEntry = IsLongEntry(d->d_name);
        if (longEntry != !wantHash.empty()) continue;
        if (longEntry && LongEntryHash(d->d_name) != wantHash) continue;
        std::string real;
        if (!KeyNameOfEntry(dir, d->d_name, &real) || !EqualsNoCase(real, name)) continue;
        if (!IsDirectoryEntry(dir, d)) continue;
        Hints().Put(dir, 'k', name, d->d_name);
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

// Finds the file of value `name` in `dir` without regard to case and reads it.
LONG FindValue(const fs::path& dir, std::string_view name, FoundValue* found) {
    const std::string exact = ValueFileName(name);
    std::string raw;
    // A name asked for in another case than stored: where it was found last time.
    if (auto hint = Hints().Get(dir, 'v', name)) {
        FoundValue f;
        f.path = dir / *hint;
        if (ReadWholeFile(f.path, &raw) == 0) {
            f.intact = ParseValueFile(raw, &f.value);
            const std::string_view entry = std::string_view(*hint).substr(1);
            const bool sameName = f.intact
                                      ? EqualsNoCase(f.value.name, name)
                                      : !IsLongEntry(entry) && EqualsNoCase(Unescape(entry), name);
            if (sameName) {
                *found = std::move(f);
                return ERROR_SUCCESS;
            }
        }
        Hints().Drop(dir, 'v', name);
    }
    fs::path candidate = dir / exact;
    int err = ReadWholeFile(candidate, &raw);
    if (err == 0) {
        found->path = std::move(candidate);
        found->intact = ParseValueFile(raw, &found->value) && EqualsNoCase(found->value.name, name);
        if (found->intact || !IsLongEntry(exact)) return ERROR_SUCCESS;
    } else if (err == EACCES) {
        return ERROR_ACCESS_DENIED;
    }
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    const bool wantLong = IsLongEntry(exact);
    const std::string wantHash = wantLong ? std::string(LongEntryHash(exact)) : "";
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name) || exact == d->d_name) continue;
        const std::string_view entry = d->d_name + 1;
        if (IsLongEntry(entry) != wantLong) continue;
        if (wantLong) {
            if (LongEntryHash(entry) != wantHash) continue;
        } else if (!EqualsNoCase(Unescape(entry), name)) {
            continue;
        }
        FoundValue f;
        f.path = dir / d->d_name;
        err = ReadWholeFile(f.path, &raw);
        if (err == EACCES) return ERROR_ACCESS_DENIED;
        f.intact = err == 0 && ParseValueFile(raw, &f.value);
        if (wantLong && (!f.intact || !EqualsNoCase(f.value.name, name))) continue;
        Hints().Put(dir, 'v', name, d->d_name);
        *found = std::move(f);
        return ERROR_SUCCESS;
    }
    return ERROR_FILE_NOT_FOUND;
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
            const std::string entry = KeyFolderName(c);
            next = cur / entry;
            if (!IsLongEntry(entry)) {
                if (::mkdir(next.c_str(), 0777) == 0) {
                    HandOver(hive, next);
                } else if (errno != EEXIST) {
                    return StatusFromErrno(errno);
                }
            } else {
                // The real name must be in place before the folder can be found.
                const fs::path temp = cur / TempName(".k");
                if (::mkdir(temp.c_str(), 0777) != 0) return StatusFromErrno(errno);
                const int err = WriteNewFile(temp / kKeyNameFile, c, false);
                if (err != 0) {
                    std::error_code ec;
                    fs::remove_all(temp, ec);
                    return StatusFromErrno(err);
                }
                HandOver(hive, temp / kKeyNameFile);
                HandOver(hive, temp);
                if (::rename(temp.c_str(), next.c_str()) != 0) {
                    std::error_code ec;
                    fs::remove_all(temp, ec);  // another writer made it first
                }
            }
            rc = FindSubkey(cur, c, &next);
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
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0)
            return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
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
    FoundValue found;
    const LONG rc = FindValue(dir, name, &found);
    if (rc != ERROR_SUCCESS) return rc;
    if (::unlink(found.path.c_str()) != 0) return StatusFromErrno(errno);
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

LONG DeleteKeyFolder(const fs::path& dir) {
    // A writer may add a value between emptying and removing; try a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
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
            for (const auto& p : doomed) {
                std::error_code ec;
                fs::remove_all(p, ec);
                if (ec && ec.value() != ENOENT) return StatusFromErrno(ec.value());
            }
        }
        if (::rmdir(dir.c_str()) == 0) return ERROR_SUCCESS;
        if (errno != ENOTEMPTY && errno != EEXIST) return StatusFromErrno(errno);
    }
    return ERROR_ACCESS_DENIED;
}

LONG DeleteKeyTree(const fs::path& dir, bool removeSelf) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return StatusFromErrno(ec.value());
    for (const auto& entry : it) {
        fs::remove_all(entry.path(), ec);
        if (ec && ec.value() != ENOENT) return StatusFromErrno(ec.value());
    }
    if (removeSelf && ::rmdir(dir.c_str()) != 0 && errno != ENOENT) return StatusFromErrno(errno);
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
