#pragma once
// Where the declaration program of a canton lies: "PGMS\QEL" + kind of person + canton code +
// the declaration year's last two digits + ".exe" below the program folder.
#include <string>
#include <string_view>

// The declaration year's last two digits (tax year + 1), as the names of the canton programs and
// of their picture folders carry them: "10" for the tax year 2009.
std::string DeclarationYearDigits(long taxYear);

// The program of a canton code (or of a pattern such as "??") for strNatJur and a tax year, below
// strPfad.
std::string CantonProgramPath(std::string_view canton, long taxYear);
