#pragma once
// What the launcher takes for a tax year: the one place for the stored year, the year buttons'
// tags and the oldest year that the launcher offers.
#include <cstdint>
#include <optional>
#include <string_view>

// The oldest tax year with declaration programs: the year buttons run down to it, its canton
// programs are not offered for download, and its pictures lie in the folder without year digits.
inline constexpr int kFirstTaxYear = 2002;

// A tax year as the launcher stores it and tags its year buttons: a whole number of four digits,
// blanks around it allowed ("0815" is 815); nothing for any other text. The value is not checked
// against the years offered: a stored year outside them is kept and shown with no year selected.
std::optional<std::int16_t> TaxYearOf(std::string_view text);
