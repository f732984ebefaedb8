// The Win32-shaped face of the registry: predefined root keys, the table of open keys,
// argument checks and status codes. The store itself is in registry_store.cpp.
#include "platform/registry/registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/registry/registry_store.h"

namespace plat::reg {

namespace {

namespace fs = std::filesystem;

struct OpenKey {
    fs::path dir;
    store::Hive hive;
    // What the last enumeration from index 0 saw; later indexes walk the same snapshot.
    std::optional<std::vector<std::string>> subkeys;
    std::optional<std::vector<store::Value>> values;
};

std::mutex g_mutex;
std::unordered_map<HKEY, OpenKey> g_open;
std::unordered_map<HKEY, OpenKey> g_rootEnum;  // enumeration snapshots of the root handles
HKEY g_nextHandle = 0x1000;

bool IsRoot(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
           key == HKEY_USERS;
}

// <root>/registry with both hive folders. Both are laid out with the machine root; a user of a
// system-wide root finds them there and makes nothing.
LONG EnsureRegistryFolder(const fs::path& registry, bool needUsers) {
    struct stat st {};
    const fs::path users = registry / "users";
    const fs::path machine = registry / "machine";
    if (::stat(users.c_str(), &st) == 0 && ::stat(machine.c_str(), &st) == 0) return ERROR_SUCCESS;
    const LONG machineRc = store::EnsureFolder(machine, 0755);
    const LONG usersRc = store::EnsureFolder(users, 0755);
    return needUsers ? usersRc : machineRc;
}

// The user's own tree, made on first use, used only while it is theirs alone: a tree that
// another account made or can change in its place is never read or written.
LONG EnsureUserHive(const fs::path& dir, struct stat* st) {
    if (!CheckPrivateFolder(dir, true).empty()) return ERROR_ACCESS_DENIED;
    if (::stat(dir.c_str(), st) != 0) return store::StatusFromErrno(errno);
    return ERROR_SUCCESS;
}

// The folder and hive of a predefined root key.
LONG ComputeRoot(HKEY root, const fs::path& machineRoot, const std::string& user, fs::path* dir,
                 store::Hive* hive) {
    const fs::path registry = machineRoot / "registry";
    LONG rc = EnsureRegistryFolder(registry, root == HKEY_CURRENT_USER || root == HKEY_USERS);
    if (rc != ERROR_SUCCESS) return rc;
    struct stat st {};
    switch (root) {
        case HKEY_LOCAL_MACHINE:
        case HKEY_CLASSES_ROOT: {
            const fs::path base = registry / "machine";
            if (::stat(base.c_str(), &st) != 0) return store::StatusFromErrno(errno);
            *hive = store::Hive{base};
            if (root == HKEY_LOCAL_MACHINE) {
                *dir = base;
                return ERROR_SUCCESS;
            }
            // The classes root shows the machine's SOFTWARE\Classes.
            const std::vector<std::string_view> classes{"SOFTWARE", "Classes"};
            rc = store::ResolveKey(base, classes, dir);
            if (rc == ERROR_FILE_NOT_FOUND) rc = store::CreateKey(*hive, base, classes, dir);
            return rc;
        }
        case HKEY_USERS: {
            const fs::path base = registry / "users";
            if (::stat(base.c_str(), &st) != 0) return store::StatusFromErrno(errno);
            *hive = store::Hive{base};
            *dir = base;
            return ERROR_SUCCESS;
        }
        case HKEY_CURRENT_USER: {
            if (user.empty()) return ERROR_FILE_NOT_FOUND;
            // A system-wide root keeps each user's tree in that user's part of it.
            fs::path base = registry / "users" / store::KeyFolderName(user);
            if (GetMachineRootKind() == MachineRootKind::SystemWide) {
                const auto part = SharedRootUserPart();
                if (!part) return ERROR_ACCESS_DENIED;
                base = *part / "registry";
            }
            rc = EnsureUserHive(base, &st);
            if (rc != ERROR_SUCCESS) return rc;
            *hive = store::Hive{base};
            *dir = base;
            return ERROR_SUCCESS;
        }
        default:
            return ERROR_INVALID_HANDLE;
    }
}

// Root folders as last computed, for the machine root and user they were computed for.
struct RootCache {
    std::string machineRoot;
    std::string user;
    fs::path dir;
    store::Hive hive;
    bool valid = false;
};
RootCache g_roots[4];

RootCache& RootSlot(HKEY root) { return g_roots[root - HKEY_CLASSES_ROOT]; }

LONG ResolveRoot(HKEY root, fs::path* dir, store::Hive* hive) {
    const fs::path machineRoot = MachineRoot();
    const std::string user = root == HKEY_CURRENT_USER ? UserName() : std::string();
    {
        std::lock_guard lock(g_mutex);
        const RootCache& c = RootSlot(root);
        if (c.valid && c.machineRoot == machineRoot.native() && c.user == user) {
            *dir = c.dir;
            *hive = c.hive;
            return ERROR_SUCCESS;
        }
    }
    const LONG rc = ComputeRoot(root, machineRoot, user, dir, hive);
    if (rc == ERROR_SUCCESS) {
        std::lock_guard lock(g_mutex);
        RootSlot(root) = RootCache{machineRoot.native(), user, *dir, *hive, true};
    }
    return rc;
}

// Called when a root's folder turned out to be gone: the next use lays it out again.
bool ForgetRoot(HKEY key, LONG rc) {
    if (!IsRoot(key) || (rc != ERROR_FILE_NOT_FOUND && rc != ERROR_KEY_DELETED)) return false;
    std::lock_guard lock(g_mutex);
    const bool wasValid = RootSlot(key).valid;
    RootSlot(key).valid = false;
    return wasValid;
}

// The folder behind any handle.
LONG Lookup(HKEY key, fs::path* dir, store::Hive* hive) {
    if (IsRoot(key)) return ResolveRoot(key, dir, hive);
    std::lock_guard lock(g_mutex);
    const auto it = g_open.find(key);
    if (it == g_open.end()) return ERROR_INVALID_HANDLE;
    *dir = it->second.dir;
    *hive = it->second.hive;
    return ERROR_SUCCESS;
}

HKEY AddHandle(fs::path dir, store::Hive hive) {
    std::lock_guard lock(g_mutex);
    const HKEY h = g_nextHandle;
    g_nextHandle += 4;
    if (g_nextHandle >= HKEY_CLASSES_ROOT) g_nextHandle = 0x1000;
    g_open[h] = OpenKey{std::move(dir), std::move(hive)};
    return h;
}

// Windows counts the length of names in UTF-16 code units.
std::size_t Utf16Length(std::string_view name) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < name.size(); ++units) {
        const char32_t c = text::DecodeUtf8(name, i);
        if (c == text::kInvalid)
            ++i;  // a stray byte counts as one
        else if (c >= 0x10000)
            ++units;
    }
    return units;
}

