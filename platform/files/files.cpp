#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/files/beneath.h"
#include "platform/files/snapshot.h"
#include "platform/files/stored.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

// Attributes on disk:
//   directory   the host object is a folder
//   read-only   the owner has no write bit (setting it clears every write bit, clearing it gives
//               the owner the write bit back)
//   hidden      the name starts with "." or the stored attribute says so
//   system, archive, hidden
//               kept in the extended attribute "user.kestrovan.attrs" (decimal text of the bits)
//               when the file system has user extended attributes; without it a file counts as
//               "archive", as a freshly written file does on Windows, and a folder as nothing.
//   virtual     the file is seen through its VirtualStore copy
//   reparse point
//               the entry itself is a symbolic link (the other bits describe what it points to)
//
// File virtualization: for a process that Windows would virtualize (see IsVirtualizedProcess),
// a path below the program-files folders or the Windows folder, or anywhere on the system drive
// outside the common data folder, the public folder and the user's profile, has a private copy
// at %LOCALAPPDATA%\VirtualStore\<path without drive>. Reads see the copy once it exists; a
// write that the protected place refuses goes to the copy, which then starts as a copy of the
// original, so a change made through it keeps the rest of the file.

namespace plat::files {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_declaresExecutionLevel{false};

bool Lstat(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }
bool Stat(const fs::path& p, struct stat& st) {
    // A broken link still names an entry: fall back to the link itself.
    return ::stat(p.c_str(), &st) == 0 || ::lstat(p.c_str(), &st) == 0;
}
bool Exists(const fs::path& p) {
    struct stat st;
    return Lstat(p, st);
}
bool IsDir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error for a path that is not there: a missing folder on the way is "path not found".
LONG NotFound(const fs::path& host) {
    return IsDir(host.parent_path()) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

LONG FromErrno(int err, const fs::path& host) {
    if (err == ENOENT) return NotFound(host);
    return Win32FromErrno(err);
}

// Whether a normalised path is the folder `base` or lies below it.
bool IsAtOrBelow(std::string_view path, std::string base) {
    if (base.empty()) return false;
    base = NormalizeWindowsPath(base);
    while (base.size() > 3 && base.back() == '\\') base.pop_back();
    if (path.size() < base.size() || !EqualsNoCase(path.substr(0, base.size()), base)) return false;
    return path.size() == base.size() || path[base.size()] == '\\' || base.back() == '\\';
}

std::string Variable(std::string_view name) { return GetEnvironmentVariable(name).value_or(""); }

std::optional<DWORD> StoredAttributes(const fs::path& host) {
    char buf[32];
    return ParseStoredAttributes(buf, ::getxattr(host.c_str(), kAttrName, buf, sizeof buf - 1));
}

DWORD AttributesOf(const fs::path& host, const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    if (auto stored = StoredAttributes(host)) {
        a |= *stored;
    } else if (!S_ISDIR(st.st_mode)) {
        a |= FILE_ATTRIBUTE_ARCHIVE;
    }
    std::string name = host.filename().string();
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    struct stat link;
    if (::lstat(host.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
        a |= FILE_ATTRIBUTE_REPARSE_POINT;
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

FileTime ToFileTime(const struct timespec& ts) {
    using namespace std::chrono;
    return FileTime{} +
           duration_cast<FileTime::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec));
}

struct timespec ToTimespec(FileTime t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        --ts.tv_sec;
    }
    return ts;
}

// The host path of a path's VirtualStore copy, when this process is virtualized.
std::optional<fs::path> VirtualHost(std::string_view path) {
    if (!IsVirtualizedProcess()) return std::nullopt;
    auto vs = VirtualStorePath(path);
    if (!vs) return std::nullopt;
    return ToHostPath(*vs);
}

struct View {
    fs::path host;
    bool isVirtual = false;
};

// What a read sees: the VirtualStore copy when one exists (a real folder stays the real one).
std::optional<View> ReadView(std::string_view path) {
    auto host = ToHostPath(path);
    if (!host) return std::nullopt;
    if (auto vh = VirtualHost(path); vh && Exists(*vh)) {
        if (!(IsDir(*vh) && IsDir(*host))) return View{*vh, true};
    }
    return View{*host, false};
}

// Whether the rights refuse this user the access. A file of the user's own without its write
// bit is read-only, which Windows does not virtualize; only a place that belongs to someone
// else and denies the user counts.
bool Refused(const fs::path& p, int mode) {
    if (::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0) return false;
    if (errno != EACCES && errno != EPERM && errno != EROFS) return false;
    struct stat st;
    return ::stat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid();
}

// The process's umask, read without changing it (umask() would, for every thread at once).
// Nothing when the kernel does not tell it.
std::optional<mode_t> ProcessUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) != 0) continue;
        char* end = nullptr;
        const unsigned long mask = std::strtoul(line.c_str() + 6, &end, 8);
        if (end != line.c_str() + 6) return static_cast<mode_t>(mask & 0777);
    }
    return std::nullopt;
}

