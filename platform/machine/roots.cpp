// Machine roots and the users on them. A root is either a user's own (in their home folder, laid
// out by and for them, private as a whole) or system-wide (laid out by an administrator, root's,
// shared by every user of the host). Other local accounts are not trusted: nothing of a root may
// be changed by an account that does not own it, and what belongs to one user (profile,
// HKEY_CURRENT_USER, run-time files) is made by that user, kept private and used only when it is
// theirs alone. On a system-wide root that part lives below the user's own data home, since the
// shared root takes no names from users.
#include "platform/machine/roots.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "platform/machine/temporaries.h"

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

using files::UniqueFd;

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
    fs::path userPart;    // system-wide roots: the folder below the data home
    UniqueFd userPartFd;  // and that folder, held from its check on
    std::string userProblem;
};

std::mutex g_mutex;
RootState g_state;
bool g_keepAsIs = false;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Says of a folder reached on the way down from "/" why it may not be used, or nothing.
using FolderJudge =
    std::function<std::string(const fs::path& reached, const struct stat& st, bool last)>;

// What an entry that cannot be opened as a folder is, in words.
std::string WhyNoFolder(int parent, const std::string& name, const fs::path& reached, int error) {
    struct stat st {};
    if (parent >= 0 && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return reached.string() + " is a link.";
        if (!S_ISDIR(st.st_mode)) return reached.string() + " is no folder.";
    }
    if (error == ELOOP) return reached.string() + " is a link.";
    if (error == ENOTDIR) return reached.string() + " is no folder.";
    return reached.string() + " cannot be opened: " + std::strerror(error) + ".";
}

// Opens the absolute `path` from "/" through the floor's walk, following no link, and has
// `judge` pass every folder on the way, "/" and the last included. With a `makeMode`, a missing
// name is made with it in the folder before, which the judge passed. The folder's descriptor,
// or -1 with `why` set.
int OpenFromTop(const fs::path& path, const FolderJudge& judge, mode_t makeMode, std::string* why) {
    const fs::path normal = path.lexically_normal();
    std::vector<std::string> names;
    for (const auto& part : normal.relative_path())
        if (!part.empty() && part != ".") names.push_back(part.string());
    for (const std::string& name : names) {
        if (name == "..") {
            *why = path.string() + " climbs with \"..\".";
            return -1;
        }
    }
    auto reachedAt = [&](std::size_t index) {
        fs::path reached("/");
        for (std::size_t i = 0; index != files::kTopOfWalk && i <= index && i < names.size(); ++i)
            reached /= names[i];
        return reached;
    };
    std::string refused;
    files::Walk how;
    how.folder = true;
    how.makeFolders = makeMode != 0;
    how.folderMode = makeMode;
    how.rightsFromList = false;
    // The last folder, and the one before it for the words of a failure.
    files::UniqueFd before;
    how.judge = [&](const files::Reached& r) {
        const bool last =
            r.index == files::kTopOfWalk ? names.empty() : r.index + 1 == names.size();
        refused = judge(reachedAt(r.index), r.st, last);
        if (!refused.empty()) return EPERM;
        before.reset(::dup(r.fd));
        return 0;
    };
    files::UniqueFd fd;
    std::size_t at = files::kTopOfWalk;
    const int err = files::WalkFromTop(normal, how, &fd, nullptr, &at);
    if (!err) return fd.release();
    if (err == EPERM && !refused.empty())
        *why = std::move(refused);
    else if (at == files::kTopOfWalk)
        *why = "/ cannot be opened: " + std::string(std::strerror(err)) + ".";
    else
        *why = WhyNoFolder(before.get(), names[at], reachedAt(at), err);
    return -1;
}

// A walk over the whole tree below a machine root, by descriptors, following no link. It names
// what belongs to an account other than the owner (and, on a user's own root, root) and, on a
// system-wide root, every link but the drive entries; such entries are neither entered nor
// changed. With `close`, every folder is closed to other accounts before its names are read, so
// that nobody adds a name behind the walk's back, and the files in it are closed too: on a
// system-wide root nobody but root may change them; on a user's own root folders become 0700,
// files the owner's alone, every access list goes and no file keeps a second name (somebody
// else's link to it, made while the root was open), so that old descriptors and links of other
// accounts reach nothing the owner uses.
struct TreeWalk {
    uid_t owner = 0;
    bool close = false;
    bool ownRoot = false;
    fs::path drives;  // the root's dosdevices folder, whose entries may be links
    std::size_t limit = 1000;
    std::vector<std::string> found;
};

