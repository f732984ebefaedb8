/*
 * Checks two helpers. NewGuid must give random version-4 GUIDs in braced, uppercase registry form.
 * GetSystemDefaultLangID must turn the POSIX locale variables into Windows language ids. The
 * language tests clear LC_ALL, LC_MESSAGES and LANG before each test and restore their earlier
 * values afterwards, so the host's locale neither changes the results nor is lost.
 */
#include "platform/misc/misc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

namespace {

TEST(NewGuid, IsARandomVersion4GuidInRegistryForm) {
    // The third group begins with the version digit 4 and the fourth group with a variant digit
    // from 8 to B. Hex digits are uppercase only.
    const std::regex form(
        "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string g = plat::NewGuid();
        EXPECT_TRUE(std::regex_match(g, form)) << g;
        seen.insert(g);
    }
    // 200 calls must give 200 distinct values.
    EXPECT_EQ(seen.size(), 200u);
}

class LangIdTest : public ::testing::Test {
  protected:
    // Only variables that were set are saved, so TearDown sets back exactly those and leaves the
    // others unset.
    void SetUp() override {
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(LangIdTest, MapsTheLocaleToTheWindowsLanguageId) {
    struct Case {
        const char* locale;
        std::uint16_t id;
    } cases[] = {
        {"de_CH.UTF-8", 0x0807}, {"de_DE", 0x0407},       {"de_AT.UTF-8", 0x0C07},
        {"de_LU", 0x1007},       {"de_LI.UTF-8", 0x1407}, {"fr_CH.UTF-8", 0x100C},
        {"fr_FR", 0x040C},       {"fr_BE.UTF-8", 0x080C}, {"fr_CA", 0x0C0C},
        {"fr_LU", 0x140C},       {"it_CH.UTF-8", 0x0810}, {"it_IT@euro", 0x0410},
        {"en_US.UTF-8", 0x0409}, {"en_GB", 0x0809},       {"rm_CH.UTF-8", 0x0417},
        {"de", 0x0407},          {"fr_XX", 0x040C},       {"it", 0x0410},
        {"C", 0x0409},           {"POSIX", 0x0409},       {"C.UTF-8", 0x0409},
        {"xx_YY", 0x0409},       {"pt_BR.UTF-8", 0x0416}, {"DE_ch", 0x0807},
        {"fy_NL.UTF-8", 0x0462}, {"fy", 0x0462},          {"mt_MT", 0x043A},
        {"cy_GB.UTF-8", 0x0452}, {"af_ZA", 0x0436},       {"fo_FO", 0x0438},
    };
    // A missing region gives the language's main id, as "de" gives 0x0407. An unknown region falls
    // back the same way, as fr_XX does. Case, encoding and @modifier are ignored. C, POSIX and
    // unknown languages give 0x0409.
    for (const auto& c : cases) {
        ::setenv("LANG", c.locale, 1);
        EXPECT_EQ(plat::GetSystemDefaultLangID(), c.id) << c.locale;
    }
    ::unsetenv("LANG");
    // With none of the three variables set, the result is also 0x0409.
    EXPECT_EQ(plat::GetSystemDefaultLangID(), 0x0409);
}

TEST_F(LangIdTest, TheFirstSetVariableWins) {
    ::setenv("LANG", "it_CH.UTF-8", 1);
    ::setenv("LC_MESSAGES", "fr_CH.UTF-8", 1);
    ::setenv("LC_ALL", "", 1);  // set but empty: not taken
    // LC_ALL is empty and so is skipped. LC_MESSAGES then wins over LANG, and fr_CH gives 0x100C.
    EXPECT_EQ(plat::GetSystemDefaultLangID(), 0x100C);
    ::setenv("LC_ALL", "de_CH.UTF-8", 1);
    EXPECT_EQ(plat::GetSystemDefaultLangID(), 0x0807);
}

}  // namespace
