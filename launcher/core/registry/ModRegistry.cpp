// The launcher's registry layer: small routines that read, write and delete single values.
// None of them reports an error; callers see their default instead.
#include "launcher/core/registry/ModRegistry.h"

#include <algorithm>
#include <vector>

#include "launcher/core/Text.h"

using namespace plat::reg;

std::string strRegKey;
std::string strRegKey2003;
std::int32_t lngRegResult = 0;

void ResetRegistryModule() {
    strRegKey.clear();
    strRegKey2003.clear();
    lngRegResult = 0;
}

namespace {

// Stands for a missing value inside ReadRegistryValue only; a stored "{leer}" is missing too.
constexpr std::string_view kMissing = "{leer}";

// The bytes of a value's first read: folders, addresses and numbers fit many times over.
constexpr plat::DWORD kFirstReadBytes = 1024;

std::string WithoutQuotes(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

}  // namespace

std::string RegistryValueText(const RegistryValue& v) {
    if (const auto* n = std::get_if<std::int32_t>(&v)) return std::to_string(*n);
    return std::get<std::string>(v);
}

void InitRegistryKeys() {
    if (strRegKey.empty()) strRegKey = "SOFTWARE\\Kestrovan\\Velquor";
    if (strRegKey2003.empty()) strRegKey2003 = "SOFTWARE\\Kestrovan\\Velquor\\2003";
}

bool RegistryKeyExists(HKEY hive, std::string_view key) {
    HKEY handle = 0;
    lngRegResult = RegOpenKey(hive, key, &handle);
    lngRegResult = RegCloseKey(handle);
    return handle != 0;
}

void DeleteRegistryValue(HKEY hive, std::string_view key, std::string_view name) {
    HKEY handle = 0;
    lngRegResult = RegOpenKey(hive, key, &handle);
    if (lngRegResult != plat::ERROR_SUCCESS) return;
    lngRegResult = RegDeleteValue(handle, name);
    lngRegResult = RegCloseKey(handle);
}

RegistryValue ReadRegistryValue(HKEY hive, std::string_view key, std::string_view name,
                                std::string_view defaultValue) {
    RegistryValue result = std::string(kMissing);
    HKEY handle = 0;
    lngRegResult = RegOpenKey(hive, key, &handle);
    if (lngRegResult == plat::ERROR_SUCCESS) {
        // One read into a buffer that holds every value the programs keep, rather than one
        // read for the size and a second for the data: each read is a file read. A larger value
        // is read again with the size it needs (and again, should it grow meanwhile).
        plat::DWORD type = 0;
        std::vector<std::uint8_t> buffer(kFirstReadBytes + 1u);
        plat::DWORD size = kFirstReadBytes;
        lngRegResult = RegQueryValueEx(handle, name, &type, buffer.data(), &size);
        for (int again = 0; lngRegResult == plat::ERROR_MORE_DATA && again < 4; ++again) {
            // One byte more than asked for keeps the pointer valid for an empty value.
            buffer.assign(size + 1u, 0);
            lngRegResult = RegQueryValueEx(handle, name, &type, buffer.data(), &size);
        }
        if (lngRegResult == plat::ERROR_SUCCESS) {
            if (type == REG_DWORD) {
                // A number of more than four bytes is no number: the default stands.
                if (size <= 4) {
                    result = static_cast<std::int32_t>(
                        std::uint32_t{buffer[0]} | std::uint32_t{buffer[1]} << 8 |
                        std::uint32_t{buffer[2]} << 16 | std::uint32_t{buffer[3]} << 24);
                }
            } else {
                std::string text(reinterpret_cast<const char*>(buffer.data()), size);
                if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
                result = std::move(text);
            }
        }
        lngRegResult = RegCloseKey(handle);
        if (lngRegResult != plat::ERROR_SUCCESS) result = std::string();
    }
    if (const auto* text = std::get_if<std::string>(&result); text && *text == kMissing)
        return std::string(defaultValue);
    return result;
}

std::string ReadSetting(std::string_view key, std::string_view name,
                        std::string_view defaultValue) {
    RegistryValue value = ReadRegistryValue(HKEY_CURRENT_USER, key, name, "");
    if (RegistryValueText(value).empty())
        value = ReadRegistryValue(HKEY_LOCAL_MACHINE, key, name, defaultValue);
    return WithoutQuotes(RegistryValueText(value));
}

std::string ReadMachineSetting(std::string_view key, std::string_view name,
                               std::string_view defaultValue, std::string_view fallbackName) {
    RegistryValue value = ReadRegistryValue(HKEY_LOCAL_MACHINE, key, name, "");
    if (RegistryValueText(value).empty())
        value = ReadRegistryValue(HKEY_LOCAL_MACHINE, strRegKey2003, fallbackName, defaultValue);
    return WithoutQuotes(RegistryValueText(value));
}

void WriteRegistryValue(HKEY hive, std::string_view key, std::string_view name,
                        std::string_view text) {
    HKEY handle = 0;
    lngRegResult = RegCreateKey(hive, key, &handle);
    std::string data(TrimSpaces(text));
    data.push_back('\0');
    lngRegResult =
        RegSetValueEx(handle, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(data.data()),
                      static_cast<plat::DWORD>(data.size()));
    lngRegResult = RegCloseKey(handle);
}