// The mode of a copy of a file with `mode`. A copy is a file its maker makes: what the maker's
// umask keeps from others stays kept (a copy of the machine's readable data in a user's private
// folder is private too). In a folder whose inherited access list decides who may use what is
// made in it, the copy keeps what the list gives instead (see CopyAtomically).
mode_t CopyMode(mode_t mode) {
    // A copy is an ordinary file of whoever made it: a set-user-ID program of another user,
    // copied, would otherwise run with the rights of the one who copied it.
    mode &= 0777;
    if (const auto mask = ProcessUmask()) mode &= ~*mask;
    return mode;
}

// Writes a copy of `src` in place of `dst` (or, with noReplace, only where `dst` does not
// exist) through the floor's whole-file writer, so that `dst` is always the old file or the
// whole new one. The copy keeps the source's stored attributes, last-write time and mode (see
// CopyMode). A folder that takes no new names but holds a target we may write gets the target
// rewritten in place, as Windows would, through the floor's in-place writer. Returns an errno
// value, 0 on success.
int CopyAtomically(const fs::path& src, const fs::path& dst, bool noReplace) {
    const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return errno;
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return errno;
    const UniqueFd folder(OpenTrustedFolder(dst.parent_path()));
    if (!folder) return errno;
    const std::string name = dst.filename().native();
    const bool listGivesRights = HasInheritedList(folder.get());
    const int err = WriteWholeFile(
        folder.get(), name, 0600,
        [&](int out) {
            if (const int e = CopyContents(in.get(), out)) return e;
            if (const int e = CopyAttributesAndTime(in.get(), out, st)) return e;
            if (!listGivesRights && ::fchmod(out, CopyMode(st.st_mode)) != 0) return errno;
            return 0;
        },
        {}, !noReplace);
    if ((err != EACCES && err != EPERM) || noReplace) return err;
    std::string bytes;
    Walk how;
    how.access = O_RDWR;
    UniqueFd out;
    if (ReadAll(in.get(), &bytes) != 0 || WalkBelow(folder.get(), {name}, how, &out) != 0)
        return err;
    if (const int e = RewriteInPlace(out.get(), bytes)) return e;
    const struct timespec times[2] = {{0, UTIME_NOW}, st.st_mtim};
    return ::futimens(out.get(), times) == 0 ? 0 : errno;
}

