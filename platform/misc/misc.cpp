/*
 * Supplies random version 4 GUIDs in the registry's braced form and a Windows language id read
 * from the locale environment. NewGuid takes sixteen bytes from RandomBytes and stamps the version
 * and variant bits before formatting. GetSystemDefaultLangID parses the locale name and looks it
 * up in the constant kLanguages table. Nothing is cached between calls.
 */
#include "platform/misc/misc.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

namespace plat {
namespace {

// getrandom may deliver fewer bytes than asked, so the loop asks again for the rest. An
// interrupted call (EINTR) is retried, and any other failure stops the loop and leaves the
// remainder to std::random_device.
void RandomBytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < n) {  // no getrandom: the library's source of randomness
        std::random_device rd;
        // Each rd() result is cut to its low eight bits, one call per missing byte; bytes already
        // delivered are kept.
        for (; got < n; ++got) out[got] = static_cast<unsigned char>(rd());
    }
}

struct Sublanguage {
    std::string_view territory;
    std::uint16_t sub;
};
// Several codes share a primary id and differ only in sublanguage: nb, no and nn all use 0x14, so
// nn_NO gives 2 << 10 | 0x14 = 0x0814.
struct Language {
    std::string_view code;
    std::uint16_t primary;
    std::initializer_list<Sublanguage> territories;  // the first one is the default
};

// Windows language ids are MAKELANGID(primary, sublanguage) = sublanguage << 10 | primary.
const Language kLanguages[] = {
    {"de", 0x07, {{"DE", 1}, {"CH", 2}, {"AT", 3}, {"LU", 4}, {"LI", 5}}},
    {"fr", 0x0C, {{"FR", 1}, {"BE", 2}, {"CA", 3}, {"CH", 4}, {"LU", 5}, {"MC", 6}}},
    {"it", 0x10, {{"IT", 1}, {"CH", 2}}},
    {"rm", 0x17, {{"CH", 1}}},
    {"en",
     0x09,
     {{"US", 1},
      {"GB", 2},
      {"AU", 3},
      {"CA", 4},
      {"NZ", 5},
      {"IE", 6},
      {"ZA", 7},
      {"JM", 8},
      {"BZ", 10},
      {"TT", 11},
      {"ZW", 12},
      {"PH", 13},
      {"IN", 16},
      {"MY", 17},
      {"SG", 18}}},
    {"es", 0x0A, {{"ES", 3},  {"MX", 2},  {"GT", 4},  {"CR", 5},  {"PA", 6},
                  {"DO", 7},  {"VE", 8},  {"CO", 9},  {"PE", 10}, {"AR", 11},
                  {"EC", 12}, {"CL", 13}, {"UY", 14}, {"PY", 15}, {"BO", 16},
                  {"SV", 17}, {"HN", 18}, {"NI", 19}, {"PR", 20}, {"US", 21}}},
    {"pt", 0x16, {{"BR", 1}, {"PT", 2}}},
    {"nl", 0x13, {{"NL", 1}, {"BE", 2}}},
    {"fy", 0x62, {{"NL", 1}}},
    {"af", 0x36, {{"ZA", 1}}},
    {"sv", 0x1D, {{"SE", 1}, {"FI", 2}}},
    {"nb", 0x14, {{"NO", 1}}},
    {"no", 0x14, {{"NO", 1}}},
    {"nn", 0x14, {{"NO", 2}}},
    {"da", 0x06, {{"DK", 1}}},
    {"fi", 0x0B, {{"FI", 1}}},
    {"is", 0x0F, {{"IS", 1}}},
    {"fo", 0x38, {{"FO", 1}}},
    {"mt", 0x3A, {{"MT", 1}}},
    {"cy", 0x52, {{"GB", 1}}},
    {"pl", 0x15, {{"PL", 1}}},
    {"cs", 0x05, {{"CZ", 1}}},
    {"sk", 0x1B, {{"SK", 1}}},
    {"sl", 0x24, {{"SI", 1}}},
    {"hr", 0x1A, {{"HR", 1}, {"BA", 4}}},
    {"sr", 0x1A, {{"RS", 10}, {"BA", 7}}},
    {"bs", 0x1A, {{"BA", 5}}},
    {"hu", 0x0E, {{"HU", 1}}},
    {"ro", 0x18, {{"RO", 1}}},
    {"bg", 0x02, {{"BG", 1}}},
    {"el", 0x08, {{"GR", 1}}},
    {"tr", 0x1F, {{"TR", 1}}},
    {"ru", 0x19, {{"RU", 1}}},
    {"uk", 0x22, {{"UA", 1}}},
    {"be", 0x23, {{"BY", 1}}},
    {"et", 0x25, {{"EE", 1}}},
    {"lv", 0x26, {{"LV", 1}}},
    {"lt", 0x27, {{"LT", 1}}},
    {"sq", 0x1C, {{"AL", 1}}},
    {"ca", 0x03, {{"ES", 1}}},
    {"eu", 0x2D, {{"ES", 1}}},
    {"gl", 0x56, {{"ES", 1}}},
    {"ga", 0x3C, {{"IE", 2}}},
    {"lb", 0x6E, {{"LU", 1}}},
    {"he", 0x0D, {{"IL", 1}}},
    {"ar",
     0x01,
     {{"SA", 1},
      {"IQ", 2},
      {"EG", 3},
      {"LY", 4},
      {"DZ", 5},
      {"MA", 6},
      {"TN", 7},
      {"OM", 8},
      {"YE", 9},
      {"SY", 10},
      {"JO", 11},
      {"LB", 12},
      {"KW", 13},
      {"AE", 14},
      {"BH", 15},
      {"QA", 16}}},
    {"fa", 0x29, {{"IR", 1}}},
    {"hi", 0x39, {{"IN", 1}}},
    {"th", 0x1E, {{"TH", 1}}},
    {"vi", 0x2A, {{"VN", 1}}},
    {"id", 0x21, {{"ID", 1}}},
    {"ms", 0x3E, {{"MY", 1}, {"BN", 2}}},
    {"ja", 0x11, {{"JP", 1}}},
    {"ko", 0x12, {{"KR", 1}}},
    {"zh", 0x04, {{"TW", 1}, {"CN", 2}, {"HK", 3}, {"SG", 4}, {"MO", 5}}},
};

