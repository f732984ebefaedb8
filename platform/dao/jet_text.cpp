// Jet's comparison of text. Two levels: first the letters without case and without accents
// (Müller and Muller alike, ß as ss, æ as ae), then, where those agree, the letters without
// case but with their accents. Texts are equal only when both levels agree, so "MÜLLER" equals
// "Müller" but not "Muller", and accented words sort next to their plain forms.
#include <string>

#include "platform/dao/internal.h"
#include "platform/machine/encoding.h"
#include "platform/machine/letter_case.h"

namespace dao {
namespace {

char32_t Decode(std::string_view s, std::size_t& i) {
    char32_t cp = plat::text::DecodeUtf8(s, i);
    if (cp != plat::text::kInvalid) return cp;
    return 0xDC00 +
           static_cast<unsigned char>(s[i++]);  // a stray byte stays apart from real characters
}

// The small form of a letter as names compare on this machine; Jet also takes the long s for
// the s it stands for.
char32_t Fold(char32_t c) { return c == 0x17F ? U's' : plat::letters::Lower(c); }

struct BaseRange {
    char32_t first, last;
    const char* base;
};
// Latin Extended-A letters by their base letters.
constexpr BaseRange kExtendedA[] = {
    {0x100, 0x105, "a"}, {0x106, 0x10D, "c"},  {0x10E, 0x111, "d"}, {0x112, 0x11B, "e"},
    {0x11C, 0x123, "g"}, {0x124, 0x127, "h"},  {0x128, 0x131, "i"}, {0x132, 0x133, "ij"},
    {0x134, 0x135, "j"}, {0x136, 0x138, "k"},  {0x139, 0x142, "l"}, {0x143, 0x14B, "n"},
    {0x14C, 0x151, "o"}, {0x152, 0x153, "oe"}, {0x154, 0x159, "r"}, {0x15A, 0x161, "s"},
    {0x162, 0x167, "t"}, {0x168, 0x173, "u"},  {0x174, 0x175, "w"}, {0x176, 0x178, "y"},
    {0x179, 0x17E, "z"}, {0x17F, 0x17F, "s"},
};
// Latin-1 letters 0xC0-0xFF by their base letters ('\0': no letter; kept as it is).
constexpr const char* kLatin1[64] = {
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c",     "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  nullptr, "o", "u", "u", "u", "u", "y", "th", "y",
};

void AppendBase(char32_t c, std::u32string& out) {
    const char* base = nullptr;
    if (c >= 0xC0 && c <= 0xFF) {
        base = kLatin1[c - 0xC0];
    } else if (c >= 0x100 && c <= 0x17F) {
        for (const BaseRange& r : kExtendedA)
            if (c >= r.first && c <= r.last) base = r.base;
    }
    if (!base) {
        out.push_back(Fold(c));
        return;
    }
    for (const char* p = base; *p; ++p) out.push_back(static_cast<char32_t>(*p));
}

int Sign(long long d) { return d < 0 ? -1 : (d > 0 ? 1 : 0); }

// The two levels, character by character.
int JetCompareByLevels(std::string_view a, std::string_view b) {
    std::u32string pa, pb, sa, sb;
    for (std::size_t i = 0; i < a.size();) {
        char32_t c = Decode(a, i);
        AppendBase(c, pa);
        sa.push_back(Fold(c));
    }
    for (std::size_t i = 0; i < b.size();) {
        char32_t c = Decode(b, i);
        AppendBase(c, pb);
        sb.push_back(Fold(c));
    }
    if (int r = pa.compare(pb)) return r < 0 ? -1 : 1;
    int r = sa.compare(sb);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int CollateJet(void*, int na, const void* a, int nb, const void* b) {
    return JetCompare(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(na)),
                      std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(nb)));
}

}  // namespace

int JetCompare(std::string_view a, std::string_view b) {
    // Most texts are ASCII, and most comparisons are decided within a few letters: one pass
    // compares the letters without case up to the first difference. Only a byte beyond ASCII
    // before that needs the two levels. Without such a byte the outcome is theirs: the
    // letters before the difference are alike on both levels, and a text that is the start of
    // the other is the smaller on both, since every character adds at least one letter.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if ((x | y) & 0x80) return JetCompareByLevels(a, b);
        if (x == y) continue;
        const char32_t fx = Fold(x), fy = Fold(y);
        if (fx != fy) return fx < fy ? -1 : 1;
    }
    return Sign(static_cast<long long>(a.size()) - static_cast<long long>(b.size()));
}

namespace detail {

void RegisterJetCollation(sqlite3* db) {
    sqlite3_create_collation_v2(db, "JET", SQLITE_UTF8, nullptr, CollateJet, nullptr);
}

}  // namespace detail
}  // namespace dao
