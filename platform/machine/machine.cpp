#include "platform/machine/machine.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/machine/names.h"
#include "platform/machine/roots.h"

extern char** environ;

namespace plat {
namespace {

// The account name, asked once per effective user and thread: the lookup reads the account
// database, and every path below the profiles asks for it. Kept per thread, so no lock is held
// across a fork.
std::string AccountName() {
    thread_local uid_t cachedUid = static_cast<uid_t>(-1);
    thread_local std::string cachedName;
    const uid_t uid = ::geteuid();
    if (uid != cachedUid || cachedName.empty()) {
        const passwd* pw = ::getpwuid(uid);
        cachedName = pw && pw->pw_name ? pw->pw_name : "user" + std::to_string(uid);
        cachedUid = uid;
    }
    return cachedName;
}

bool IsDir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Folder listings for the lookups without regard to case. A window asks after many files that
// are not there, most of them in the same few folders; each such question would read the whole
// folder. A listing is kept while the folder stays as it was: adding, removing or renaming an
// entry sets the folder's change time, which no program can set back.
struct FolderStamp {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FolderStamp& o) const {
        return device == o.device && inode == o.inode && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct FolderListing {
    FolderStamp stamp;
    std::vector<std::string> names;  // in the order the folder gives them
};

// Names kept at most, over all folders; beyond it the listings start anew.
constexpr std::size_t kListingNameLimit = 20000;

std::mutex g_listingMutex;
std::unordered_map<std::string, FolderListing> g_listings;
std::size_t g_listedNames = 0;

std::optional<std::string> FirstNoCase(const std::vector<std::string>& names,
                                       const std::string& name) {
    for (const auto& n : names)
        if (EqualsNoCase(n, name)) return n;
    return std::nullopt;
}

// The entry of a folder whose name equals `name` without regard to case, the exact name
// already known to be missing.
std::optional<std::string> ScanFolder(const fs::path& dir, const std::string& name) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const FolderStamp stamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
    const std::string key = dir.string();
    {
        std::lock_guard lock(g_listingMutex);
        if (auto it = g_listings.find(key); it != g_listings.end() && it->second.stamp == stamp)
            return FirstNoCase(it->second.names, name);
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::optional<std::string> found = FirstNoCase(names, name);
    // A folder changed moments ago is read every time until it has been quiet for longer than
    // a tick; and one changed while it was read (the stamp is from before) is not kept.
    if (ChangeTimeSettled(stamp.changed) && ::stat(dir.c_str(), &st) == 0 &&
        FolderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim} == stamp) {
        std::lock_guard lock(g_listingMutex);
        if (auto old = g_listings.find(key); old != g_listings.end()) {
            g_listedNames -= old->second.names.size();
            g_listings.erase(old);
        }
        if (g_listedNames + names.size() > kListingNameLimit) {
            g_listings.clear();
            g_listedNames = 0;
        }
        if (names.size() <= kListingNameLimit) {
            g_listedNames += names.size();
            g_listings.emplace(key, FolderListing{stamp, std::move(names)});
        }
    }
    return found;
}

// The entry of a folder whose name equals `name` without regard to case; the exact name wins.
std::optional<std::string> FindEntry(const fs::path& dir, const std::string& name) {
    if (Exists(dir / name)) return name;
    return ScanFolder(dir, name);
}

struct ParsedPath {
    enum Kind { Drive, Unc, Relative, DriveRelative, RootRelative } kind = Relative;
    char drive = 0;
    std::string server, share;
    std::vector<std::string> parts;  // after folding "." and ".." within the root
};

void PushComponent(std::vector<std::string>& parts, std::string_view comp, bool keepUp = false) {
    if (comp.empty() || comp == ".") return;
    if (comp == "..") {
        // A relative path keeps its leading ".." until it is joined to the current folder.
        if (!parts.empty() && parts.back() != "..")
            parts.pop_back();
        else if (keepUp)
            parts.emplace_back("..");
        return;
    }
    // Windows drops trailing dots and blanks of a component ("dir." is "dir").
    std::size_t end = comp.find_last_not_of(". ");
    if (end == std::string_view::npos) return;  // a component of only dots and blanks
    parts.emplace_back(comp.substr(0, end + 1));
}

std::vector<std::string> SplitComponents(std::string_view rest, bool keepUp = false) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = rest.find_first_of("\\/", i);
        if (j == std::string_view::npos) j = rest.size();
        PushComponent(parts, rest.substr(i, j - i), keepUp);
        i = j + 1;
    }
    return parts;
}

