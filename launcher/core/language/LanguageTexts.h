#pragma once
// The launcher's texts in German, French and Italian: the built-in text table and the
// language file "SprachWahl.xml". Language 0 means the current language (intSprache).
#include <cstdint>
#include <string>
#include <string_view>

// "de", "fr" or "it" from the system's default language.
std::string GetSystemLanguage();
// The built-in text; empty for an unknown key or a language other than 1 to 3.
std::string GetText(std::string_view key, std::int16_t language);
// The language file's text; empty when the file cannot be loaded or nothing matches.
std::string GetXmlText(std::string_view key, std::int16_t language);
