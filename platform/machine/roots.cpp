// Machine roots and the users on them. A root is either a user's own (in their home folder, laid
// out by and for them, private as a whole) or system-wide (laid out by an administrator, root's,
// shared by every user of the host). Other local accounts are not trusted: nothing of a root may
// be changed by an account that does not own it, and what belongs to one user (profile,
// HKEY_CURRENT_USER, run-time files) is made by that user, kept private and used only when it is
// theirs alone. On a system-wide root that part lives below the user's own data home, since the
// shared root takes no names from users.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine/machine.h"

namespace plat {
namespace {

// Folders every machine has; made with the root, and checked on every root that is used.
constexpr const char* kStandardFolders[] = {"drive_c",
                                            "drive_c/Windows",
                                            "drive_c/Windows/System32",
                                            "drive_c/Program Files (x86)",
                                            "drive_c/Program Files (x86)/Common Files",
                                            "drive_c/ProgramData",
                                            "drive_c/Users",
                                            "drive_c/Users/Public",
                                            "drive_c/Users/Public/Documents",
                                            "dosdevices",
                                            "dosdevices/unc",
                                            "registry",
                                            "registry/machine",
                                            "registry/users"};

// Rights that let another account add, remove or rename names in a folder.
constexpr mode_t kOthersMayChange = S_IWGRP | S_IWOTH | S_ISVTX;

std::string OwnerName(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid); pw && pw->pw_name) return pw->pw_name;
    return "the account with the number " + std::to_string(uid);
}

fs::path DefaultRoot() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".local" / "share" / "kestrovan";
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir)
        return fs::path(pw->pw_dir) / ".local" / "share" / "kestrovan";
    return fs::path("/tmp") / ("kestrovan-" + UserName());
}

// The user's data home, where the user's part of a system-wide root lives.
fs::path DataHome() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return data;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        return fs::path(home) / ".local" / "share";
    if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return fs::path(pw->pw_dir) / ".local" / "share";
    return {};
}

struct RootState {
    bool valid = false;
    std::string key;  // the KESTROVAN_ROOT value it was made for
    uid_t uid = 0;
    fs::path root;
    MachineRootKind kind = MachineRootKind::Own;
    std::string problem;
    // The user's own part, made on first use.
    bool userDone = false;
    fs::path profile;
    fs::path runtime;
    fs::path userPart;  // system-wide roots: the folder below the data home
    std::string userProblem;
};

std::mutex g_mutex;
RootState g_state;
bool g_keepAsIs = false;

// Names of everything below `dir` (with `deep`, else only in it) that belongs to an account
// other than `uid` and root, up to `limit` of them; links are not followed.
void FindForeign(const fs::path& dir, uid_t uid, std::vector<std::string>* found, std::size_t limit,
                 bool deep = true) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (found->size() >= limit) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        const fs::path p = dir / e->d_name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (st.st_uid != uid && st.st_uid != 0) {
            found->push_back(p.string() + " (" + OwnerName(st.st_uid) + ")");
            continue;
        }
        if (deep && S_ISDIR(st.st_mode)) FindForeign(p, uid, found, limit);
    }
    ::closedir(d);
}

// The first few of what FindForeign finds, one to a line, each line indented; empty when it finds
// nothing.
std::string ForeignList(const fs::path& dir, uid_t uid, bool deep) {
    std::vector<std::string> foreign;
    FindForeign(dir, uid, &foreign, 5, deep);
    std::string list;
    for (const auto& f : foreign) list += "\n  " + f;
    return list;
}

void LinkIfMissing(const fs::path& target, const fs::path& link) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) (void)::symlink(target.c_str(), link.c_str());
}

