/*
 * Trims surrounding spaces, then accepts only exactly four decimal digits before converting them
 * with WholeNumber16.
 */
#include "launcher/core/Year.h"

#include <algorithm>

#include "launcher/core/Text.h"

std::optional<std::int16_t> TaxYearOf(std::string_view text) {
    const std::string_view trimmed = TrimSpaces(text);
    // Only spaces are trimmed, so "2008" with a tab beside it is five characters and gives
    // nothing.
    const bool fourDigits =
        trimmed.size() == 4 &&
        std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!fourDigits) return std::nullopt;
    return WholeNumber16(trimmed);
}
