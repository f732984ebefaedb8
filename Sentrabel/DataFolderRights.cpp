#include "Sentrabel/DataFolderRights.h"

#include <cstdint>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/security/security.h"

namespace {

constexpr std::string_view kProductKey = "SOFTWARE\\Kestrovan\\Velquor";
// The wide-character buffer the values are read into: 1,024 UTF-16 characters.
constexpr std::size_t kBufferBytes = 2048;

// Number of UTF-16 code units the UTF-8 bytes make; a byte that begins no valid sequence
// counts as one character, as a code-page byte would.
std::size_t Utf16Units(std::string_view bytes) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 0;
        bool valid = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (!valid) len = 1;
        units += (valid && len == 4) ? 2 : 1;
        i += len;
    }
    return units;
}

// One value as the wide read gives it: the text up to its first NUL, whatever the type; nothing
// when the value is missing or does not fit the buffer.
bool ReadFolderValue(plat::reg::HKEY key, std::string_view name, std::string* text) {
    plat::DWORD type = 0;
    plat::DWORD size = 0;
    if (plat::reg::RegQueryValueEx(key, name, &type, nullptr, &size) != plat::ERROR_SUCCESS)
        return false;
    std::vector<std::uint8_t> data(size + 1u);
    if (plat::reg::RegQueryValueEx(key, name, &type, data.data(), &size) != plat::ERROR_SUCCESS)
        return false;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), size);
    if (Utf16Units(bytes) * 2 > kBufferBytes) return false;
    *text = std::string(bytes.substr(0, bytes.find('\0')));
    return true;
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
    std::string text;
    if (ReadFolderValue(key, "DB_PFAD_N", &text)) naturalFolder = text;
    text.clear();
    if (ReadFolderValue(key, "DB_PFAD_J", &text)) juridicalFolder = text;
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
