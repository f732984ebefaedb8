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
    if (!RegistryKeyExists(hive, key)) return;
    HKEY handle = 0;
    lngRegResult = RegOpenKey(hive, key, &handle);
    lngRegResult = RegDeleteValue(handle, name);
    lngRegResult = RegCloseKey(handle);
}

RegistryValue ReadRegistryValue(HKEY hive, std::string_view key, std::string_view name,
                                std::string_view defaultValue) {
    RegistryValue result = std::string(kMissing);
    HKEY handle = 0;
    lngRegResult = RegOpenKey(hive, key, &handle);
    if (lngRegResult == plat::ERROR_SUCCESS) {
        plat::DWORD type = 0;
        plat::DWORD size = 0;
        lngRegResult = RegQueryValueEx(handle, name, &type, nullptr, &size);
        if (lngRegResult == plat::ERROR_SUCCESS) {
            if (type == REG_DWORD) {
                std::uint8_t number[4] = {};
                size = sizeof number;
                lngRegResult = RegQueryValueEx(handle, name, &type, number, &size);
                if (lngRegResult == plat::ERROR_SUCCESS) {
                    result = static_cast<std::int32_t>(
                        std::uint32_t{number[0]} | std::uint32_t{number[1]} << 8 |
                        std::uint32_t{number[2]} << 16 | std::uint32_t{number[3]} << 24);
                }
            } else {
                // One byte more than asked for keeps the pointer valid for an empty value.
                std::vector<std::uint8_t> buffer(size + 1u);
                lngRegResult = RegQueryValueEx(handle, name, &type, buffer.data(), &size);
                if (lngRegResult == plat::ERROR_SUCCESS) {
                    std::string text(reinterpret_cast<const char*>(buffer.data()), size);
                    if (const auto nul = text.find('\0'); nul != std::string::npos)
                        text.resize(nul);
                    result = std::move(text);
                }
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
