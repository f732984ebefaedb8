#pragma once
// Passwords are compared and stored only scrambled: each character's code in the ANSI code page
// (Windows-1252) is combined with a one-byte key by exclusive-or, one character for each
// character. The declaration programs read the Kennwort values of U_BENUTZER in this form too,
// so it must stay exactly so. It only keeps a password from being read at a glance in the
// table: anyone who knows the key, or has one pair of password and stored value, undoes it.
#include <cstdint>
#include <string>
#include <string_view>

// The key every stored Kennwort value was scrambled with, unless the machine names another.
inline constexpr std::uint8_t kDefaultScrambleKey = 0xB3;
// The machine registry's value under the product key (strRegKey) that names another key: a
// number from 1 to 255, as a DWORD or as decimal text.
inline constexpr const char* kScrambleKeyValue = "KennwortSchluessel";

// The key in force: the machine's value when it holds a number from 1 to 255, else the default.
std::uint8_t PasswordScrambleKey();

enum class ScrambleWay {
    // The login's entry: as many characters from the start as the text has without its leading
    // and trailing blanks (so trailing blanks of an entry without leading blanks are left out).
    TrimmedLength,
    // The password entry dialog's entry: every character.
    EveryCharacter,
};

// The scrambled text (UTF-8, one character per character scrambled). A character that
// Windows-1252 lacks is taken as "?", as the ANSI conversion of the platform did.
std::string ScramblePassword(std::string_view text, ScrambleWay way, std::uint8_t key);
std::string ScramblePassword(std::string_view text, ScrambleWay way);

// True when every character of the UTF-8 text has a Windows-1252 code.
bool IsWindows1252Text(std::string_view text);

// The number of characters of a UTF-8 text (the scrambled passwords' length).
std::size_t CharacterCount(std::string_view text);