// Where a write goes. keepContents: when the write is redirected to a new VirtualStore copy of
// an existing file, the copy starts with the original's contents (a change, not a replacement).
std::optional<View> WriteView(std::string_view path, bool keepContents) {
    auto host = ToHostPath(path);
    if (!host) return std::nullopt;
    auto vh = VirtualHost(path);
    if (!vh) return View{*host, false};
    if (Exists(*vh)) return View{*vh, true};
    bool refused;
    if (Exists(*host)) {
        refused = Refused(*host, W_OK);
    } else if (IsDir(host->parent_path())) {
        refused = Refused(host->parent_path(), W_OK | X_OK);
    } else {
        // The folder exists only in the VirtualStore (made there by an earlier redirected write).
        refused = IsDir(vh->parent_path());
    }
    if (!refused) return View{*host, false};
    std::error_code ec;
    fs::create_directories(vh->parent_path(), ec);
    struct stat st;
    if (keepContents && ::stat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (CopyAtomically(*host, *vh, true) == 0) {
            // The private copy belongs to the user alone: writable by them, by nobody else
            // readable.
            ::chmod(vh->c_str(), (st.st_mode & 0700) | S_IWUSR);
        }
    }
    return View{*vh, true};
}

// The name pattern of FindFirstFile, matched without regard to case, code point by code point.
// A byte that is no valid UTF-8 stands for itself, apart from every real character.
std::u32string Folded(std::string_view s) {
    const std::string lower = LowerCase(s);
    std::u32string out;
    for (std::size_t i = 0; i < lower.size();) {
        char32_t cp = text::DecodeUtf8(lower, i);
        if (cp == text::kInvalid) cp = 0xDC00 + static_cast<unsigned char>(lower[i++]);
        out.push_back(cp);
    }
    return out;
}

bool Glob(const std::u32string& name, const std::u32string& pat) {
    std::size_t n = 0, p = 0, starP = std::u32string::npos, starN = 0;
    while (n < name.size()) {
        // A "*" is always a wildcard, also facing a "*" in a name made on the host.
        if (p < pat.size() && pat[p] == U'*') {
            starP = p++;
            starN = n;
        } else if (p < pat.size() && (pat[p] == U'?' || pat[p] == name[n])) {
            ++n;
            ++p;
        } else if (starP != std::u32string::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == U'*') ++p;
    return p == pat.size();
}

bool MatchesPattern(std::string_view name, std::string_view pattern) {
    if (pattern == "*" || pattern == "*.*") return true;
    std::u32string n = Folded(name), p = Folded(pattern);
    if (Glob(n, p)) return true;
    // "name.*" also finds "name" without an extension; "*." finds names without one.
    if (p.size() >= 2 && p.ends_with(U".*") && Glob(n, p.substr(0, p.size() - 2))) return true;
    if (!p.empty() && p.back() == U'.' && n.find(U'.') == std::u32string::npos)
        return Glob(n + U'.', p);
    return false;
}

void ListInto(const fs::path& dir, std::string_view pattern, bool isVirtual,
              std::vector<FindData>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || !MatchesPattern(name, pattern)) continue;
        fs::path host = dir / e->d_name;
        struct stat st;
        if (!Stat(host, st)) continue;
        FindData fd;
        fd.name = std::string(name);
        fd.attributes = AttributesOf(host, st) | (isVirtual ? FILE_ATTRIBUTE_VIRTUAL : 0);
        fd.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
        fd.lastWrite = ToFileTime(st.st_mtim);
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const FindData& o) { return EqualsNoCase(o.name, fd.name); });
        if (same == out.end()) {
            out.push_back(std::move(fd));
        } else if (isVirtual && !(same->attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            *same = std::move(fd);  // the private copy hides the original
        }
    }
    ::closedir(d);
}

}  // namespace

void SetDeclaresExecutionLevel(bool declares) { g_declaresExecutionLevel = declares; }

bool IsVirtualizedProcess() { return !g_declaresExecutionLevel && !IsAdministrator(); }

