#include "Sentrabel/DataFolderRights.h"

#include <cstdint>
#include <vector>

#include "platform/machine/encoding.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace {

constexpr std::string_view kProductKey = "SOFTWARE\\Kestrovan\\Velquor";
// The wide-character buffer the values are read into: 1,024 UTF-16 characters.
constexpr std::size_t kBufferBytes = 2048;

// One value as the wide read gives it: the text up to its first NUL, whatever the type. A value
// that is missing or does not fit the buffer leaves the text as it was.
void ReadFolderValue(plat::reg::HKEY key, std::string_view name, std::string* text) {
    plat::DWORD type = 0;
    plat::DWORD size = 0;
    if (plat::reg::RegQueryValueEx(key, name, &type, nullptr, &size) != plat::ERROR_SUCCESS) return;
    std::vector<std::uint8_t> data(size + 1u);
    if (plat::reg::RegQueryValueEx(key, name, &type, data.data(), &size) != plat::ERROR_SUCCESS)
        return;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), size);
    // The registry keeps text as UTF-8; the wide read would hand it out as UTF-16.
    if (plat::text::Utf8ToUtf16le(bytes).size() > kBufferBytes) return;
    *text = std::string(bytes.substr(0, bytes.find('\0')));
}

// Equal when only the case of the letters A to Z differs.
bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool ReadDataPaths(std::string& naturalFolder, std::string& juridicalFolder) {
    plat::reg::HKEY key = 0;
    if (plat::reg::RegOpenKey(plat::reg::HKEY_LOCAL_MACHINE, kProductKey, &key) !=
        plat::ERROR_SUCCESS)
        return false;
    ReadFolderValue(key, "DB_PFAD_N", &naturalFolder);
    ReadFolderValue(key, "DB_PFAD_J", &juridicalFolder);
    plat::reg::RegCloseKey(key);
    return !naturalFolder.empty() || !juridicalFolder.empty();
}

plat::LONG GrantAuthenticatedUsersFullControl(const std::string& folder) {
    using namespace plat::security;
    SecurityDescriptor current;
    if (plat::LONG rc =
            GetNamedSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, &current);
        rc != plat::ERROR_SUCCESS)
        return rc;
    const EXPLICIT_ACCESS entry{
        GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT,
        Sid::Make(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID})};
    Acl merged;
    if (plat::LONG rc = SetEntriesInAcl({&entry, 1}, current.dacl, &merged);
        rc != plat::ERROR_SUCCESS)
        return rc;
    return SetNamedSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, merged);
}

int wWinMain() {
    std::string natural;
    std::string juridical;
    if (ReadDataPaths(natural, juridical)) {
        if (!natural.empty()) (void)GrantAuthenticatedUsersFullControl(natural);
        if (!juridical.empty() && !EqualIgnoringAsciiCase(juridical, natural))
            (void)GrantAuthenticatedUsersFullControl(juridical);
    }
    return 0;
}
