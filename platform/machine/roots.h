#pragma once
// The machine root: the host folder that holds the Windows-like machine, and the users' parts
// of it.
//
// Layout below the machine root (KESTROVAN_ROOT, default ~/.local/share/kestrovan):
//   drive_c/                C:
//   dosdevices/<x>:         other drives, each a folder or a link to one (z: -> / by default)
//   dosdevices/unc/<server>/<share>/   UNC shares \\server\share
//   registry/               the registry hives (see platform/registry)
//   run/                    the owner's run-time files (a root of the user's own)
// A user's part of a system-wide root lies below their data home instead (UserPartFolder).
#include <filesystem>
#include <optional>
#include <string>

namespace plat {

namespace fs = std::filesystem;

// The machine root. Reads KESTROVAN_ROOT each time it changes, so a test can point it elsewhere
// with setenv. A root is one of two kinds:
// - A user's own (the default): laid out by its owner on first use (drive_c with its standard
//   folders, dosdevices, registry) and private to them as a whole. An older layout that let
//   other accounts add names is closed on first use, once nothing of theirs is found in it.
// - System-wide: root's, laid out by an administrator, shared by every user of the host; a
//   user lays out nothing there, and their own part of it lives below their data home.
// Run by any user but root, the first call also makes the process's umask private (077): what
// the user makes is theirs alone unless a folder's inherited access list shares it.
fs::path MachineRoot();
// The folder MachineRoot() stands for, absolute, without laying anything out: what a run with
// administrator rights checks before it touches the machine.
fs::path MachineRootPath();

enum class MachineRootKind { Own, SystemWide };
// Own when the effective user owns the root (and for root on any root), SystemWide when root
// owns it and another user runs on it.
MachineRootKind GetMachineRootKind();

// What keeps this user from using the machine root, in words for the user: which folder, whose
// it is, what to do. Empty when nothing does. With `withUserPart` the user's own part of the
// root (profile, HKEY_CURRENT_USER, run-time folder) is laid out when missing and checked too.
// Nothing found wrong is ever used: a profile or hive of another owner is refused.
std::string MachineRootProblem(bool withUserPart = true);

// Host folder of the user's profile (C:\Users\<name>): inside a root of their own, below their
// data home on a system-wide root. Nothing when MachineRootProblem() has something to say.
std::optional<fs::path> UserProfileFolder();
// A private folder for the user's run-time files on this machine root: XDG_RUNTIME_DIR when it
// is set and the user's alone, else a folder of the user's part of the root.
std::optional<fs::path> UserRuntimeFolder();
// That folder, opened once (no link at its end) and checked on the open descriptor, which stays
// open for the process: what is made in it is made relative to it. -1 when there is none.
int UserRuntimeFolderDescriptor();
// On a system-wide root, the folder below the data home that holds the user's part ("profile",
// "registry" for HKEY_CURRENT_USER, "run"); nothing on a root of the user's own.
std::optional<fs::path> SharedRootUserPart();
// Where a user whose data home is `dataHome` keeps their part of the system-wide root `root`:
// <data home>/kestrovan-user/<root's name>-<hash of its path>.
fs::path UserPartFolder(const fs::path& dataHome, const fs::path& root);
// Makes (when `create` and missing) and checks a folder that must be the effective user's
// alone: no link, a folder, theirs; rights that others hold on it are taken away. Empty when it
// can be used, else why not, in words for the user.
std::string CheckPrivateFolder(const fs::path& dir, bool create);

// The file in a system-wide root by which an administrator's run says that it walked the whole
// root, closed every folder of it to other accounts and found nothing of theirs and no link
// (see MachineRootProblem). Users and runs on their behalf take no system-wide root without it.
inline constexpr const char* kWalkedRootMark = ".closed-to-others";

// For a run as root on another user's behalf: the machine root is taken as the administrator
// laid it out; nothing is laid out, made private or tightened, and a root that is not laid out
// by root counts as a problem (MachineRootProblem).
void KeepMachineAsItIs();

}  // namespace plat
