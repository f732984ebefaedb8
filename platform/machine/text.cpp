// Case folding as Windows applies it to file and registry names: ASCII and the Latin letters
// with accents and umlauts (Latin-1 Supplement and Latin Extended-A). Other characters compare
// as they are.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace plat {
namespace {

// Bytes that are no valid UTF-8 still compare, as themselves: they are carried as code points
// of a range no real character decodes to, and written back as the same bytes.
constexpr char32_t kLoneByte = 0xDC00;

char32_t Decode(std::string_view s, std::size_t& i) {
    char32_t cp = text::DecodeUtf8(s, i);
    if (cp != text::kInvalid) return cp;
    return kLoneByte + static_cast<unsigned char>(s[i++]);
}

void Encode(char32_t cp, std::string& out) {
    if (cp >= kLoneByte + 0x80 && cp <= kLoneByte + 0xFF)
        out.push_back(static_cast<char>(cp - kLoneByte));
    else
        text::AppendUtf8(cp, out);
}

char32_t Upper(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
    if (c == 0xFF) return 0x178;
    // Latin Extended-A: pairs of capital (even) and small (odd) letters, with the shifted
    // stretches 0x139-0x148 and 0x179-0x17E, where the capital is the odd one.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
        c != 0x17F)
        return (c % 2 == 1) ? c - 1 : c;
    return c;
}

char32_t Lower(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
        c != 0x17F)
        return (c % 2 == 0) ? c + 1 : c;
    return c;
}

template <typename F>
std::string Map(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) Encode(f(Decode(s, i)), out);
    return out;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Plain ASCII is by far the common case: compare it without decoding.
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[j]);
        if (ca < 0x80 && cb < 0x80) {
            if (ca != cb && Upper(ca) != Upper(cb)) return false;
            ++i;
            ++j;
            continue;
        }
        if (Upper(Decode(a, i)) != Upper(Decode(b, j))) return false;
    }
    return i == a.size() && j == b.size();
}

std::string UpperCase(std::string_view s) { return Map(s, Upper); }
std::string LowerCase(std::string_view s) { return Map(s, Lower); }

}  // namespace plat