// The layout of a root that the effective user owns: the standard folders, made when missing
// and closed to others when an older layout left them open. Gives what keeps the root from use.
std::string LayOutOwnRoot(const fs::path& root) {
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(root.parent_path(), ec);
        // A root of a user's own is theirs alone; one that root makes is for every user.
        if (::mkdir(root.c_str(), me == 0 ? 0755 : 0700) != 0 && errno != EEXIST)
            return "The machine root " + root.string() +
                   " cannot be made: " + std::strerror(errno) + ".";
    }
    for (const char* name : kStandardFolders) {
        const fs::path dir = root / name;
        if (::lstat(dir.c_str(), &st) != 0) {
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) continue;  // best effort
            if (::lstat(dir.c_str(), &st) != 0) continue;
        }
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
            return "The machine root " + root.string() + " holds " + dir.string() +
                   ", which is no folder. Remove it, then start again.";
        if (st.st_uid != me && st.st_uid != 0)
            return "The machine root " + root.string() + " holds " + dir.string() +
                   ", which belongs to " + OwnerName(st.st_uid) +
                   ". Have an administrator remove it, then start again.";
        // An older layout let every user add names here, as in /tmp.
        if ((st.st_mode & kOthersMayChange) != 0 && st.st_uid == me)
            (void)::chmod(dir.c_str(), st.st_mode & 0755 & ~kOthersMayChange);
    }
    LinkIfMissing("../drive_c", root / "dosdevices" / "c:");
    LinkIfMissing("/", root / "dosdevices" / "z:");
    if (me == 0) return {};  // root's roots are the shared ones; their users' files stay
    // A user's own root is private as a whole. One that others could enter and add to before
    // is first searched for what they left there.
    if (::stat(root.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        if (const std::string list = ForeignList(root, me, true); !list.empty()) {
            return "The machine root " + root.string() +
                   " holds what other accounts put there while it was open to them:" + list +
                   "\nHave an administrator remove these, then start again; until then nothing of "
                   "the machine root is used.";
        }
        if (::chmod(root.c_str(), 0700) != 0)
            return "The machine root " + root.string() +
                   " cannot be made private: " + std::strerror(errno) + ".";
    }
    return {};
}

// A system-wide root as a user sees it: root's, and nothing of it that others may change.
std::string CheckSystemWideRoot(const fs::path& root) {
    const std::string fix =
        " An administrator makes it safe for every user with: sudo KESTROVAN_ROOT=" +
        root.string() + " scripts/install --system-wide";
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "The machine root " + root.string() + " can be changed by every user." + fix;
    for (const char* name : kStandardFolders) {
        const fs::path dir = root / name;
        if (::lstat(dir.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return "The machine root " + root.string() + " is not laid out (" + dir.string() +
                       " is missing)." + fix;
            continue;
        }
        if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & kOthersMayChange) != 0)
            return "The machine root " + root.string() + " can be changed by other users (" +
                   dir.string() + ")." + fix;
    }
    // An older layout left the common data folder open to every account, so that one could make
    // the product's folder there before the administrator installed into it; closing the folder
    // later leaves it theirs, and every user would work on what it holds. Only root makes names
    // there. (Below them, users' files in data folders opened to them are the machine's own.)
    if (const std::string list = ForeignList(root / "drive_c" / "ProgramData", 0, false);
        !list.empty()) {
        return "The machine root " + root.string() +
               " holds what other accounts put into its common data folder while it was open to "
               "them:" +
               list +
               "\nAn administrator removes these; until then nothing of the machine root is used.";
    }
    return {};
}

// Adds the bits for others to the process's umask, keeping the rest of it.
void KeepNewFilesPrivate() { ::umask(::umask(077) | 077); }

// Finds out who the root belongs to and lays out what the effective user may lay out.
void MakeState(RootState& s) {
    s.root = MachineRootPath();
    s.uid = ::geteuid();
    struct stat st {};
    const bool exists = ::stat(s.root.c_str(), &st) == 0;
    if (exists && !S_ISDIR(st.st_mode)) {
        s.problem = "The machine root " + s.root.string() + " is no folder.";
        return;
    }
    if (g_keepAsIs) {
        // A run on somebody's behalf works on what an administrator laid out, or not at all.
        s.kind = MachineRootKind::SystemWide;
        if (!exists || st.st_uid != 0 ||
            ::access((s.root / "registry" / "machine").c_str(), F_OK) != 0 ||
            ::access((s.root / "drive_c").c_str(), F_OK) != 0)
            s.problem = "The machine root " + s.root.string() +
                        " is not laid out by an "
                        "administrator.";
        return;
    }
    if (!exists || st.st_uid == s.uid || s.uid == 0) {
        // Root may work on any root; it is one of its own only when root owns it.
        s.kind = MachineRootKind::Own;
        if (s.uid != 0) KeepNewFilesPrivate();
        if (!exists || st.st_uid == s.uid) s.problem = LayOutOwnRoot(s.root);
        return;
    }
    if (st.st_uid != 0) {
        s.problem = "The machine root " + s.root.string() + " belongs to " + OwnerName(st.st_uid) +
                    "; only its owner may use it.";
        return;
    }
    s.kind = MachineRootKind::SystemWide;
    KeepNewFilesPrivate();
    s.problem = CheckSystemWideRoot(s.root);
}