ParsedPath Parse(std::string_view p) {
    ParsedPath r;
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    if (p.size() >= 2 && isSep(p[0]) && isSep(p[1])) {
        std::string_view rest = p.substr(2);
        if (rest.starts_with("?\\") || rest.starts_with(".\\")) {  // \\?\C:\... and \\.\C:\...
            return Parse(rest.substr(2));
        }
        r.kind = ParsedPath::Unc;
        // Server and share are the first two names; ".." below the share never climbs into
        // them, so the rest is folded on its own.
        std::size_t i = 0;
        auto next = [&]() {
            while (i < rest.size() && isSep(rest[i])) ++i;
            std::size_t j = i;
            while (j < rest.size() && !isSep(rest[j])) ++j;
            std::string tok(rest.substr(i, j - i));
            i = j;
            return tok;
        };
        r.server = next();
        r.share = next();
        r.parts = SplitComponents(rest.substr(i));
        return r;
    }
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
        r.drive = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
        std::string_view rest = p.substr(2);
        r.kind = (!rest.empty() && isSep(rest[0])) ? ParsedPath::Drive : ParsedPath::DriveRelative;
        r.parts = SplitComponents(rest, r.kind == ParsedPath::DriveRelative);
        return r;
    }
    if (!p.empty() && isSep(p[0])) {
        r.kind = ParsedPath::RootRelative;
        r.parts = SplitComponents(p);
        return r;
    }
    r.kind = ParsedPath::Relative;
    r.parts = SplitComponents(p, true);
    return r;
}

std::optional<fs::path> DriveHostRoot(char letter) {
    const fs::path root = MachineRoot();
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    if (lower == 'c' && IsDir(root / "drive_c")) return root / "drive_c";
    fs::path dev = root / "dosdevices" / (std::string(1, lower) + ":");
    if (!IsDir(dev)) return std::nullopt;
    // Host paths on a linked drive read as the folder it stands for.
    std::error_code ec;
    fs::path target = fs::weakly_canonical(dev, ec);
    return ec ? dev : target;
}

// Folds the components of `parts` onto a host folder, finding each without regard to case.
fs::path Resolve(fs::path base, const std::vector<std::string>& parts) {
    // Fast path: the path as written exists, so every component matched its own name exactly,
    // which is what the walk below would pick too. One system call instead of one per level.
    fs::path exact = base;
    for (const auto& comp : parts) exact /= comp;
    if (Exists(exact)) return exact;
    // Most often only the last name is written otherwise or missing: when the folder above
    // exists as written, the walk would take every name above as written too.
    if (parts.size() > 1 && IsDir(exact.parent_path())) {
        if (auto found = ScanFolder(exact.parent_path(), parts.back()))
            return exact.parent_path() / *found;
        return exact;
    }
    bool exists = true;
    for (const auto& comp : parts) {
        if (exists) {
            if (auto found = FindEntry(base, comp)) {
                base /= *found;
                continue;
            }
            exists = false;
        }
        base /= comp;
    }
    return base;
}

