#pragma once
// Files in a folder that other users can write (a shared data folder), reached through
// descriptors, by the machine's names: the floor's walk and writer (floor.h) with names found
// without regard to case. The caller opens the folder it trusts (OpenFolder); everything below it
// is opened relative to that descriptor with no link followed at any step, checked on the
// descriptor it opened, and read, written or copied through that descriptor. Nothing here checks a
// name and then opens it again: whoever can write the folder may swap any entry for a link at any
// moment.
//
// Each name is found as the machine finds it, without regard to case, in the folder held open:
// the exact name first, else the first entry that equals it without regard to case.
//
// The functions return an errno value, 0 on success. A symbolic link anywhere on the way gives
// ELOOP.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/floor.h"
#include "platform/machine/win32.h"

namespace plat::files {

// Opens the folder a Windows path names, as a read of it resolves the path (the machine's own
// links, such as a drive in dosdevices, are followed): the place the caller trusts.
int OpenFolder(std::string_view windowsPath, UniqueFd* folder);

// Opens the folder `relative` (Windows names separated by "\") below an open folder. "." is
// skipped; ".." is refused (EXDEV); an empty path opens the folder itself again.
int OpenFolderBeneath(int folder, std::string_view relative, UniqueFd* out);

// Opens the file `relative` below an open folder for reading, and checks what it opened: EISDIR
// for a folder, EINVAL for anything but a plain file (a pipe would hold the reader up for good),
// EMLINK for a file with a second name (it may be someone's file from elsewhere, linked in). `st`
// (optional) receives what the check saw.
int OpenFileBeneath(int folder, std::string_view relative, UniqueFd* file,
                    struct stat* st = nullptr);

// The entry of an open folder that `name` stands for (exact first, else without regard to case);
// empty when there is none.
std::string EntryName(int folder, std::string_view name);

// Removes the entry `name` of an open folder: a file, or a link itself (never what it points
// to). EISDIR for a folder, ENOENT when there is none.
int RemoveEntry(int folder, std::string_view name);

// Writes a new file `name` into an open folder. `fill` writes the contents into the new file's
// descriptor and returns an errno value; only when it succeeded and the data are on disk does
// the file take its name, replacing a file or link of that name (found without regard to case);
// a folder of that name is left alone (EISDIR). Whatever fails, nothing is left behind: the new
// file has no name until it is complete. The floor's WriteWholeFile with the machine's names.
int WriteNewFile(int folder, std::string_view name, mode_t mode,
                 const std::function<int(int file)>& fill);

// Copies everything from one descriptor's current position to its end into another, at its
// current position.
int CopyContents(int from, int to);
// Copies an open file into another as CopyFile copies: its contents from the start, its access
// bits (never a set-user-ID or set-group-ID bit), its stored attributes and its last-write time.
int CopyOpenFile(int from, int to);

// The attributes that the file functions keep beside a file's mode (hidden, system, archive),
// read from an open file; 0 when none are stored.
DWORD StoredAttributes(int file);

}  // namespace plat::files
