/*
 * Converts text between UTF-8, UTF-16LE and Windows-1252 by hand, and from any other encoding
 * through iconv. DecodeUtf8 is the one validator: the converters, the validity check and the
 * character counters walk text with it. Where it rejects a byte, they treat that byte as one
 * Windows-1252 character and step over it alone. AppendUtf8 is the one encoder. The kCp1252High
 * table links the code page's bytes 0x80-0x9F to their characters in both directions, and it is
 * the only state the functions share.
 */
#include "platform/machine/encoding.h"

#include <iconv.h>

#include <cerrno>

namespace plat::text {

// The range of the code point picks the length. For example, U+20AC is below 0x10000, so it takes
// three bytes: 0xE0|2, 0x80|0x02 and 0x80|0x2C, which are E2 82 AC.
void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The characters Windows-1252 puts at 0x80-0x9F (0 where the code page leaves a hole).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Only a byte from 0x80 to 0x9F with a non-zero table entry changes. Every other byte, holes
// included, stands for the code point of its own value: 0x80 gives U+20AC, while 0x81 gives
// U+0081.
char32_t Cp1252Char(unsigned char c) {
    if (c >= 0x80 && c <= 0x9F && kCp1252High[c - 0x80]) return kCp1252High[c - 0x80];
    return c;
}

// Requires i < s.size(). The lead byte fixes the length and its payload bits. 0x80-0xC1 and
// 0xF5-0xFF never start a sequence, because C0 and C1 could only begin overlong two-byte forms. On
// any rejection i stays put, so each caller decides how to step past the byte.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return kInvalid;
    }
    // A sequence cut off by the end of the text is rejected: a lone E2 as the last byte needs
    // three bytes but has one.
    if (i + static_cast<std::size_t>(len) > s.size()) return kInvalid;
    for (int k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        // Every byte after the lead must have the form 10xxxxxx.
        if ((cc & 0xC0) != 0x80) return kInvalid;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return kInvalid;
    i += static_cast<std::size_t>(len);
    return cp;
}

// A high surrogate followed at once by a low one makes one code point. For example, D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The count of units rounds down, so an odd last
// byte is never read.
std::string Utf16leToUtf8(const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve(size / 2);
    const std::size_t units = size / 2;
    for (std::size_t k = 0; k < units; ++k) {
        char32_t u = data[2 * k] | (char32_t{data[2 * k + 1]} << 8);
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char32_t lo = data[2 * k + 2] | (char32_t{data[2 * k + 3]} << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), out);
                ++k;
                continue;
            }
        }
        // Any surrogate not used up by a pair, whether low or a high one without its partner, is
        // written as U+FFFD.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(u, out);
    }
    return out;
}

std::vector<std::uint8_t> Utf8ToUtf16le(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 2);
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = DecodeUtf8(text, i);
        // DecodeUtf8 leaves i on a rejected byte, so i++ here steps over it after it is read as
        // Windows-1252.
        if (cp == kInvalid) cp = Cp1252Char(static_cast<unsigned char>(text[i++]));
        // This reverses the pairing in Utf16leToUtf8: the excess over 0x10000 splits into ten high
        // bits and ten low bits.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Empty text is valid.
bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();)
        if (DecodeUtf8(text, i) == kInvalid) return false;
    return true;
}

// Every byte is one character. The extra quarter of room is for bytes of 0x80 and above, which
// grow to two or three UTF-8 bytes.
std::string Cp1252ToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (unsigned char c : text) AppendUtf8(Cp1252Char(c), out);
    return out;
}

namespace {

// The Windows-1252 byte of a character; nothing for one the code page lacks.
std::optional<char> Cp1252Byte(char32_t cp) {
    // Code points that equal their own byte map straight back, including the holes in 0x80-0x9F,
    // which Cp1252Char returns unchanged, so both directions round-trip. Anything else is searched
    // for in the table: U+20AC gives 0x80.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF) ||
        (cp >= 0x80 && cp <= 0x9F && !kCp1252High[cp - 0x80]))
        return static_cast<char>(cp);
    for (unsigned k = 0; k < 32; ++k)
        if (kCp1252High[k] == cp) return static_cast<char>(0x80 + k);
    return std::nullopt;
}

}  // namespace

std::string Utf8ToCp1252(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = DecodeUtf8(text, i);
        if (cp == kInvalid)
            out.push_back(text[i++]);
        else
            out.push_back(Cp1252Byte(cp).value_or('?'));
    }
    return out;
}

// This is all or nothing: the first rejected byte or missing character gives nothing, never a
// partial text.
std::optional<std::string> Utf8ToCp1252Exact(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = DecodeUtf8(text, i);
        const std::optional<char> byte = cp == kInvalid ? std::nullopt : Cp1252Byte(cp);
        if (!byte) return std::nullopt;
        out.push_back(*byte);
    }
    return out;
}

std::optional<std::string> ToUtf8(std::string_view bytes, std::string_view encodingName) {
    // Only a name as XML spells one, [A-Za-z][A-Za-z0-9._-]*: iconv would take options such as
    // "//IGNORE" out of anything more, and drop the bytes it cannot convert.
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (encodingName.empty() || !letter(encodingName.front())) return std::nullopt;
    for (char c : encodingName)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-')
            return std::nullopt;
    const iconv_t cd = ::iconv_open("UTF-8", std::string(encodingName).c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // The starting room is one and a half times the input plus 16 bytes. It only grows by
    // doubling.
    std::string out(bytes.size() + bytes.size() / 2 + 16, '\0');
    std::size_t done = 0;
    // A call converts what fits; E2BIG asks for more room, any other failure means no text.
    const auto convert = [&](char** in, std::size_t* inLeft) {
        for (;;) {
            // The output pointer is rebuilt from done on each pass, because resize may move the
            // buffer. done is updated before the error check, so output converted before an E2BIG
            // is kept.
            char* to = out.data() + done;
            std::size_t room = out.size() - done;
            const std::size_t r = ::iconv(cd, in, inLeft, &to, &room);
            done = static_cast<std::size_t>(to - out.data());
            if (r != static_cast<std::size_t>(-1)) return true;
            if (errno != E2BIG) return false;
            out.resize(out.size() * 2);
        }
    };
    // iconv takes a non-const char** for its input.
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    // The second call closes what a stateful encoding still holds open.
    const bool ok = convert(&in, &inLeft) && convert(nullptr, nullptr);
    ::iconv_close(cd);
    if (!ok) return std::nullopt;
    // Cuts away the zero padding that was never written.
    out.resize(done);
    return out;
}

// Each step counts one character: either a whole valid sequence or a single rejected byte. For
// example, "a" followed by E2 82 at the end counts 3: 'a', then E2 (cut off), then 82 (not a lead
// byte).
std::size_t CharacterCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        if (DecodeUtf8(text, i) == kInvalid) ++i;
    return count;
}

// This counts the same way as CharacterCount, so a cut falls only on a sequence boundary. With n =
// 1, "é…" keeps both bytes C3 A9.
std::string_view LeftCharacters(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; count < n && i < text.size(); ++count)
        if (DecodeUtf8(text, i) == kInvalid) ++i;
    return text.substr(0, i);
}

}  // namespace plat::text
