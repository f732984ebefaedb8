#pragma once
// The Windows-like machine the programs run on: its root folder, drives, UNC shares, the
// translation between Windows paths and host paths, environment, known folders and the user.
//
// Layout below the machine root (KESTROVAN_ROOT, default ~/.local/share/kestrovan):
//   drive_c/                C:
//   dosdevices/<x>:         other drives, each a folder or a link to one (z: -> / by default)
//   dosdevices/unc/<server>/<share>/   UNC shares \\server\share
//   registry/               the registry hives (see platform/registry)
//   run/                    the owner's run-time files (a root of the user's own)
// A user's part of a system-wide root lies below their data home instead (UserPartFolder).
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Windows path -> host path. Every component is found without regard to case; components that
// do not exist yet are kept as written. A doubled backslash counts as one, "/" as "\", "." is
// dropped and ".." never climbs above the drive (or share) root. A relative path is taken from
// the current folder. Returns nothing for a path on a drive or share that does not exist.
std::optional<fs::path> ToHostPath(std::string_view windowsPath);

// Host path -> Windows path (C:\..., another drive, \\server\share\..., or Z:\ for the rest
// of the host). A folder keeps no trailing backslash unless it is a drive root.
std::string ToWindowsPath(const fs::path& hostPath);

// The normalised Windows form of a path: backslashes, doubled ones folded, "." and ".."
// resolved within the drive root, drive letter in capitals. Does not touch the disk.
std::string NormalizeWindowsPath(std::string_view windowsPath);
// The same for the absolute path: a relative one is taken from the current folder (a
// drive-relative one from the current folder when it is on that drive, else the drive root),
// as ToHostPath takes it.
std::string AbsoluteWindowsPath(std::string_view windowsPath);

// The current folder in Windows form, and setting it (the process's own working folder).
std::string GetCurrentDirectory();
bool SetCurrentDirectory(std::string_view windowsPath);

// Drive roots that exist, "C:\" first, in letter order.
std::vector<std::string> LogicalDriveStrings();

// The UNC name (\\server\share) of a mapped network drive: a drive that dosdevices links to a
// share below dosdevices/unc. Nothing for a local drive, or one whose share is not there.
std::optional<std::string> MappedDriveRemoteName(char driveLetter);

// A Windows environment variable: the process environment first, then the machine's default
// (SystemDrive, SystemRoot, ProgramFiles, CommonProgramFiles, ProgramData, ALLUSERSPROFILE,
// PUBLIC, USERPROFILE, APPDATA, LOCALAPPDATA, TMP, TEMP, USERNAME, COMPUTERNAME). A host path in
// the process environment (one starting with "/") is handed out in its Windows form. Names
// compare without regard to case. Nothing when the variable is unknown.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);
// Whether `name` (compared without regard to case) is one of the Windows variables above that
// the machine gives a value of its own.
bool HasMachineDefault(std::string_view name);

enum class KnownFolder {
    CommonAppData,
    Documents,
    LocalAppData,
    AppData,
    ProgramFiles,
    CommonProgramFiles,
    Public,
    Profile,
    Windows,
    System,
    Temp
};
// A known folder in Windows form without trailing backslash (C:\ProgramData, ...).
std::string GetKnownFolder(KnownFolder which);

// The account name of the effective user: whose HKEY_CURRENT_USER and profile are used.
// (The environment variable USERNAME, which a process may set as it likes, is read through
// GetEnvironmentVariable, whose default is this name.)
std::string UserName();

// Whether a file's or folder's change time (st_ctim) lies far enough back that any later change
// gets another one. The file system stamps times in ticks of the kernel's coarse clock, so a
// second change within the tick of the first would keep its stamp; what was read of something
// changed this recently must not be kept under its stamp.
bool ChangeTimeSettled(const timespec& changed);

// A short, stable name for a text (16 hex digits of its 64-bit FNV-1a hash): names of folders
// that stand for a longer text, not a check against tampering.
std::string ShortHash(std::string_view text);

// "Running with administrator rights": the effective user id is 0.
bool IsAdministrator();

// Case-insensitive comparison of names as Windows compares file and registry names (ASCII,
// the Latin letters with accents and umlauts, Greek and Cyrillic: platform/machine/letter_case.h).
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);

// "The program ends at once": one function every program calls for it. Tests install a handler
// that throws instead, so they can watch a program end without losing the test process.
[[noreturn]] void EndProgram(int exitCode);
using EndProgramHandler = std::function<void(int)>;
void SetEndProgramHandler(EndProgramHandler handler);  // empty handler: std::exit

}  // namespace plat