// The longest key name (one component of a path) and value name Windows takes.
constexpr std::size_t kMaxKeyName = 255;
constexpr std::size_t kMaxValueName = 16383;

LONG OpenOrCreate(HKEY key, std::string_view subKey, HKEY* result, bool create, bool retry = true) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = 0;
    for (auto part : store::SplitKeyPath(subKey))
        if (Utf16Length(part) > kMaxKeyName) return ERROR_INVALID_PARAMETER;
    fs::path dir;
    store::Hive hive;
    LONG rc = Lookup(key, &dir, &hive);
    if (rc != ERROR_SUCCESS) return rc;
    const auto parts = store::SplitKeyPath(subKey);
    if (parts.empty() && IsRoot(key)) {
        *result = key;
        return ERROR_SUCCESS;
    }
    fs::path target;
    rc = create ? store::CreateKey(hive, dir, parts, &target)
                : store::ResolveKey(dir, parts, &target);
    if (create && retry && ForgetRoot(key, rc))
        return OpenOrCreate(key, subKey, result, true, false);
    if (rc != ERROR_SUCCESS) return rc;
    *result = AddHandle(std::move(target), std::move(hive));
    return ERROR_SUCCESS;
}

// Item `index` of a handle's enumeration snapshot (`snapshot`: its subkeys or its values),
// handed to `use`. Index 0 takes a fresh listing, later indexes walk the same one, so that a
// key changed during the walk neither skips nor repeats an item.
template <typename T, typename Use>
LONG EnumItem(HKEY key, DWORD index, std::optional<std::vector<T>> OpenKey::*snapshot,
              LONG (*list)(const fs::path&, std::vector<T>*), Use&& use) {
    fs::path dir;
    store::Hive hive;
    LONG rc = Lookup(key, &dir, &hive);
    if (rc != ERROR_SUCCESS) return rc;
    // The folder is read before the table is locked.
    std::vector<T> fresh;
    if (index == 0 && (rc = list(dir, &fresh)) != ERROR_SUCCESS) return rc;
    std::lock_guard lock(g_mutex);
    OpenKey* state = nullptr;
    if (IsRoot(key)) {
        state = &g_rootEnum[key];
    } else {
        const auto it = g_open.find(key);
        if (it == g_open.end()) return ERROR_INVALID_HANDLE;
        state = &it->second;
    }
    auto& items = state->*snapshot;
    if (index == 0) {
        items = std::move(fresh);
    } else if (!items) {
        if ((rc = list(dir, &fresh)) != ERROR_SUCCESS) return rc;
        items = std::move(fresh);
    }
    if (index >= items->size()) return ERROR_NO_MORE_ITEMS;
    use((*items)[index]);
    return ERROR_SUCCESS;
}

// One value of an open key, as stored.
LONG ReadValueOf(HKEY key, std::string_view valueName, store::Value* v) {
    fs::path dir;
    store::Hive hive;
    const LONG rc = Lookup(key, &dir, &hive);
    return rc != ERROR_SUCCESS ? rc : store::ReadValue(dir, valueName, v);
}

}  // namespace

LONG RegOpenKey(HKEY key, std::string_view subKey, HKEY* result) {
    return OpenOrCreate(key, subKey, result, false);
}

LONG RegCreateKey(HKEY key, std::string_view subKey, HKEY* result) {
    return OpenOrCreate(key, subKey, result, true);
}