// The Windows form of a parsed path; relative forms stay relative.
std::string Format(const ParsedPath& p) {
    std::string out;
    switch (p.kind) {
        case ParsedPath::Unc:
            out = "\\\\" + p.server;
            if (!p.share.empty()) out += "\\" + p.share;
            for (const auto& part : p.parts) out += "\\" + part;
            return out;
        case ParsedPath::Drive:
            out = std::string(1, p.drive) + ":\\";
            break;
        case ParsedPath::DriveRelative:
            out = std::string(1, p.drive) + ":";
            break;
        case ParsedPath::RootRelative:
            out = "\\";
            break;
        case ParsedPath::Relative:
            break;
    }
    for (std::size_t i = 0; i < p.parts.size(); ++i) {
        if (i) out += '\\';
        out += p.parts[i];
    }
    return out;
}

// The Windows form of the current folder, parsed.
ParsedPath CurrentParsed() { return Parse(GetCurrentDirectory()); }

ParsedPath Absolute(std::string_view windowsPath) {
    ParsedPath p = Parse(windowsPath);
    if (p.kind == ParsedPath::Drive || p.kind == ParsedPath::Unc) return p;
    ParsedPath cur = CurrentParsed();
    if (p.kind == ParsedPath::RootRelative) {
        cur.parts.clear();
    } else if (p.kind == ParsedPath::DriveRelative && cur.drive != p.drive) {
        cur = ParsedPath{};
        cur.kind = ParsedPath::Drive;
        cur.drive = p.drive;
    }
    for (const auto& c : p.parts) PushComponent(cur.parts, c);
    return cur;
}

}  // namespace

std::string NormalizeWindowsPath(std::string_view windowsPath) {
    return Format(Parse(windowsPath));
}

std::string AbsoluteWindowsPath(std::string_view windowsPath) {
    return Format(Absolute(windowsPath));
}

std::optional<fs::path> ToHostPath(std::string_view windowsPath) {
    if (windowsPath.empty()) return std::nullopt;
    ParsedPath p = Absolute(windowsPath);
    if (p.kind == ParsedPath::Unc) {
        if (p.server.empty() || p.share.empty()) return std::nullopt;
        fs::path unc = MachineRoot() / "dosdevices" / "unc";
        auto server = FindEntry(unc, p.server);
        if (!server) return std::nullopt;
        auto share = FindEntry(unc / *server, p.share);
        if (!share || !IsDir(unc / *server / *share)) return std::nullopt;
        return Resolve(unc / *server / *share, p.parts);
    }
    // On a system-wide root the user's own profile lives in their data home (see roots.cpp).
    if (p.drive == 'C' && p.parts.size() >= 2 && EqualsNoCase(p.parts[0], "Users") &&
        GetMachineRootKind() == MachineRootKind::SystemWide &&
        EqualsNoCase(p.parts[1], UserName())) {
        auto profile = UserProfileFolder();
        if (!profile) return std::nullopt;
        return Resolve(*profile, std::vector<std::string>(p.parts.begin() + 2, p.parts.end()));
    }
    auto base = DriveHostRoot(p.drive);
    if (!base) return std::nullopt;
    return Resolve(*base, p.parts);
}