// A folder that an administrator opened to others with an inheritable grant (a data folder
// opened to the authenticated users, a registry key opened to everyone): what lies in it is its
// users' to share.
bool SharedByGrant(int folder) {
    return ::fgetxattr(folder, "system.posix_acl_default", nullptr, 0) > 0;
}

void DropAccessLists(int fd, bool folder) {
    (void)::fremovexattr(fd, "system.posix_acl_access");
    if (folder) (void)::fremovexattr(fd, "system.posix_acl_default");
}

// Gives the file `name` of a closed folder a new body of its own: its contents copied into a
// new file that takes its name, so that another name of the old one leads to nothing the owner
// uses from now on.
bool ReplaceByCopy(int folder, const std::string& name, int from, const struct stat& st) {
    return files::WriteWholeFile(folder, name, 0600, [&](int to) {
               std::string bytes;
               if (const int err = files::ReadAll(from, &bytes)) return err;
               if (const int err = files::WriteAll(to, bytes)) return err;
               const timespec times[2] = {st.st_atim, st.st_mtim};
               if (::fchmod(to, (st.st_mode & 0700) | 0600) != 0 || ::futimens(to, times) != 0)
                   return errno;
               return 0;
           }) == 0;
}

// Closes an entry that is not a folder, in a folder already closed (nobody else can swap it).
void CloseEntry(int folder, const std::string& name, const struct stat& st, const fs::path& path,
                TreeWalk& w) {
    if (!w.ownRoot) {
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            (void)::fchmodat(folder, name.c_str(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH), 0);
        return;
    }
    if (st.st_uid != w.owner) return;  // root's, in a root of the user's own
    const mode_t mode = S_ISREG(st.st_mode) ? (st.st_mode & 0700) | 0600 : st.st_mode & 0700;
    (void)::fchmodat(folder, name.c_str(), mode, 0);
    if (!S_ISREG(st.st_mode)) return;
    const files::UniqueFd file(files::OpenName(folder, name, O_RDONLY | O_NONBLOCK));
    if (!file) return;
    DropAccessLists(file.get(), false);
    (void)::fchmod(file.get(), mode);
    if (st.st_nlink > 1 && !ReplaceByCopy(folder, name, file.get(), st))
        w.found.push_back(path.string() + " (a file with a second name that cannot be dropped)");
}

// Closes a folder of the walk before its names are read; false when it is not to be read.
bool CloseFolder(int folder, const struct stat& st, TreeWalk& w) {
    if (!w.ownRoot && SharedByGrant(folder)) return false;
    if (!w.close || st.st_uid != w.owner) return true;
    if (w.ownRoot) {
        DropAccessLists(folder, true);
        if ((st.st_mode & 07777) != 0700) (void)::fchmod(folder, 0700);
    } else if ((st.st_mode & kOthersMayChange) != 0) {
        (void)::fchmod(folder, st.st_mode & 07777 & ~kOthersMayChange);
    }
    return true;
}

