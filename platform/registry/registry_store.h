#pragma once
// The store below the Win32-shaped registry functions: keys as folders, values as files.
// Everything here works on host paths and returns Win32 status codes; the handle table and
// the hives live in registry.cpp. The on-disk format is described beside its writers, as
// registry_store.cpp lists them.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::reg::store {

namespace fs = std::filesystem;

// The hive a key lies in. A program running as root that writes into a hive whose folder
// belongs to a user hands what it creates to that user, so the user can still write there
// afterwards (a machine root in a user's home, written by a tool run as root).
struct Hive {
    fs::path base;
};

struct Value {
    std::string name;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
};

// Splits a key path at backslashes; empty components (doubled or outer backslashes) vanish.
std::vector<std::string_view> SplitKeyPath(std::string_view path);

// Host name of a key folder (the key's name in its own case), and of a value file (the value's
// name upper-cased; hives of older versions may hold a value under its name as created).
std::string KeyFolderName(std::string_view keyName);
std::string ValueFileName(std::string_view valueName);

// Follows `components` down from `dir`, each found without regard to case.
// ERROR_FILE_NOT_FOUND for a missing key, ERROR_ACCESS_DENIED when a folder may not be entered.
LONG ResolveKey(const fs::path& dir, const std::vector<std::string_view>& components,
                fs::path* result);
// As ResolveKey, creating the keys that are missing (folders made so default ACLs apply).
LONG CreateKey(const Hive& hive, const fs::path& dir,
               const std::vector<std::string_view>& components, fs::path* result);

// A value of the key folder `dir`; a missing or damaged value file gives ERROR_FILE_NOT_FOUND,
// a file that cannot be read the error of the read (never ERROR_FILE_NOT_FOUND).
LONG ReadValue(const fs::path& dir, std::string_view name, Value* result);
// Replaces (or adds) a value atomically: readers see the old or the new value. Outside a
// batch the value is on disk when the call returns; in one, when the batch commits.
LONG WriteValue(const Hive& hive, const fs::path& dir, std::string_view name, DWORD type,
                std::span<const std::uint8_t> data);
LONG DeleteValue(const fs::path& dir, std::string_view name);

// Subkey names and the intact values of a key, each sorted without regard to case. A value
// file that cannot be read (for a reason other than that it is gone or damaged) fails the listing.
LONG ListSubkeys(const fs::path& dir, std::vector<std::string>* names);
LONG ListValues(const fs::path& dir, std::vector<Value>* values);

// Removes a key folder that holds no subkeys (ERROR_ACCESS_DENIED when it does, as Windows).
LONG DeleteKeyFolder(const fs::path& dir);
// Removes everything below a key folder; with `removeSelf` the folder too.
LONG DeleteKeyTree(const fs::path& dir, bool removeSelf);

// Batches of value writes, one per thread: between BeginBatch and the matching EndBatch, each
// value is written and checked at once and reads back through ReadValue at once, but it takes
// its place (where other processes see it) only at the commit, together with the others and
// after one sync for all. A key deleted with DeleteKeyTree is gone for the thread at once and
// goes for the others at the commit, after the values are in place (what the batch makes and
// writes in it again stays); value deletions and new keys take effect at once. Batches nest.
void BeginBatch();
// Puts every value the thread's batch holds in place; ERROR_SUCCESS, or the status of the first
// that could not be (since the batch began; the others are in place all the same).
LONG CommitBatch();
// Ends a batch; the outermost commits, with the status of CommitBatch.
LONG EndBatch();

// Makes a folder (and its parents) with the given mode, handing it to the hive's owner.
LONG EnsureFolder(const fs::path& dir, mode_t mode);

// Windows status code for an errno value seen by the store; for one seen while reading, an
// error that is not about the name or the rights is ERROR_CANTREAD.
LONG StatusFromErrno(int err);
LONG StatusFromReadErrno(int err);

}  // namespace plat::reg::store
