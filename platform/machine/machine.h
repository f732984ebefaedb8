#pragma once
// The Windows-like machine the programs run on: drives, UNC shares, the translation between
// Windows paths and host paths, environment, known folders and the user. Its root folder and the
// users' parts of it are platform/machine/roots.h; names compared as the machine compares them
// are platform/machine/names.h.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

namespace fs = std::filesystem;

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

// "The program ends at once": one function every program calls for it. Tests install a handler
// that throws instead, so they can watch a program end without losing the test process.
[[noreturn]] void EndProgram(int exitCode);
using EndProgramHandler = std::function<void(int)>;
void SetEndProgramHandler(EndProgramHandler handler);  // empty handler: std::exit

}  // namespace plat