// Walks the tree below the open folder `top` (at `root`) through the floor's tree walk; with
// `closeTop` the top folder is closed too.
void Walk(int top, const fs::path& root, TreeWalk& w, bool closeTop = true) {
    auto pathOf = [&](const std::vector<std::string>& names) {
        fs::path p = root;
        for (const std::string& name : names) p /= name;
        return p;
    };
    files::TreeVisitor visit;
    visit.passOverErrors = true;
    visit.folder = [&](int fd, const struct stat& st, const std::vector<std::string>& names) {
        if (names.empty() && !closeTop) return w.ownRoot || !SharedByGrant(fd);
        return CloseFolder(fd, st, w);
    };
    visit.entry = [&](const files::TreeEntry& e) {
        if (w.found.size() >= w.limit) return files::TreeStep::Stop;
        const fs::path p = pathOf(e.path);
        if (e.st.st_uid != w.owner && !(w.ownRoot && e.st.st_uid == 0)) {
            w.found.push_back(p.string() + " (" + OwnerName(e.st.st_uid) + ")");
            return files::TreeStep::Skip;
        }
        if (S_ISLNK(e.st.st_mode)) {
            if (w.ownRoot || p.parent_path() == w.drives) return files::TreeStep::Skip;
            char target[PATH_MAX] = {};
            const ssize_t n = ::readlinkat(e.folder, e.name.c_str(), target, sizeof target - 1);
            w.found.push_back(p.string() + " (a link to " +
                              (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") +
                              ")");
            return files::TreeStep::Skip;
        }
        if (S_ISDIR(e.st.st_mode)) return files::TreeStep::Enter;
        if (w.close) CloseEntry(e.folder, e.name, e.st, p, w);
        return files::TreeStep::Skip;
    };
    (void)files::WalkTree(top, visit);
}

// The entries a walk found, one to a line, each line indented.
std::string FoundList(const TreeWalk& w) {
    std::string list;
    for (const auto& f : w.found) list += "\n  " + f;
    if (w.found.size() >= w.limit) list += "\n  (and more)";
    return list;
}

// Whether the root's walked mark is there as only root can have made it.
bool WalkedMark(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the standard folder `name` ("drive_c/Windows") of a root's open folder one name at a
// time, following no link, making what is missing when `make` (0755, as the umask leaves it).
int StandardFolder(int top, std::string_view name, bool make, files::UniqueFd* out,
                   struct stat* st) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find('/', at), name.size());
        names.emplace_back(name.substr(at, end - at));
        at = end + 1;
    }
    files::Walk how;
    how.folder = true;
    how.makeFolders = make;
    how.folderMode = 0755;
    how.rightsFromList = false;
    return files::WalkBelow(top, names, how, out, st);
}

// The drive links of a root's dosdevices folder, where they are missing.
void LinkDrives(int top) {
    files::UniqueFd dosdevices;
    if (StandardFolder(top, "dosdevices", false, &dosdevices, nullptr) != 0) return;
    struct stat st {};
    if (::fstatat(dosdevices.get(), "c:", &st, AT_SYMLINK_NOFOLLOW) != 0)
        (void)::symlinkat("../drive_c", dosdevices.get(), "c:");
    if (::fstatat(dosdevices.get(), "z:", &st, AT_SYMLINK_NOFOLLOW) != 0)
        (void)::symlinkat("/", dosdevices.get(), "z:");
}

