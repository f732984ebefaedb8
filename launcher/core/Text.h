#pragma once
// VB's text routines as the launcher and the administration tool use them on paths, registry
// and INI values and on the texts they show.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// VB's Trim: leading and trailing spaces go, tabs and other blanks stay.
inline std::string_view TrimSpaces(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// VB's Replace: every occurrence of `what`, from left to right; an empty `what` replaces nothing.
inline std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
    if (what.empty()) return text;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// VB's Val: the number at the start of the text (blanks skipped, optional sign, digits, a
// decimal point, an exponent), 0 when there is none.
double LeadingNumber(std::string_view text);
// That number rounded to the nearest whole number (half to even, as an assignment to an Integer
// rounds); nothing outside 16 bits.
std::optional<std::int16_t> LeadingNumber16(std::string_view text);
// The whole text as a 16-bit whole number, as CInt takes a setting: blanks around it, a sign in
// front and one decimal point allowed, rounded half to even; nothing for any other text and for
// numbers outside 16 bits.
std::optional<std::int16_t> WholeNumber16(std::string_view text);
