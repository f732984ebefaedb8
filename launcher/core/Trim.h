#pragma once
// VB's Trim, as the launcher and the administration tool use it on paths, registry and INI
// values: leading and trailing spaces go, tabs and other blanks stay.
#include <string_view>

inline std::string_view TrimSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}
