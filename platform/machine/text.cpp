// Case folding of file and registry names, letter by letter as letter_case.h has it. Other
// characters compare as they are.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine/encoding.h"
#include "platform/machine/letter_case.h"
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

using letters::Lower;
using letters::Upper;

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