std::optional<std::string> VirtualStorePath(std::string_view windowsPath) {
    if (windowsPath.empty()) return std::nullopt;
    std::string path = AbsoluteWindowsPath(windowsPath);
    std::string systemDrive = Variable("SystemDrive");
    std::string store = Variable("LOCALAPPDATA");
    if (systemDrive.size() < 2 || store.empty()) return std::nullopt;
    if (path.size() < 4 || path[1] != ':' ||
        !EqualsNoCase(path.substr(0, 2), systemDrive.substr(0, 2)))
        return std::nullopt;
    bool isProtected = IsAtOrBelow(path, Variable("ProgramFiles")) ||
                       IsAtOrBelow(path, Variable("CommonProgramFiles")) ||
                       IsAtOrBelow(path, Variable("SystemRoot"));
    if (!isProtected) {
        // The rest of the system drive, except the folders that belong to the users.
        std::string profile = NormalizeWindowsPath(Variable("USERPROFILE"));
        std::string users = profile.substr(0, std::min(profile.size(), profile.rfind('\\')));
        isProtected = true;
        for (const std::string& mine : {Variable("ProgramData"), Variable("PUBLIC"), profile, users,
                                        store, Variable("TMP")}) {
            if (mine.size() > 3 && IsAtOrBelow(path, mine)) isProtected = false;
        }
    }
    if (!isProtected) return std::nullopt;
    while (store.size() > 3 && store.back() == '\\') store.pop_back();
    return store + "\\VirtualStore" + path.substr(2);
}

DWORD GetFileAttributes(std::string_view path) {
    auto view = ReadView(path);
    struct stat st;
    if (!view || !Stat(view->host, st)) return INVALID_FILE_ATTRIBUTES;
    return AttributesOf(view->host, st) | (view->isVirtual ? FILE_ATTRIBUTE_VIRTUAL : 0);
}

LONG SetFileAttributes(std::string_view path, DWORD attributes) {
    DropSnapshotReadings();
    auto view = WriteView(path, true);
    if (!view) return ERROR_PATH_NOT_FOUND;
    struct stat st;
    if (::stat(view->host.c_str(), &st) != 0) return FromErrno(errno, view->host);
    const char* host = view->host.c_str();
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? mode & ~(S_IWUSR | S_IWGRP | S_IWOTH)
                                                           : mode | S_IWUSR;
    // Extended attributes need write access: the owner's write bit is lent for the moment.
    if (!(mode & S_IWUSR) && ::chmod(host, mode | S_IWUSR) != 0) return Win32FromErrno(errno);
    DWORD stored = attributes & kStoredBits;
    std::string text = std::to_string(stored);
    LONG result = ERROR_SUCCESS;
    if (::setxattr(host, kAttrName, text.data(), text.size(), 0) != 0) {
        // Without a place to keep them, only attributes that follow from the file itself hold.
        std::string name = view->host.filename().string();
        DWORD derivable =
            FILE_ATTRIBUTE_ARCHIVE | (name.starts_with('.') ? FILE_ATTRIBUTE_HIDDEN : 0);
        if (stored & ~derivable) result = Win32FromErrno(errno);
    }
    if (::chmod(host, wanted) != 0 && result == ERROR_SUCCESS) result = Win32FromErrno(errno);
    return result;
}

