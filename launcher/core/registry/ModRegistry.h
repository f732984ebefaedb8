#pragma once
// The registry layer every part of the launcher (and the administration tool) goes through.
// It never reports an error: a missing key or value becomes the caller's default, a failed
// write or delete is silent. Callers that must tell "missing" from "present" pass a default
// that cannot occur as a value ("{na}", "#fehlt#").
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "platform/registry/registry.h"

using plat::reg::HKEY;
using plat::reg::HKEY_CURRENT_USER;
using plat::reg::HKEY_LOCAL_MACHINE;

// Module variables, one set per program.
extern std::string strRegKey;      // product key relative to a hive; empty until InitRegistryKeys
extern std::string strRegKey2003;  // the product's old key: fallback of ReadMachineSetting
extern std::int32_t lngRegResult;  // status of the last registry call of this module
// Puts the three back to their start values (the launcher's tests start each case from there).
void ResetRegistryModule();

// A value as ReadRegistryValue gives it: text, or the number of a REG_DWORD value.
using RegistryValue = std::variant<std::string, std::int32_t>;
// The value as text (a number as its decimal text).
std::string RegistryValueText(const RegistryValue& v);

// Sets the two key paths unless they already hold one (SelectSecondProductKeys may have).
void InitRegistryKeys();
// True when the key can be opened.
bool RegistryKeyExists(HKEY hive, std::string_view key);
// Deletes one value; a missing key or value, or a denied deletion, changes nothing.
void DeleteRegistryValue(HKEY hive, std::string_view key, std::string_view name);
// Raw read: text (cut at its first NUL) or a REG_DWORD number; the default when missing.
RegistryValue ReadRegistryValue(HKEY hive, std::string_view key, std::string_view name,
                                std::string_view defaultValue);
// The user's value, else the machine's, else the default; double quotes removed.
std::string ReadSetting(std::string_view key, std::string_view name, std::string_view defaultValue);
// The machine value, else fallbackName under strRegKey2003, else the default; quotes removed.
std::string ReadMachineSetting(std::string_view key, std::string_view name,
                               std::string_view defaultValue, std::string_view fallbackName);
// Writes a REG_SZ value, trimmed of leading and trailing spaces, creating the key as needed.
void WriteRegistryValue(HKEY hive, std::string_view key, std::string_view name,
                        std::string_view text);
