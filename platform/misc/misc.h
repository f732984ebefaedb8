#pragma once
// Small system services: GUIDs and the system's language.
#include <cstdint>
#include <string>

namespace plat {

// A random (version 4) GUID in registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
std::string NewGuid();

// The system's default language id from the locale (LC_ALL, LC_MESSAGES, LANG in this order):
// de_CH -> 0x0807, fr_CH -> 0x100C, it_CH -> 0x0810, de_DE -> 0x0407, en_US -> 0x0409, ...
// "C", "POSIX" or nothing -> 0x0409.
std::uint16_t GetSystemDefaultLangID();

}  // namespace plat
