/*
 * Reads numbers as VB's Val and CInt do: LeadingNumber copies the leading number's characters into
 * a compact string for std::stod, LeadingNumber16 rounds that into 16 bits, and WholeNumber16
 * first checks the whole trimmed text, then hands it to LeadingNumber16.
 */
#include "launcher/core/Text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <string>

double LeadingNumber(std::string_view text) {
    // Val skips blanks, tabs and line feeds everywhere in the number, not only before it.
    std::string number;
    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
    };
    // Takes digits while skipping blanks between them, so "1 2" reads as 12; returns whether any
    // digit came.
    auto digits = [&] {
        bool any = false;
        for (skipBlanks(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
             skipBlanks()) {
            number.push_back(text[i++]);
            any = true;
        }
        return any;
    };
    skipBlanks();
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number.push_back(text[i++]);
    bool any = digits();
    if (i < text.size() && text[i] == '.') {
        number.push_back(text[i++]);
        // ".5" and "5." both count as numbers; a lone sign or point gives 0.
        any = digits() || any;
    }
    if (!any) return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E' || text[i] == 'd' || text[i] == 'D')) {
        std::string exponent = "e";
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) exponent.push_back(text[j++]);
        std::size_t digitsAt = j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])))
            exponent.push_back(text[j++]);
        // An exponent marker without digits is dropped, so "3e" reads as 3; a "d" marker goes to
        // stod as "e".
        if (j > digitsAt) number += exponent;
    }
    try {
        return std::stod(number);
    } catch (const std::exception&) {
        return 0.0;  // an exponent beyond any double: no usable number
    }
}

std::optional<std::int16_t> LeadingNumber16(std::string_view text) {
    // 2.5 rounds to 2, and 32767.5 rounds to 32768, which the next line refuses before the cast.
    const double rounded = std::nearbyint(LeadingNumber(text));  // half to even, as CInt
    if (!(rounded >= -32768.0 && rounded <= 32767.0)) return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}

std::optional<std::int16_t> WholeNumber16(std::string_view text) {
    const std::string_view trimmed = TrimSpaces(text);
    if (trimmed.empty()) return std::nullopt;
    bool sawDigit = false;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (std::isdigit(static_cast<unsigned char>(c))) {
            sawDigit = true;
        } else if (!((c == '+' || c == '-') && i == 0) && c != '.') {
            return std::nullopt;
        }
    }
    // A bare sign or point and "1.2.3" are refused; "1.5" goes on and rounds to 2.
    if (!sawDigit || std::count(trimmed.begin(), trimmed.end(), '.') > 1) return std::nullopt;
    return LeadingNumber16(trimmed);
}
