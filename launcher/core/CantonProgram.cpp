/*
 * Joins Launcher's program folder and kind of person with the canton code and the year digits into
 * a program path.
 */
#include "launcher/core/CantonProgram.h"

#include "launcher/core/LauncherState.h"

std::string DeclarationYearDigits(long taxYear) {
    // For tax year 2009, (2009 + 1) % 100 = 10; a negative remainder is flipped so that both
    // characters stay digits.
    long n = (taxYear + 1) % 100;
    if (n < 0) n = -n;
    return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10);
}

std::string CantonProgramPath(std::string_view canton, long taxYear) {
    return Launcher.strPfad + "PGMS\\QEL" + Launcher.strNatJur + std::string(canton) +
           DeclarationYearDigits(taxYear) + ".exe";
}