// Judges a folder on the way from "/" to a root that root owns: root's, and on the way no folder
// where others may rename what is root's (a sticky one keeps them from it); the root itself is
// closed by its administrator's walk.
std::string OnTheWayToAdministratorsRoot(const fs::path& reached, const struct stat& st,
                                         bool last) {
    if (st.st_uid != 0) return reached.string() + " belongs to " + OwnerName(st.st_uid) + ".";
    if (!last && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return reached.string() + " can be changed by other accounts.";
    return {};
}

// The layout of a root that root owns, for every user of the host. Reached from "/" without a
// link, every folder above it root's and closed to others (or sticky). Unless an earlier run
// left the walked mark and the standard folders are still closed, the whole tree is walked
// first: every folder closed to others as it is reached, and anything of another account or a
// link (but the drive entries) named and refused, before anything is made or written there.
std::string LayOutAdministratorsRoot(const fs::path& root) {
    std::string why;
    UniqueFd top(OpenFromTop(root, OnTheWayToAdministratorsRoot, 0755, &why));
    if (top.get() < 0) return "The machine root " + root.string() + " cannot be used: " + why;
    struct stat st {};
    bool walked =
        ::fstatat(top.get(), kWalkedRootMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && WalkedMark(st);
    for (const char* name : kStandardFolders) {
        if (!walked) break;
        files::UniqueFd folder;
        walked = StandardFolder(top.get(), name, false, &folder, &st) == 0 && st.st_uid == 0 &&
                 (st.st_mode & kOthersMayChange) == 0;
    }
    if (!walked) {
        (void)::unlinkat(top.get(), kWalkedRootMark, 0);
        TreeWalk w;
        w.owner = 0;
        w.close = true;
        w.drives = root / "dosdevices";
        Walk(top.get(), root, w);
        if (!w.found.empty())
            return "The machine root " + root.string() +
                   " holds what other accounts put there, or links, which a run as root neither "
                   "uses nor follows:" +
                   FoundList(w) +
                   "\nRemove these (or move them out of the machine root), then start again. Its "
                   "folders are closed to other accounts meanwhile; nothing else was changed.";
    }
    if (walked) return {};  // laid out and vouched for already
    // Only root can change anything in it now: names are made as they are written.
    for (const char* name : kStandardFolders) {
        files::UniqueFd folder;
        if (const int err = StandardFolder(top.get(), name, true, &folder, &st))
            return err == ENOTDIR || err == ELOOP
                       ? "The machine root " + root.string() + " holds " + (root / name).string() +
                             ", which is no folder. Remove it, then start again."
                       : "The machine root " + root.string() + " cannot be laid out: " + name +
                             ": " + std::strerror(err) + ".";
    }
    LinkDrives(top.get());
    const std::string text =
        "walked and closed by root at " + std::to_string(::time(nullptr)) + "\n";
    if (const int err = files::WriteWholeFile(top.get(), kWalkedRootMark, 0644, [&](int mark) {
            return files::WriteAll(mark, text);
        }))
        return "The machine root " + root.string() +
               " cannot be marked as walked: " + std::strerror(err) + ".";
    return {};
}

// The layout of a root that the effective user owns: the standard folders, made when missing
// and closed to others when an older layout left them open. Gives what keeps the root from use.
std::string LayOutOwnRoot(const fs::path& root) {
    const uid_t me = ::geteuid();
    if (me == 0) return LayOutAdministratorsRoot(root);
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(root.parent_path(), ec);
        // A root of a user's own is theirs alone.
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
            return "The machine root " + root.string() +
                   " cannot be made: " + std::strerror(errno) + ".";
    }
    // The root itself as its owner named it (a link of theirs to it is theirs to make);
    // everything below it by descriptor.
    UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0)
        return "The machine root " + root.string() + " cannot be read: " + std::strerror(errno) +
               ".";
    for (const char* name : kStandardFolders) {
        const fs::path dir = root / name;
        files::UniqueFd folder;
        if (const int err = StandardFolder(top.get(), name, true, &folder, &st)) {
            if (err != ELOOP && err != ENOTDIR) continue;  // best effort
            return "The machine root " + root.string() + " holds " + dir.string() +
                   ", which is no folder. Remove it, then start again.";
        }
        if (st.st_uid != me && st.st_uid != 0)
            return "The machine root " + root.string() + " holds " + dir.string() +
                   ", which belongs to " + OwnerName(st.st_uid) +
                   ". Have an administrator remove it, then start again.";
        // An older layout let every user add names here, as in /tmp.
        if ((st.st_mode & kOthersMayChange) != 0 && st.st_uid == me)
            (void)::fchmod(folder.get(), st.st_mode & 0755 & ~kOthersMayChange);
    }
    LinkDrives(top.get());
    // A user's own root is private as a whole. One that others could enter and add to before
    // is closed, everything below it first and the root itself last, so that a start that ends
    // half-way leaves it open and the next one walks it again; what others left refuses it.
    if (::fstat(top.get(), &st) != 0 || (st.st_mode & 077) == 0) return {};
    const mode_t wasOpen = st.st_mode & 07777;
    TreeWalk w;
    w.owner = me;
    w.close = true;
    w.ownRoot = true;
    Walk(top.get(), root, w, false);
    if (w.found.empty()) {
        DropAccessLists(top.get(), true);
        if (::fchmod(top.get(), 0700) != 0)
            return "The machine root " + root.string() +
                   " cannot be made private: " + std::strerror(errno) + ".";
        // Below, every folder was closed before it was read; only the root's own names could
        // have been added since.
        for (const std::string& name : files::FolderEntries(top.get())) {
            struct stat est {};
            if (::fstatat(top.get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) == 0 &&
                est.st_uid != me && est.st_uid != 0)
                w.found.push_back((root / name).string() + " (" + OwnerName(est.st_uid) + ")");
        }
        if (!w.found.empty()) (void)::fchmod(top.get(), wasOpen);
    }
    if (!w.found.empty())
        return "The machine root " + root.string() +
               " holds what other accounts put there while it was open to them:" + FoundList(w) +
               "\nHave an administrator remove these, then start again; until then nothing of "
               "the machine root is used.";
    return {};
}