LONG RegCloseKey(HKEY key) {
    if (IsRoot(key)) return ERROR_SUCCESS;
    std::lock_guard lock(g_mutex);
    return g_open.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, std::string_view valueName, DWORD* type, std::uint8_t* data,
                     DWORD* size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    store::Value v;
    const LONG rc = ReadValueOf(key, valueName, &v);
    if (rc != ERROR_SUCCESS) return rc;
    if (type) *type = v.type;
    const auto needed = static_cast<DWORD>(v.data.size());
    if (data) {
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        if (needed) std::memcpy(data, v.data.data(), needed);
    }
    if (size) *size = needed;
    return ERROR_SUCCESS;
}

LONG RegSetValueEx(HKEY key, std::string_view valueName, DWORD type, const std::uint8_t* data,
                   DWORD size) {
    if ((!data && size) || Utf16Length(valueName) > kMaxValueName) return ERROR_INVALID_PARAMETER;
    fs::path dir;
    store::Hive hive;
    LONG rc = Lookup(key, &dir, &hive);
    if (rc != ERROR_SUCCESS) return rc;
    const std::span<const std::uint8_t> bytes(data, data ? size : 0);
    rc = store::WriteValue(hive, dir, valueName, type, bytes);
    if (ForgetRoot(key, rc) && Lookup(key, &dir, &hive) == ERROR_SUCCESS)
        rc = store::WriteValue(hive, dir, valueName, type, bytes);
    return rc;
}

LONG RegQueryValueWithName(HKEY key, std::string_view valueName, std::string* storedName,
                           DWORD* type, std::vector<std::uint8_t>* data) {
    store::Value v;
    const LONG rc = ReadValueOf(key, valueName, &v);
    if (rc != ERROR_SUCCESS) return rc;
    if (storedName) *storedName = std::move(v.name);
    if (type) *type = v.type;
    if (data) *data = std::move(v.data);
    return ERROR_SUCCESS;
}

LONG RegDeleteValue(HKEY key, std::string_view valueName) {
    fs::path dir;
    store::Hive hive;
    const LONG rc = Lookup(key, &dir, &hive);
    if (rc != ERROR_SUCCESS) return rc;
    return store::DeleteValue(dir, valueName);
}

namespace {

// The folder of subKey below an open key, for the deletions.
LONG ResolveSubkey(HKEY key, std::string_view subKey, std::vector<std::string_view>* parts,
                   fs::path* target) {
    fs::path dir;
    store::Hive hive;
    const LONG rc = Lookup(key, &dir, &hive);
    if (rc != ERROR_SUCCESS) return rc;
    *parts = store::SplitKeyPath(subKey);
    return store::ResolveKey(dir, *parts, target);
}

}  // namespace

LONG RegDeleteKey(HKEY key, std::string_view subKey) {
    std::vector<std::string_view> parts;
    fs::path target;
    const LONG rc = ResolveSubkey(key, subKey, &parts, &target);
    if (rc != ERROR_SUCCESS) return rc;
    if (parts.empty() && IsRoot(key)) return ERROR_ACCESS_DENIED;
    return store::DeleteKeyFolder(target);
}

LONG RegDeleteTree(HKEY key, std::string_view subKey) {
    std::vector<std::string_view> parts;
    fs::path target;
    const LONG rc = ResolveSubkey(key, subKey, &parts, &target);
    if (rc != ERROR_SUCCESS) return rc;
    // Without a subkey the key itself stays and only its contents go, as on Windows.
    return store::DeleteKeyTree(target, !parts.empty());
}

LONG RegEnumKey(HKEY key, DWORD index, std::string* name) {
    if (!name) return ERROR_INVALID_PARAMETER;
    return EnumItem(key, index, &OpenKey::subkeys, store::ListSubkeys,
                    [&](const std::string& n) { *name = n; });
}

LONG RegEnumValue(HKEY key, DWORD index, std::string* name, DWORD* type,
                  std::vector<std::uint8_t>* data) {
    return EnumItem(key, index, &OpenKey::values, store::ListValues, [&](const store::Value& v) {
        if (name) *name = v.name;
        if (type) *type = v.type;
        if (data) *data = v.data;
    });
}

RegistryBatch::RegistryBatch() { store::BeginBatch(); }

RegistryBatch::~RegistryBatch() { (void)store::EndBatch(); }

LONG RegistryBatch::Commit() { return store::CommitBatch(); }

std::optional<std::filesystem::path> KeyStorePath(HKEY key) {
    fs::path dir;
    store::Hive hive;
    if (Lookup(key, &dir, &hive) != ERROR_SUCCESS) return std::nullopt;
    return dir;
}

HKEY RootFromName(std::string_view name) {
    struct Root {
        const char* shortName;
        const char* longName;
        HKEY key;
    };
    static constexpr Root roots[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {"HKU", "HKEY_USERS", HKEY_USERS},
    };
    for (const auto& r : roots)
        if (EqualsNoCase(name, r.shortName) || EqualsNoCase(name, r.longName)) return r.key;
    return 0;
}

}  // namespace plat::reg
