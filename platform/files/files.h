#pragma once
// File functions on Windows paths, with the file virtualization that Windows applies to a
// program that declares no execution level and runs without administrator rights.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::files {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// A symbolic link (a directory one also carries FILE_ATTRIBUTE_DIRECTORY), as Windows marks it.
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD FILE_ATTRIBUTE_VIRTUAL = 0x10000;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;

// Whether this process is one that Windows would virtualize: it declares no execution level
// (the default; programs that require administrator rights switch it off) and runs without
// administrator rights.
void SetDeclaresExecutionLevel(bool declares);
bool IsVirtualizedProcess();

// The VirtualStore copy that stands for a protected path, whether or not it exists; nothing
// when the path is not one Windows virtualizes. Protected: below the program-files folders or
// the Windows folder, and the rest of the system drive except the common data folder, the
// public folder and the users' profiles. The copy is %LOCALAPPDATA%\VirtualStore followed by
// the path without its drive.
std::optional<std::string> VirtualStorePath(std::string_view windowsPath);

// Attributes; INVALID_FILE_ATTRIBUTES when the file does not exist. A file seen through its
// VirtualStore copy carries FILE_ATTRIBUTE_VIRTUAL.
DWORD GetFileAttributes(std::string_view path);
LONG SetFileAttributes(std::string_view path, DWORD attributes);
bool FileExists(std::string_view path);    // a file, not a folder
bool FolderExists(std::string_view path);  // a folder

using FileTime = std::chrono::system_clock::time_point;
std::optional<FileTime> GetLastWriteTime(std::string_view path);
LONG SetLastWriteTime(std::string_view path, FileTime t);
std::optional<std::uint64_t> GetFileSize(std::string_view path);

struct FindData {
    std::string name;  // name as stored, no folder
    DWORD attributes = 0;
    std::uint64_t size = 0;
    FileTime lastWrite{};
};
// Entries of a folder matching a pattern with * and ? (compared without regard to case), as
// FindFirstFile would list them: "dir\*.mdb". "." and ".." are not listed.
std::vector<FindData> FindFiles(std::string_view pattern);

// CopyFile: copies replacing the target unless failIfExists; the copy is written whole before it
// takes the target's place, so the target is always the old file or the new one, and keeps the
// source's last-write time and mode, less what the umask keeps from others (unless the target
// folder has an inherited access list, which decides for the copy as for any new file). A copy
// killed on its way leaves nothing that outlives the next copy into that folder.
LONG CopyFile(std::string_view from, std::string_view to, bool failIfExists = false);
LONG DeleteFile(std::string_view path);
LONG MoveFile(std::string_view from, std::string_view to);  // rename, also across folders
// MoveFileEx: with MOVEFILE_REPLACE_EXISTING an existing file at `to` (one that is not
// read-only) is replaced by one rename, so that its name never stands empty; the entry keeps
// the name it had. Both must then lie on one file system (ERROR_NOT_SAME_DEVICE). Without the
// flag, MoveFile.
inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
LONG MoveFileEx(std::string_view from, std::string_view to, DWORD flags);
LONG CreateDirectory(std::string_view path);  // parent must exist
LONG RemoveDirectory(std::string_view path);  // must be empty

// The host path that an open for reading would use (the VirtualStore copy when it exists),
// and the host path that a write would go to (the copy when the protected place refuses it).
// When a write is redirected to a new copy of an existing file, ResolveForWrite makes the copy
// first (folders and contents), so the caller changes the file rather than starting it over.
// Nothing when the path lies on a drive or share that does not exist.
std::optional<std::string> ResolveForRead(std::string_view path);
std::optional<std::string> ResolveForWrite(std::string_view path);

}  // namespace plat::files