// The user's own part: on a user's own root inside it, on a system-wide one below the data home.
void MakeUserPart(RootState& s) {
    s.userDone = true;
    if (!s.problem.empty()) {
        s.userProblem = s.problem;
        return;
    }
    const std::string name = UserName();
    if (s.kind == MachineRootKind::Own) {
        s.profile = s.root / "drive_c" / "Users" / name;
        s.runtime = s.root / "run";
        for (const fs::path& dir : {s.profile, s.runtime})
            if (s.userProblem.empty()) s.userProblem = CheckPrivateFolder(dir, true);
        return;
    }
    const fs::path home = DataHome();
    if (home.empty()) {
        s.userProblem = "You have no home folder to keep your part of the machine root " +
                        s.root.string() + " in.";
        return;
    }
    std::error_code ec;
    fs::create_directories(home, ec);
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || st.st_uid != s.uid ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        s.userProblem = "Your data folder " + home.string() +
                        " is not yours alone, so your part of the machine root " + s.root.string() +
                        " cannot be kept there.";
        return;
    }
    s.userPart = UserPartFolder(home, s.root);
    s.profile = s.userPart / "profile";
    s.runtime = s.userPart / "run";
    for (const fs::path& dir :
         {s.userPart.parent_path(), s.userPart, s.profile, s.runtime, s.userPart / "registry"})
        if (s.userProblem.empty()) s.userProblem = CheckPrivateFolder(dir, true);
}

RootState& State() {
    const char* env = std::getenv("KESTROVAN_ROOT");
    const std::string key = (env && *env) ? env : "";
    if (!g_state.valid || g_state.key != key || g_state.uid != ::geteuid()) {
        g_state = RootState{};
        g_state.key = key;
        MakeState(g_state);
        g_state.valid = true;
    }
    return g_state;
}

RootState& UserState() {
    RootState& s = State();
    if (!s.userDone) MakeUserPart(s);
    return s;
}

}  // namespace

fs::path MachineRootPath() {
    const char* env = std::getenv("KESTROVAN_ROOT");
    fs::path root = (env && *env) ? fs::path(env) : DefaultRoot();
    std::error_code ec;
    root = fs::absolute(root, ec).lexically_normal();
    if (!root.empty() && root.has_filename() == false) root = root.parent_path();
    return root;
}

fs::path MachineRoot() {
    std::lock_guard lock(g_mutex);
    return State().root;
}

MachineRootKind GetMachineRootKind() {
    std::lock_guard lock(g_mutex);
    return State().kind;
}

std::string MachineRootProblem(bool withUserPart) {
    std::lock_guard lock(g_mutex);
    return withUserPart ? UserState().userProblem : State().problem;
}

std::optional<fs::path> UserProfileFolder() {
    std::lock_guard lock(g_mutex);
    const RootState& s = UserState();
    if (!s.userProblem.empty()) return std::nullopt;
    return s.profile;
}

std::optional<fs::path> UserRuntimeFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        // The session's own folder, when it really is this user's alone.
        struct stat st {};
        if (::lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0)
            return fs::path(runtime);
    }
    std::lock_guard lock(g_mutex);
    const RootState& s = UserState();
    if (!s.userProblem.empty()) return std::nullopt;
    return s.runtime;
}

std::optional<fs::path> SharedRootUserPart() {
    std::lock_guard lock(g_mutex);
    const RootState& s = UserState();
    if (s.kind != MachineRootKind::SystemWide || !s.userProblem.empty()) return std::nullopt;
    return s.userPart;
}

fs::path UserPartFolder(const fs::path& dataHome, const fs::path& root) {
    std::error_code ec;
    fs::path real = fs::weakly_canonical(root, ec);
    if (ec) real = root;
    return dataHome / "kestrovan-user" /
           (real.filename().string() + "-" + ShortHash(real.string()));
}

// Made private from the start, then checked on what was really found.
std::string CheckPrivateFolder(const fs::path& dir, bool create) {
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return dir.string() + " cannot be made: " + std::strerror(errno) + ".";
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return dir.string() + " cannot be read: " + std::strerror(errno) + ".";
    if (S_ISLNK(st.st_mode))
        return dir.string() + " is a link; it should be a folder of your own. Remove it.";
    if (!S_ISDIR(st.st_mode)) return dir.string() + " is no folder. Remove it.";
    if (st.st_uid != ::geteuid())
        return dir.string() + " belongs to " + OwnerName(st.st_uid) + ", not to you. Have " +
               "an administrator remove it; nothing in it is used.";
    if ((st.st_mode & 07077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return dir.string() + " cannot be made private: " + std::strerror(errno) + ".";
    return {};
}

void KeepMachineAsItIs() {
    std::lock_guard lock(g_mutex);
    g_keepAsIs = true;
    g_state.valid = false;
}

std::string ShortHash(std::string_view text) {
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
    return out;
}

}  // namespace plat