namespace {

// What GetFileAttributes tells of whether a path exists and is a folder, without the attributes
// that neither question needs (the stored ones and the link's own kind cost two more calls).
std::optional<bool> ExistsAsFolder(std::string_view path) {
    const auto view = ReadView(path);
    struct stat st;
    if (!view || !Stat(view->host, st)) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

}  // namespace

bool FileExists(std::string_view path) {
    if (const SnapshotEntry e = LookUpInSnapshot(path); e.known) return e.exists && !e.isFolder;
    const auto folder = ExistsAsFolder(path);
    return folder && !*folder;
}

bool FolderExists(std::string_view path) {
    if (const SnapshotEntry e = LookUpInSnapshot(path); e.known) return e.exists && e.isFolder;
    const auto folder = ExistsAsFolder(path);
    return folder && *folder;
}

std::optional<FileTime> GetLastWriteTime(std::string_view path) {
    auto view = ReadView(path);
    struct stat st;
    if (!view || !Stat(view->host, st)) return std::nullopt;
    return ToFileTime(st.st_mtim);
}

LONG SetLastWriteTime(std::string_view path, FileTime t) {
    auto view = WriteView(path, true);
    if (!view) return ERROR_PATH_NOT_FOUND;
    struct timespec times[2] = {{0, UTIME_OMIT}, ToTimespec(t)};
    if (::utimensat(AT_FDCWD, view->host.c_str(), times, 0) != 0)
        return FromErrno(errno, view->host);
    return ERROR_SUCCESS;
}

std::optional<std::uint64_t> GetFileSize(std::string_view path) {
    auto view = ReadView(path);
    struct stat st;
    if (!view || ::stat(view->host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::vector<FindData> FindFiles(std::string_view pattern) {
    std::vector<FindData> found;
    std::size_t sep = pattern.find_last_of("\\/");
    std::string folder;
    std::string_view name;
    if (sep == std::string_view::npos) {
        if (pattern.size() >= 2 && pattern[1] == ':') {  // "C:*.mdb"
            folder = std::string(pattern.substr(0, 2));
            name = pattern.substr(2);
        } else {
            folder = ".";
            name = pattern;
        }
    } else {
        folder = std::string(pattern.substr(0, sep + 1));
        name = pattern.substr(sep + 1);
    }
    if (name.empty()) return found;
    auto host = ToHostPath(folder);
    if (!host) return found;
    auto vh = VirtualHost(folder);
    if (IsDir(*host)) ListInto(*host, name, false, found);
    if (vh && IsDir(*vh)) ListInto(*vh, name, true, found);
    std::sort(found.begin(), found.end(), [](const FindData& a, const FindData& b) {
        std::string ua = UpperCase(a.name), ub = UpperCase(b.name);
        return ua != ub ? ua < ub : a.name < b.name;
    });
    return found;
}

LONG CopyFile(std::string_view from, std::string_view to, bool failIfExists) {
    DropSnapshotReadings();
    auto src = ReadView(from);
    if (!src) return ERROR_PATH_NOT_FOUND;
    struct stat sst;
    if (::stat(src->host.c_str(), &sst) != 0) return FromErrno(errno, src->host);
    if (S_ISDIR(sst.st_mode)) return ERROR_ACCESS_DENIED;
    auto dst = WriteView(to, false);
    if (!dst) return ERROR_PATH_NOT_FOUND;
    if (!IsDir(dst->host.parent_path())) return ERROR_PATH_NOT_FOUND;
    struct stat dstat;
    if (::stat(dst->host.c_str(), &dstat) == 0) {
        if (failIfExists) return ERROR_FILE_EXISTS;
        if (S_ISDIR(dstat.st_mode)) return ERROR_ACCESS_DENIED;
        if (!(dstat.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;  // a read-only target stays
        if (dstat.st_dev == sst.st_dev && dstat.st_ino == sst.st_ino)
            return ERROR_SHARING_VIOLATION;
    }
    int err = CopyAtomically(src->host, dst->host, failIfExists);
    if (err == EEXIST) return ERROR_FILE_EXISTS;
    return err ? Win32FromErrno(err) : ERROR_SUCCESS;
}

LONG DeleteFile(std::string_view path) {
    DropSnapshotReadings();
    // Deleting a virtualized file removes the private copy; the original shows again.
    if (auto vh = VirtualHost(path); vh && Exists(*vh) && !IsDir(*vh)) {
        return ::unlink(vh->c_str()) == 0 ? ERROR_SUCCESS : Win32FromErrno(errno);
    }
    auto host = ToHostPath(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    struct stat st;
    if (!Lstat(*host, st)) return NotFound(*host);
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
    return ::unlink(host->c_str()) == 0 ? ERROR_SUCCESS : FromErrno(errno, *host);
}

LONG MoveFileEx(std::string_view from, std::string_view to, DWORD flags) {
    DropSnapshotReadings();
    auto src = ReadView(from);
    if (!src) return ERROR_PATH_NOT_FOUND;
    struct stat sst;
    if (!Lstat(src->host, sst)) return NotFound(src->host);
    auto dst = WriteView(to, false);
    if (!dst) return ERROR_PATH_NOT_FOUND;
    fs::path target = dst->host;
    struct stat dstat;
    if (Lstat(target, dstat)) {
        if (dstat.st_dev != sst.st_dev || dstat.st_ino != sst.st_ino) {
            if (!(flags & MOVEFILE_REPLACE_EXISTING)) return ERROR_ALREADY_EXISTS;
            if (S_ISDIR(dstat.st_mode) || S_ISDIR(sst.st_mode)) return ERROR_ACCESS_DENIED;
            if (S_ISREG(dstat.st_mode) && !(dstat.st_mode & S_IWUSR)) return ERROR_ACCESS_DENIED;
            // One rename: at every moment the target's name holds the old file or the new one.
            if (::rename(src->host.c_str(), target.c_str()) == 0) return ERROR_SUCCESS;
            return errno == EXDEV ? ERROR_NOT_SAME_DEVICE : Win32FromErrno(errno);
        }
        // The same entry under another case of letters: a rename to the name as written.
        std::string_view written = to.substr(
            to.find_last_of("\\/") == std::string_view::npos ? 0 : to.find_last_of("\\/") + 1);
        target = target.parent_path() / std::string(written);
        if (target == src->host) return ERROR_SUCCESS;
        return ::rename(src->host.c_str(), target.c_str()) == 0 ? ERROR_SUCCESS
                                                                : Win32FromErrno(errno);
    }
    if (!IsDir(target.parent_path())) return ERROR_PATH_NOT_FOUND;
    if (::renameat2(AT_FDCWD, src->host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return ERROR_SUCCESS;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
        if (::rename(src->host.c_str(), target.c_str()) == 0) return ERROR_SUCCESS;
        err = errno;
    }
    if (err == EXDEV) {
        // Another file system: a file is copied and the original removed; a folder cannot move.
        if (!S_ISREG(sst.st_mode)) return ERROR_NOT_SAME_DEVICE;
        if (int cerr = CopyAtomically(src->host, target, true)) return Win32FromErrno(cerr);
        if (::unlink(src->host.c_str()) != 0) return Win32FromErrno(errno);
        return ERROR_SUCCESS;
    }
    if (err == EEXIST || err == ENOTEMPTY) return ERROR_ALREADY_EXISTS;
    return Win32FromErrno(err);
}

LONG MoveFile(std::string_view from, std::string_view to) { return MoveFileEx(from, to, 0); }

LONG CreateDirectory(std::string_view path) {
    DropSnapshotReadings();
    if (GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES) return ERROR_ALREADY_EXISTS;
    auto view = WriteView(path, false);
    if (!view) return ERROR_PATH_NOT_FOUND;
    if (::mkdir(view->host.c_str(), 0777) == 0) return ERROR_SUCCESS;
    if (errno == ENOENT) return ERROR_PATH_NOT_FOUND;
    return Win32FromErrno(errno);
}

LONG RemoveDirectory(std::string_view path) {
    DropSnapshotReadings();
    auto host = ToHostPath(path);
    if (!host) return ERROR_PATH_NOT_FOUND;
    fs::path target = *host;
    if (!Exists(target)) {
        auto vh = VirtualHost(path);
        if (!vh || !Exists(*vh)) return NotFound(target);
        target = *vh;
    }
    struct stat st;
    if (!Lstat(target, st)) return NotFound(target);
    if (!S_ISDIR(st.st_mode)) return ERROR_DIRECTORY;
    return ::rmdir(target.c_str()) == 0 ? ERROR_SUCCESS : FromErrno(errno, target);
}

std::optional<std::string> ResolveForRead(std::string_view path) {
    auto view = ReadView(path);
    if (!view) return std::nullopt;
    return view->host.string();
}

std::optional<std::string> ResolveForWrite(std::string_view path) {
    DropSnapshotReadings();
    auto view = WriteView(path, true);
    if (!view) return std::nullopt;
    return view->host.string();
}

}  // namespace plat::files