std::string ToWindowsPath(const fs::path& hostPath) {
    std::error_code ec;
    fs::path abs = fs::absolute(hostPath, ec).lexically_normal();
    std::string s = abs.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const fs::path root = MachineRoot();
    auto under = [&](const fs::path& base, std::string& rest) {
        std::string b = base.string();
        while (b.size() > 1 && b.back() == '/') b.pop_back();
        if (s == b) {
            rest.clear();
            return true;
        }
        if (s.size() > b.size() && s.compare(0, b.size(), b) == 0 &&
            (s[b.size()] == '/' || b == "/")) {
            rest = s.substr(b == "/" ? 1 : b.size() + 1);
            return true;
        }
        return false;
    };
    auto withBackslashes = [](std::string r) {
        std::replace(r.begin(), r.end(), '/', '\\');
        return r;
    };
    std::string rest;
    if (GetMachineRootKind() == MachineRootKind::SystemWide) {
        if (auto profile = UserProfileFolder(); profile && under(*profile, rest))
            return "C:\\Users\\" + UserName() + (rest.empty() ? "" : "\\") + withBackslashes(rest);
    }
    if (under(root / "drive_c", rest)) return "C:\\" + withBackslashes(rest);
    if (under(root / "dosdevices" / "unc", rest)) return "\\\\" + withBackslashes(rest);
    // Other drives: the longest drive folder that holds the path; Z: (the host root) last.
    std::string best;
    std::size_t bestLen = 0;
    char bestDrive = 0;
    for (char letter = 'a'; letter <= 'y'; ++letter) {
        fs::path dev = root / "dosdevices" / (std::string(1, letter) + ":");
        if (!Exists(dev)) continue;
        std::string r;
        const char upper = static_cast<char>(std::toupper(letter));
        if (under(dev, r)) return std::string(1, upper) + ":\\" + withBackslashes(r);
        fs::path target = fs::weakly_canonical(dev, ec);
        if (ec) continue;
        if (under(target, r) && target.string().size() >= bestLen) {
            bestLen = target.string().size();
            best = r;
            bestDrive = upper;
        }
    }
    if (bestDrive) return std::string(1, bestDrive) + ":\\" + withBackslashes(best);
    under(fs::path("/"), rest);
    return "Z:\\" + withBackslashes(rest);
}

std::string GetCurrentDirectory() {
    std::error_code ec;
    fs::path cur = fs::current_path(ec);
    if (ec) return "C:\\";
    return ToWindowsPath(cur);
}

bool SetCurrentDirectory(std::string_view windowsPath) {
    auto host = ToHostPath(windowsPath);
    if (!host || !IsDir(*host)) return false;
    return ::chdir(host->c_str()) == 0;
}

std::vector<std::string> LogicalDriveStrings() {
    std::vector<std::string> drives;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        if (DriveHostRoot(letter)) drives.push_back(std::string(1, letter) + ":\\");
    }
    return drives;
}

std::optional<std::string> MappedDriveRemoteName(char driveLetter) {
    char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(driveLetter)));
    if (lower < 'a' || lower > 'z') return std::nullopt;
    fs::path dev = MachineRoot() / "dosdevices" / (std::string(1, lower) + ":");
    std::error_code ec;
    if (!fs::is_symlink(dev, ec)) return std::nullopt;
    fs::path target = fs::weakly_canonical(dev, ec);
    fs::path unc = fs::weakly_canonical(MachineRoot() / "dosdevices" / "unc", ec);
    if (ec) return std::nullopt;
    auto rel = target.lexically_relative(unc);
    std::vector<std::string> comps;
    for (const auto& c : rel) comps.push_back(c.string());
    // A mapped drive is connected to a whole share: \\server\share.
    if (comps.size() != 2 || comps[0] == ".." || comps[0] == ".") return std::nullopt;
    return "\\\\" + comps[0] + "\\" + comps[1];
}

namespace {

std::optional<std::string> DefaultVariable(std::string_view name) {
    auto is = [&](std::string_view n) { return EqualsNoCase(name, n); };
    auto var = [](std::string_view n) { return GetEnvironmentVariable(n).value_or(""); };
    if (is("SystemDrive")) return "C:";
    if (is("SystemRoot") || is("windir")) return var("SystemDrive") + "\\Windows";
    if (is("ProgramFiles") || is("ProgramFiles(x86)"))
        return var("SystemDrive") + "\\Program Files (x86)";
    if (is("CommonProgramFiles") || is("CommonProgramFiles(x86)"))
        return var("ProgramFiles") + "\\Common Files";
    if (is("ProgramData") || is("ALLUSERSPROFILE")) return var("SystemDrive") + "\\ProgramData";
    if (is("PUBLIC")) return var("SystemDrive") + "\\Users\\Public";
    if (is("USERPROFILE")) return var("SystemDrive") + "\\Users\\" + UserName();
    if (is("APPDATA")) return var("USERPROFILE") + "\\AppData\\Roaming";
    if (is("LOCALAPPDATA")) return var("USERPROFILE") + "\\AppData\\Local";
    if (is("TMP") || is("TEMP")) return var("LOCALAPPDATA") + "\\Temp";
    if (is("USERNAME")) return UserName();
    if (is("COMPUTERNAME")) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) return UpperCase(host);
        return "LOCALHOST";
    }
    return std::nullopt;
}

}  // namespace