// Equals what the table gives en_US: 1 << 10 | 0x09.
constexpr std::uint16_t kEnglishUS = 0x0409;

}  // namespace

std::string NewGuid() {
    unsigned char b[16];
    RandomBytes(b, sizeof b);
    // Byte 6 keeps its low nibble and gets 4 as its high nibble, so the third group always starts
    // with 4. Byte 8 gets 10 as its top two bits, so the fourth group starts with 8, 9, A or B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4: random
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // 39 bytes hold 32 hex digits, 4 hyphens, 2 braces and the terminating NUL; bytes print in
    // array order as uppercase hex.
    char out[39];
    std::snprintf(out, sizeof out,
                  "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

std::uint16_t GetSystemDefaultLangID() {
    std::string_view locale;
    // The first variable that is set and non-empty wins, so an empty LC_ALL falls through to
    // LC_MESSAGES. With none set, the locale stays empty, matches no language and yields 0x0409.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    // language[_territory][.codeset][@modifier]
    std::size_t end = locale.find_first_of(".@");
    if (end != std::string_view::npos) locale = locale.substr(0, end);
    // "de_CH.UTF-8" has already become "de_CH". A hyphen also separates, so "pt-BR" splits like
    // "pt_BR"; without a separator the whole name is the language and the territory is empty.
    std::size_t sep = locale.find_first_of("_-");
    std::string language(locale.substr(0, sep));
    std::string territory(sep == std::string_view::npos ? std::string_view{}
                                                        : locale.substr(sep + 1));
    for (auto& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const Language& l : kLanguages) {
        if (l.code != language) continue;
        // The first listed territory serves when the territory is unknown or missing: "es" alone
        // gives 3 << 10 | 0x0A = 0x0C0A, while de_AT gives 3 << 10 | 0x07 = 0x0C07.
        std::uint16_t sub = l.territories.begin()->sub;
        for (const Sublanguage& t : l.territories) {
            if (t.territory == territory) sub = t.sub;
        }
        return static_cast<std::uint16_t>(sub << 10 | l.primary);
    }
    return kEnglishUS;  // "C", "POSIX", nothing, or a language Windows has no id for here
}

}  // namespace plat