// A system-wide root as a user sees it: root's, and nothing of it that others may change. The
// standard folders are checked at every start; what lies below them is vouched for by the walked
// mark of an administrator's run, since nobody but root can add to a closed folder of root's.
std::string CheckSystemWideRoot(const fs::path& root) {
    const std::string fix =
        " An administrator makes it safe for every user with: sudo KESTROVAN_ROOT=" +
        root.string() + " scripts/install --system-wide";
    // Reached as its administrator reached it: from "/", without a link, through root's folders.
    std::string why;
    UniqueFd top(OpenFromTop(root, OnTheWayToAdministratorsRoot, 0, &why));
    if (!top) return "The machine root " + root.string() + " cannot be used: " + why + fix;
    struct stat st {};
    if (::fstat(top.get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "The machine root " + root.string() + " can be changed by every user." + fix;
    for (const char* name : kStandardFolders) {
        const fs::path dir = root / name;
        files::UniqueFd folder;
        if (const int err = StandardFolder(top.get(), name, false, &folder, &st)) {
            if (err == ENOENT)
                return "The machine root " + root.string() + " is not laid out (" + dir.string() +
                       " is missing)." + fix;
            if (err == ELOOP || err == ENOTDIR)
                return "The machine root " + root.string() + " can be changed by other users (" +
                       dir.string() + ")." + fix;
            continue;
        }
        if (st.st_uid != 0 || (st.st_mode & kOthersMayChange) != 0)
            return "The machine root " + root.string() + " can be changed by other users (" +
                   dir.string() + ")." + fix;
    }
    if (::fstatat(top.get(), kWalkedRootMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && WalkedMark(st))
        return {};
    // Not walked since an older layout left it open: what the user can see of what others left
    // is named, for the administrator.
    TreeWalk w;
    w.owner = 0;
    w.drives = root / "dosdevices";
    w.limit = 20;
    Walk(top.get(), root, w);
    if (!w.found.empty())
        return "The machine root " + root.string() +
               " holds what other accounts put there while it was open to them:" + FoundList(w) +
               "\nAn administrator removes these and runs scripts/install as root with "
               "KESTROVAN_ROOT=" +
               root.string() + "; until then nothing of the machine root is used.";
    return "The machine root " + root.string() +
           " has not been searched by an administrator for what other accounts left in it." + fix;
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
        struct stat mark {};
        if (!exists || st.st_uid != 0 ||
            ::access((s.root / "registry" / "machine").c_str(), F_OK) != 0 ||
            ::access((s.root / "drive_c").c_str(), F_OK) != 0)
            s.problem = "The machine root " + s.root.string() +
                        " is not laid out by an "
                        "administrator.";
        else if (::lstat((s.root / kWalkedRootMark).c_str(), &mark) != 0 || !WalkedMark(mark))
            s.problem = "The machine root " + s.root.string() +
                        " has not been searched by an administrator for what other accounts left "
                        "in it (scripts/install --system-wide does so).";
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

// Makes the folder `name` of the open folder `parent` when it is missing and checks it: it must
// be the effective user's alone (no link, a folder, theirs); rights that others hold on it are
// taken away. `shown` is its path in the words for the user. Its descriptor goes to `out`
// (optional). Empty when it can be used, else why not.
std::string PrivateFolderAt(int parent, const std::string& name, const fs::path& shown,
                            UniqueFd* out) {
    files::Walk how;
    how.folder = true;
    how.makeFolders = true;
    how.rightsFromList = false;
    files::UniqueFd held;
    struct stat st {};
    if (const int error = files::WalkBelow(parent, {name}, how, &held, &st)) {
        if (error == EACCES || error == EROFS || error == ENOSPC || error == EDQUOT)
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return shown.string() + " cannot be made: " + std::strerror(error) + ".";
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return shown.string() + " cannot be read: " + std::strerror(error) + ".";
        if (S_ISLNK(st.st_mode))
            return shown.string() + " is a link; it should be a folder of your own. Remove it.";
        if (!S_ISDIR(st.st_mode)) return shown.string() + " is no folder. Remove it.";
        if (st.st_uid == ::geteuid())
            return shown.string() + " cannot be read: " + std::strerror(error) + ".";
    }
    if (st.st_uid != ::geteuid())
        return shown.string() + " belongs to " + OwnerName(st.st_uid) + ", not to you. Have " +
               "an administrator remove it; nothing in it is used.";
    if ((st.st_mode & 07077) != 0 && ::fchmod(held.get(), 0700) != 0)
        return shown.string() + " cannot be made private: " + std::strerror(errno) + ".";
    if (out) *out = std::move(held);
    return {};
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
    // The data home is reached as a machine root is: no link on the way, and every folder of it
    // the user's or root's, that nobody else can change (a sticky one keeps others from
    // renaming what is not theirs); else another account could swap a folder on the way for a
    // link to a tree of its own after the check.
    const uid_t me = s.uid;
    std::string why;
    UniqueFd homeFd(OpenFromTop(
        home,
        [me](const fs::path& reached, const struct stat& st, bool last) -> std::string {
            if (st.st_uid != me && (last || st.st_uid != 0))
                return reached.string() + " belongs to " + OwnerName(st.st_uid) + ".";
            if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0))
                return reached.string() + " can be changed by other accounts.";
            return {};
        },
        0700, &why));
    if (homeFd.get() < 0) {
        s.userProblem = "Your data folder " + home.string() +
                        " is not yours alone, so your part of the machine root " + s.root.string() +
                        " cannot be kept there: " + why +
                        " It must be reached without a link, through folders of yours or root's "
                        "that nobody else can change.";
        return;
    }
    s.userPart = UserPartFolder(home, s.root);
    UniqueFd users;
    s.userProblem =
        PrivateFolderAt(homeFd.get(), "kestrovan-user", s.userPart.parent_path(), &users);
    if (s.userProblem.empty())
        s.userProblem =
            PrivateFolderAt(users.get(), s.userPart.filename().string(), s.userPart, &s.userPartFd);
    s.profile = s.userPart / "profile";
    s.runtime = s.userPart / "run";
    for (const char* name : {"profile", "run", "registry"})
        if (s.userProblem.empty())
            s.userProblem = PrivateFolderAt(s.userPartFd.get(), name, s.userPart / name, nullptr);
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

namespace {

// The run-time folder as it was found, held open from its check on.
struct RuntimeFolder {
    std::string key;  // what it was found for: user, XDG_RUNTIME_DIR, machine root
    fs::path path;
    UniqueFd fd;
};

// Opens the folder without following a link at its end and keeps it when it is a folder of the
// effective user's alone.
bool TakeRuntimeFolder(UniqueFd fd, const fs::path& path, RuntimeFolder* out) {
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return false;
    out->path = path;
    out->fd = std::move(fd);
    return true;
}

RuntimeFolder g_runtime;

// The run-time folder, found once per user, session folder and machine root; nothing when the
// user has none (the machine root is refused then).
const RuntimeFolder* FindRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const bool session = runtime && runtime[0] == '/';
    const char* root = std::getenv("KESTROVAN_ROOT");
    const std::string key =
        std::to_string(::geteuid()) + '\n' + (session ? runtime : "") + '\n' + (root ? root : "");
    if (g_runtime.key == key) return g_runtime.fd ? &g_runtime : nullptr;
    g_runtime = RuntimeFolder{};
    g_runtime.key = key;
    // The session's own folder, when it really is this user's alone.
    if (session && TakeRuntimeFolder(UniqueFd(::open(runtime, kFolderFlags)), runtime, &g_runtime))
        return &g_runtime;
    const RootState& s = UserState();
    if (!s.userProblem.empty()) return nullptr;
    UniqueFd fd(s.userPartFd ? files::OpenName(s.userPartFd.get(), "run", O_RDONLY | O_DIRECTORY)
                             : ::open(s.runtime.c_str(), kFolderFlags));
    return TakeRuntimeFolder(std::move(fd), s.runtime, &g_runtime) ? &g_runtime : nullptr;
}

}  // namespace

std::optional<fs::path> UserRuntimeFolder() {
    std::lock_guard lock(g_mutex);
    const RuntimeFolder* folder = FindRuntimeFolder();
    if (!folder) return std::nullopt;
    return folder->path;
}

int UserRuntimeFolderDescriptor() {
    std::lock_guard lock(g_mutex);
    const RuntimeFolder* folder = FindRuntimeFolder();
    return folder ? folder->fd.get() : -1;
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
    UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return dir.string() + " cannot be read: " + std::strerror(errno) + ".";
    if (!create) {
        struct stat st {};
        if (::fstatat(parent.get(), dir.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return dir.string() + " cannot be read: " + std::strerror(errno) + ".";
    }
    return PrivateFolderAt(parent.get(), dir.filename().string(), dir, nullptr);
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