bool HasMachineDefault(std::string_view name) {
    static constexpr std::string_view kNames[] = {"SystemDrive",
                                                  "SystemRoot",
                                                  "windir",
                                                  "ProgramFiles",
                                                  "ProgramFiles(x86)",
                                                  "CommonProgramFiles",
                                                  "ProgramData",
                                                  "CommonProgramFiles(x86)",
                                                  "ALLUSERSPROFILE",
                                                  "PUBLIC",
                                                  "USERPROFILE",
                                                  "APPDATA",
                                                  "LOCALAPPDATA",
                                                  "TMP",
                                                  "TEMP",
                                                  "USERNAME",
                                                  "COMPUTERNAME"};
    for (auto n : kNames)
        if (EqualsNoCase(name, n)) return true;
    return false;
}

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::optional<std::string> value;
    std::string key(name);
    if (const char* v = std::getenv(key.c_str())) {
        value = v;
    } else {
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry = *e;
            auto eq = entry.find('=');
            if (eq != std::string_view::npos && eq > 0 && EqualsNoCase(entry.substr(0, eq), name)) {
                value = std::string(entry.substr(eq + 1));
                break;
            }
        }
    }
    if (!value) return DefaultVariable(name);
    if (!value->empty() && (*value)[0] == '/') return ToWindowsPath(*value);
    return value;
}

std::string GetKnownFolder(KnownFolder which) {
    auto var = [](std::string_view n) { return GetEnvironmentVariable(n).value_or(""); };
    std::string folder;
    switch (which) {
        case KnownFolder::CommonAppData:
            folder = var("ProgramData");
            break;
        case KnownFolder::Documents:
            folder = var("USERPROFILE") + "\\Documents";
            break;
        case KnownFolder::LocalAppData:
            folder = var("LOCALAPPDATA");
            break;
        case KnownFolder::AppData:
            folder = var("APPDATA");
            break;
        case KnownFolder::ProgramFiles:
            folder = var("ProgramFiles");
            break;
        case KnownFolder::CommonProgramFiles:
            folder = var("CommonProgramFiles");
            break;
        case KnownFolder::Public:
            folder = var("PUBLIC");
            break;
        case KnownFolder::Profile:
            folder = var("USERPROFILE");
            break;
        case KnownFolder::Windows:
            folder = var("SystemRoot");
            break;
        case KnownFolder::System:
            folder = var("SystemRoot") + "\\System32";
            break;
        case KnownFolder::Temp:
            folder = var("TMP");
            break;
    }
    while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    return folder;
}

std::string UserName() { return AccountName(); }

bool ChangeTimeSettled(const timespec& changed) {
    // Far longer than any tick of the coarse clock (at most 10 ms).
    constexpr long long kSettledNs = 200'000'000;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long age = (static_cast<long long>(now.tv_sec) - changed.tv_sec) * 1'000'000'000LL +
                          (now.tv_nsec - changed.tv_nsec);
    return age > kSettledNs;
}

bool IsAdministrator() { return geteuid() == 0; }

namespace {
EndProgramHandler& Handler() {
    static EndProgramHandler handler;
    return handler;
}
}  // namespace

void SetEndProgramHandler(EndProgramHandler handler) { Handler() = std::move(handler); }

void EndProgram(int exitCode) {
    if (Handler()) Handler()(exitCode);
    // Ends at once, as the programs expect: no window gets its closing events.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(exitCode);
}

}  // namespace plat
