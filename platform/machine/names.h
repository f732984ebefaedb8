#pragma once
// Names as the machine compares them: file, folder, registry and variable names, without regard
// to case.
#include <string>
#include <string_view>

namespace plat {

// Case-insensitive comparison of names as Windows compares file and registry names (ASCII,
// the Latin letters with accents and umlauts, Greek and Cyrillic: platform/machine/letter_case.h).
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);

}  // namespace plat
