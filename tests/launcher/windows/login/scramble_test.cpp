// The stored form of passwords: Windows-1252 codes combined with the one-byte key.
#include <gtest/gtest.h>

#include "launcher/core/LauncherState.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/windows/login/ScramblePassword.h"
#include "platform/machine/encoding.h"
#include "tests/support/LauncherTest.h"

namespace {

// UTF-8 of the Windows-1252 bytes.
std::string Ansi(std::initializer_list<unsigned char> bytes) {
    std::string s;
    for (unsigned char b : bytes) plat::text::AppendUtf8(plat::text::Cp1252Char(b), s);
    return s;
}

TEST(ScramblePassword, EachCharactersAnsiCodeIsCombinedWithTheKey) {
    // A 0x41 -> 0xF2, b 0x62 -> 0xD1, € 0x80 -> 0x33, ä 0xE4 -> 0x57, ³ 0xB3 -> 0x00
    EXPECT_EQ(ScramblePassword("Ab\xE2\x82\xAC\xC3\xA4\xC2\xB3", ScrambleWay::EveryCharacter, 0xB3),
              Ansi({0xF2, 0xD1, 0x33, 0x57, 0x00}));
    // Codes that Windows-1252 leaves undefined keep their C1 characters both ways.
    EXPECT_EQ(ScramblePassword("2", ScrambleWay::EveryCharacter, 0xB3), Ansi({0x81}));
    // A character outside the code page is taken as "?".
    EXPECT_EQ(ScramblePassword("\xCE\xA9", ScrambleWay::EveryCharacter, 0xB3), Ansi({'?' ^ 0xB3}));
    // The same key undoes it: every code maps to one code and back.
    for (int b = 1; b < 256; ++b) {
        const std::string c = Ansi({static_cast<unsigned char>(b)});
        const std::string once = ScramblePassword(c, ScrambleWay::EveryCharacter, 0x5A);
        EXPECT_EQ(CharacterCount(once), 1u) << b;
        EXPECT_EQ(ScramblePassword(once, ScrambleWay::EveryCharacter, 0x5A), c) << b;
    }
}

TEST(ScramblePassword, TheTwoWaysOfChoosingTheCharacters) {
    struct Case {
        const char* text;
        std::string trimmedLength;  // the characters scrambled by the login's way
    };
    const Case cases[] = {
        {"abc", "abc"},
        {"abc  ", "abc"},
        {"  abc", "  a"},
        {" abc ", " ab"},
        {"   ", ""},
        {"", ""},
        {"a\tb ", "a\tb"},                          // only spaces count as blanks
        {"\xC3\xA4\xC3\xB6 ", "\xC3\xA4\xC3\xB6"},  // characters, not bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScramblePassword(c.text, ScrambleWay::TrimmedLength, 0x21),
                  ScramblePassword(c.trimmedLength, ScrambleWay::EveryCharacter, 0x21))
            << c.text;
        EXPECT_EQ(CharacterCount(ScramblePassword(c.text, ScrambleWay::EveryCharacter, 0x21)),
                  CharacterCount(c.text))
            << c.text;
    }
}

class ScrambleKey : public testsupport::LauncherTest {
  protected:
    void SetUp() override { InitRegistryKeys(); }
};

TEST_F(ScrambleKey, TheMachineMayNameAnotherKey) {
    EXPECT_EQ(PasswordScrambleKey(), kDefaultScrambleKey);
    struct Case {
        plat::DWORD type;
        std::string text;
        std::uint32_t number;
        std::uint8_t key;
    };
    const Case cases[] = {
        {plat::reg::REG_DWORD, "", 0x5A, 0x5A},
        {plat::reg::REG_DWORD, "", 255, 255},
        {plat::reg::REG_DWORD, "", 0, kDefaultScrambleKey},
        {plat::reg::REG_DWORD, "", 256, kDefaultScrambleKey},
        {plat::reg::REG_SZ, "90", 0, 90},
        {plat::reg::REG_SZ, " 7 ", 0, 7},
        {plat::reg::REG_SZ, "0x5A", 0, kDefaultScrambleKey},
        {plat::reg::REG_SZ, "", 0, kDefaultScrambleKey},
        {plat::reg::REG_SZ, "-3", 0, kDefaultScrambleKey},
    };
    for (const Case& c : cases) {
        if (c.type == plat::reg::REG_DWORD) {
            plat::reg::HKEY key = 0;
            ASSERT_EQ(plat::reg::RegCreateKey(HKEY_LOCAL_MACHINE, strRegKey, &key),
                      plat::ERROR_SUCCESS);
            const std::uint32_t n = c.number;
            plat::reg::RegSetValueEx(key, kScrambleKeyValue, plat::reg::REG_DWORD,
                                     reinterpret_cast<const std::uint8_t*>(&n), sizeof n);
            plat::reg::RegCloseKey(key);
        } else {
            WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, kScrambleKeyValue, c.text);
        }
        EXPECT_EQ(PasswordScrambleKey(), c.key) << c.text << c.number;
    }
    WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, kScrambleKeyValue, "33");
    EXPECT_EQ(ScramblePassword("A", ScrambleWay::EveryCharacter), Ansi({'A' ^ 33}));
}

TEST(ScramblePassword, Windows1252Text) {
    EXPECT_TRUE(IsWindows1252Text("Passw\xC3\xB6rter \xE2\x82\xAC \xC2\xB3"));
    EXPECT_TRUE(IsWindows1252Text(""));
    EXPECT_FALSE(IsWindows1252Text("\xCE\xA9"));           // Ω
    EXPECT_FALSE(IsWindows1252Text("a\xF0\x9F\x94\x91"));  // a key emoji
    EXPECT_FALSE(IsWindows1252Text("\xFF"));               // no UTF-8
}

}  // namespace
