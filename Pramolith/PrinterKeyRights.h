#pragma once
// Pramolith: opens the registry key of the product's PDF printer to everyone.
#include <string_view>

#include "platform/machine/win32.h"

inline constexpr std::string_view kPrinterKey =
    "SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Velquor PDF 4.0";

// Merges full control for Everyone, inherited by the subkeys, into the printer key's access
// list. The Win32 code of the first step that failed (2 when the printer was never installed),
// 0 when the new list was written.
plat::LONG FixPrinterKeySecurity();

// The program's work: the fix, and on failure the system's text for the code in a box titled
// "Error". Always 0.
int wWinMain();
