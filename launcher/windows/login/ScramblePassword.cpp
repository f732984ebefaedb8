/*
 * Turns UTF-8 passwords into their scrambled form. Each character is mapped to its Windows-1252
 * byte ("?" when the code page lacks it), that byte is XORed with the key, and the result is
 * mapped back through Windows-1252 and written as UTF-8. The key comes from the machine registry
 * when it holds a number from 1 to 255, else the default. The reverse table of codes, built once,
 * also serves the check that a text has only code-page characters.
 */
#include "launcher/windows/login/ScramblePassword.h"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include "launcher/core/Text.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/machine/encoding.h"

namespace {

using plat::text::kInvalid;

// Windows-1252 code of a character; nothing when the code page lacks it.
const std::map<char32_t, std::uint8_t>& AnsiCodes() {
    // Built once, on the first call; should two bytes give the same character, emplace keeps the
    // lower byte.
    static const std::map<char32_t, std::uint8_t> codes = [] {
        std::map<char32_t, std::uint8_t> m;
        for (int b = 0; b < 256; ++b)
            m.emplace(plat::text::Cp1252Char(static_cast<unsigned char>(b)), b);
        return m;
    }();
    return codes;
}

// The characters of a UTF-8 text; a byte that starts no valid sequence stands for itself as a
// Windows-1252 byte, as the platform's other decoders take it.
std::vector<char32_t> Characters(std::string_view text) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = plat::text::DecodeUtf8(text, i);
        // On kInvalid the byte at i is taken here and i moves past it.
        if (c == kInvalid) c = plat::text::Cp1252Char(static_cast<unsigned char>(text[i++]));
        chars.push_back(c);
    }
    return chars;
}

std::uint8_t AnsiCode(char32_t c) {
    const auto& codes = AnsiCodes();
    const auto it = codes.find(c);
    return it == codes.end() ? static_cast<std::uint8_t>('?') : it->second;
}

}  // namespace

std::uint8_t PasswordScrambleKey() {
    // Without a product key there is no registry value to read.
    if (strRegKey.empty()) return kDefaultScrambleKey;
    const RegistryValue v =
        ReadRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, kScrambleKeyValue, "{leer}");
    long number = 0;
    if (const auto* dword = std::get_if<std::int32_t>(&v)) {
        number = *dword;
    } else {
        const std::string_view text = TrimSpaces(std::get<std::string>(v));
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole trimmed text must be a decimal number: " 42 " gives 42, while "42x" or an
        // empty text gives the default key.
        if (ec != std::errc() || end != text.data() + text.size()) return kDefaultScrambleKey;
    }
    // 0 would leave passwords as typed; a larger number is no one-byte key.
    if (number < 1 || number > 255) return kDefaultScrambleKey;
    return static_cast<std::uint8_t>(number);
}

std::string ScramblePassword(std::string_view text, ScrambleWay way, std::uint8_t key) {
    std::vector<char32_t> chars = Characters(text);
    // "  ab  " has 6 characters and trimmed "ab" has 2, so only the first two, both blanks, are
    // scrambled.
    if (way == ScrambleWay::TrimmedLength) chars.resize(Characters(TrimSpaces(text)).size());
    std::string scrambled;
    for (char32_t c : chars)
        plat::text::AppendUtf8(
            plat::text::Cp1252Char(static_cast<unsigned char>(AnsiCode(c) ^ key)), scrambled);
    return scrambled;
}

std::string ScramblePassword(std::string_view text, ScrambleWay way) {
    return ScramblePassword(text, way, PasswordScrambleKey());
}

bool IsWindows1252Text(std::string_view text) {
    const auto& codes = AnsiCodes();
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = plat::text::DecodeUtf8(text, i);
        // Unlike Characters, an undecodable byte fails the check here instead of standing for
        // itself.
        if (c == kInvalid || !codes.count(c)) return false;
    }
    return true;
}

std::size_t CharacterCount(std::string_view text) { return Characters(text).size(); }
