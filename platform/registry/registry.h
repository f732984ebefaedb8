#pragma once
// The registry: two hives stored as folder trees below the machine root.
//
// HKEY_LOCAL_MACHINE is <root>/registry/machine. HKEY_CURRENT_USER is the user's own tree,
// created on first use and used only while it is theirs alone: <root>/registry/users/<user name>
// on a root of their own, the "registry" folder of their part of a system-wide root (see
// plat::SharedRootUserPart) otherwise.
// A key is a folder, a value one file; the on-disk format is documented beside its writers, as
// registry_store.cpp lists them. Names compare without regard to case and keep the case they were
// created with. One view for every program (the one 32-bit programs see on 64-bit Windows).
//
// The functions keep the shape of their Win32 namesakes: they return a Win32 status code and
// never throw.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::reg {

using HKEY = std::uintptr_t;
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Opens a key (subKey may be empty: the same key again). *result is 0 on failure. A key name
// (one component of subKey) longer than 255 characters gives ERROR_INVALID_PARAMETER, as does
// a value name longer than 16,383 characters to RegSetValueEx.
LONG RegOpenKey(HKEY key, std::string_view subKey, HKEY* result);
// Opens a key, creating it and every missing key along the path.
LONG RegCreateKey(HKEY key, std::string_view subKey, HKEY* result);
LONG RegCloseKey(HKEY key);

// RegQueryValueEx: type and data of a value. With data == nullptr only *type and *size are
// filled. With a buffer smaller than the value, ERROR_MORE_DATA and the size needed.
// The empty name is the key's default value.
LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, std::uint8_t* data,
                     DWORD* size);
// Writes a value atomically: a reader sees the old or the new value, never a part.
LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const std::uint8_t* data,
                   DWORD size);
// RegQueryValueEx's value together with its name as stored (in the case it was created with).
LONG RegQueryValueWithName(HKEY key, std::string_view valueName, std::string* storedName,
                           DWORD* type, std::vector<std::uint8_t>* data);
LONG RegDeleteValue(HKEY key, std::string_view valueName);
// Deletes a key that has no subkeys.
LONG RegDeleteKey(HKEY key, std::string_view subKey);
// Deletes a key with everything below it.
LONG RegDeleteTree(HKEY key, std::string_view subKey);

// Enumeration by index; ERROR_NO_MORE_ITEMS past the end. Names in the case they were made.
LONG RegEnumKey(HKEY key, DWORD index, std::string* name);
LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type,
                  std::vector<std::uint8_t>* data);

// Groups the value writes of the calling thread while it lives, for programs that write many
// values at once. Each RegSetValueEx is checked and written at once, and RegQueryValueEx of the
// same thread reads it back at once; other processes see the values at the commit (Commit, or
// the end of the outermost batch), all together and after one sync to disk for all of them
// instead of one each. A program killed before the commit leaves every value as it was (a
// batch also commits on its own after 32,768 values or 64 MB, to stay bounded). RegDeleteTree
// of a key takes effect for the thread at once and for the others at the commit, after the
// values: a program killed while it deletes a key and writes it again leaves each value old or
// new, and a key it only deletes whole or gone. Value deletions and new keys take effect at
// once; an enumeration commits first.
class RegistryBatch {
  public:
    RegistryBatch();
    ~RegistryBatch();
    RegistryBatch(const RegistryBatch&) = delete;
    RegistryBatch& operator=(const RegistryBatch&) = delete;
    // Commits the values written so far: ERROR_SUCCESS, or the status of the first one since
    // the batch began that could not be put in place (the others are in place).
    LONG Commit();
};

// The folder that holds an open key; its POSIX ACL is the key's access list.
std::optional<std::filesystem::path> KeyStorePath(HKEY key);

// Maps a root name ("HKLM", "HKEY_LOCAL_MACHINE", "HKCU", ...) to its handle; 0 when unknown.
HKEY RootFromName(std::string_view name);

}  // namespace plat::reg
