// The launcher's registry layer against the real registry of a temporary machine.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/core/registry/ModRegistry.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "tests/support/RegistryValues.h"
#include "tests/support/TestMachine.h"

using namespace plat;
using namespace plat::reg;

namespace {

// Checks the launcher's registry helpers against a registry held by the fixture's TestMachine.
// Store and Load call the registry functions directly, so each expectation sets the helper against
// what an installer would have written, or against the bytes that really landed. SetUp clears
// strRegKey and strRegKey2003 and calls InitRegistryKeys before every test, so kProduct and kOld
// are the keys in use. The setting tables wipe both SOFTWARE trees between rows, so no row sees
// another row's values.
constexpr const char* kProduct = "SOFTWARE\\Kestrovan\\Velquor";
// Machine-setting fallbacks are looked up under this key whatever key was asked for, as the end of
// ReadMachineSettingFallsBackToTheOldKey shows.
constexpr const char* kOld = "SOFTWARE\\Kestrovan\\Velquor\\2003";

using testsupport::Bytes;
using testsupport::Dword;
using testsupport::Sz;

// A value stored with the registry functions themselves, as an installer would.
struct Stored {
    HKEY hive;
    std::string key;
    std::string name;
    DWORD type;
    // Handed to RegSetValueEx unchanged, so a text row carries its own NUL only when built with
    // Sz; Bytes rows store text without one.
    std::vector<std::uint8_t> data;
};

// Creates the key, or opens it if it exists, and writes one value. An ASSERT failure here only
// leaves Store: the calling test goes on, and the key handle is not closed.
void Store(const Stored& s) {
    HKEY h = 0;
    ASSERT_EQ(RegCreateKey(s.hive, s.key, &h), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(h, s.name, s.type, s.data.data(), static_cast<DWORD>(s.data.size())),
              ERROR_SUCCESS);
    RegCloseKey(h);
}

// Returns the stored type and exact bytes of a value, or nullopt when the key or the value is
// missing. The first query passes no buffer and learns only the type and size.
std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> Load(HKEY hive, std::string_view key,
                                                                std::string_view name) {
    HKEY h = 0;
    if (RegOpenKey(hive, key, &h) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> result;
    if (RegQueryValueEx(h, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        // One spare byte over the reported size; the resize after the second read keeps exactly
        // the stored bytes, including a NUL that Store wrote. The second query's result is not
        // checked.
        std::vector<std::uint8_t> data(size + 1);
        RegQueryValueEx(h, name, &type, data.data(), &size);
        data.resize(size);
        result.emplace(type, std::move(data));
    }
    // Reached both when the value exists and when it does not, so the key is closed in either
    // case.
    RegCloseKey(h);
    return result;
}

// The TestMachine member is built before SetUp runs. SetUp has to clear the two keys first because
// InitRegistryKeys leaves keys that are already set, so a value a previous test put there would
// otherwise survive.
class ModRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        strRegKey.clear();
        strRegKey2003.clear();
        InitRegistryKeys();
    }
    testsupport::TestMachine machine;
};

// After SetUp the keys have their defaults; a second InitRegistryKeys keeps values set by hand.
TEST_F(ModRegistryTest, InitRegistryKeysLeavesKeysThatAreAlreadySet) {
    EXPECT_EQ(strRegKey, kProduct);
    EXPECT_EQ(strRegKey2003, kOld);
    strRegKey = "SOFTWARE\\Kestrovan\\Fendrisk";
    strRegKey2003 = "SOFTWARE\\Kestrovan\\Fendrisk";
    InitRegistryKeys();
    EXPECT_EQ(strRegKey, "SOFTWARE\\Kestrovan\\Fendrisk");
    EXPECT_EQ(strRegKey2003, "SOFTWARE\\Kestrovan\\Fendrisk");
}

TEST_F(ModRegistryTest, ReadRegistryValueByType) {
    struct Row {
        const char* what;
        DWORD type;
        std::vector<std::uint8_t> data;
        RegistryValue expected;
    };
    // For text types, the expected string ends at the first NUL. A REG_DWORD reads as a signed
    // int32: {1, 2} is taken little-endian as 0x0201 = 513, while five bytes are no number and
    // give the default. The stored marker "{leer}" also gives the default, and the 5001-character
    // row must still arrive whole.
    const Row rows[] = {
        {"text", REG_SZ, Sz("C:\\Velquor\\"), std::string("C:\\Velquor\\")},
        {"text without NUL: the whole buffer", REG_SZ, Bytes("abc"), std::string("abc")},
        {"text cut at its first NUL", REG_SZ, Bytes(std::string_view("ab\0cd\0", 6)),
         std::string("ab")},
        {"empty text of size 0", REG_SZ, {}, std::string()},
        {"expandable text is not expanded", REG_EXPAND_SZ, Sz("%TEMP%\\x"),
         std::string("%TEMP%\\x")},
        {"multi-string: its first string", REG_MULTI_SZ,
         Bytes(std::string_view("first\0second\0\0", 14)), std::string("first")},
        {"raw bytes end at the first zero", REG_BINARY, {'A', 'B', 0, 'C'}, std::string("AB")},
        {"number", REG_DWORD, Dword(5), std::int32_t{5}},
        {"number, signed", REG_DWORD, Dword(-1), std::int32_t{-1}},
        {"umlauts pass as UTF-8", REG_SZ, Sz("Zürich"), std::string("Zürich")},
        {"text longer than the first read", REG_SZ, Sz(std::string(5000, 'x') + "y"),
         std::string(5000, 'x') + "y"},
        {"number of fewer bytes", REG_DWORD, {1, 2}, std::int32_t{0x0201}},
        {"stored marker reads as missing", REG_SZ, Sz("{leer}"), std::string("#fehlt#")},
        {"number of the wrong size reads as missing",
         REG_DWORD,
         {1, 2, 3, 4, 5},
         std::string("#fehlt#")},
    };
    // Every row overwrites the same value "Wert" and reads it back as "wert", so name lookup
    // ignores case and no wipe is needed between rows.
    for (const auto& r : rows) {
        Store({HKEY_LOCAL_MACHINE, kProduct, "Wert", r.type, r.data});
        EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kProduct, "wert", "#fehlt#"), r.expected)
            << r.what;
    }
    // A missing value in an existing key gives the default. The lngRegResult that follows is the
    // result of closing the key, not of the failed query.
    EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, kProduct, "Other", "{na}"),
              RegistryValue(std::string("{na}")));
    EXPECT_EQ(lngRegResult, ERROR_SUCCESS) << "the close after a failed query";
    // A missing key gives the default too, and here lngRegResult keeps ERROR_FILE_NOT_FOUND from
    // the failed open.
    EXPECT_EQ(ReadRegistryValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", "Wert", "{na}"),
              RegistryValue(std::string("{na}")));
    EXPECT_EQ(lngRegResult, ERROR_FILE_NOT_FOUND);
}

// ReadSetting tries the user hive, then the machine hive, then the default. An empty user value
// counts as absent, but an empty machine value is returned as it is. Numbers come back as decimal
// text, and quotes are stripped even from the default. Name matching ignores case, as "JAHR_J"
// finds "Jahr_J".
TEST_F(ModRegistryTest, ReadSettingPrefersTheUserThenTheMachineThenTheDefault) {
    struct Row {
        const char* what;
        std::vector<Stored> stored;
        const char* name;
        const char* defaultValue;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"empty user value falls back to the machine",
         {{HKEY_CURRENT_USER, kProduct, "Sprache", REG_SZ, Sz("")},
          {HKEY_LOCAL_MACHINE, kProduct, "Sprache", REG_SZ, Sz("3")}},
         "Sprache",
         "0",
         "3"},
        {"no user value, empty machine value: empty, not the default",
         {{HKEY_LOCAL_MACHINE, kProduct, "Sprache", REG_SZ, Sz("")}},
         "Sprache",
         "0",
         ""},
        {"neither: the default", {}, "Sprache", "0", "0"},
        {"user value wins",
         {{HKEY_CURRENT_USER, kProduct, "Jahr_J", REG_SZ, Sz("2009")},
          {HKEY_LOCAL_MACHINE, kProduct, "Jahr_J", REG_SZ, Sz("2005")}},
         "JAHR_J",
         "",
         "2009"},
        {"number as text",
         {{HKEY_CURRENT_USER, kProduct, "ShowDialog_J", REG_DWORD, Dword(5)}},
         "ShowDialog_J",
         "0",
         "5"},
        {"negative number",
         {{HKEY_LOCAL_MACHINE, kProduct, "AllowWebupdate", REG_DWORD, Dword(-1)}},
         "AllowWebupdate",
         "",
         "-1"},
        {"a user number 0 is no empty text",
         {{HKEY_CURRENT_USER, kProduct, "ShowDialog_J", REG_DWORD, Dword(0)},
          {HKEY_LOCAL_MACHINE, kProduct, "ShowDialog_J", REG_SZ, Sz("1")}},
         "ShowDialog_J",
         "",
         "0"},
        {"quotes around and inside are removed",
         {{HKEY_CURRENT_USER, kProduct, "ServerInterface_J", REG_SZ, Sz("\"http://a/\"b\"\"")}},
         "ServerInterface_J",
         "",
         "http://a/b"},
        {"stored marker: the default",
         {{HKEY_CURRENT_USER, kProduct, "Benutzer", REG_SZ, Sz("{leer}")}},
         "Benutzer",
         "#fehlt#",
         "#fehlt#"},
        {"quotes in the default go too", {}, "Benutzer", "\"x\"", "x"},
    };
    for (const auto& r : rows) {
        RegDeleteTree(HKEY_CURRENT_USER, "SOFTWARE");
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
        for (const auto& s : r.stored) Store(s);
        // strRegKey equals kProduct here, set by SetUp.
        EXPECT_EQ(ReadSetting(strRegKey, r.name, r.defaultValue), r.expected) << r.what;
    }
}

// ReadMachineSetting reads only the machine hive. It takes the asked name under the asked key; if
// that value is missing or empty, it takes the fallback name under strRegKey2003, with quotes
// stripped ("\"C:\\Alt\\\"" gives C:\Alt\), and after that the default.
TEST_F(ModRegistryTest, ReadMachineSettingFallsBackToTheOldKey) {
    struct Row {
        const char* what;
        std::vector<Stored> stored;
        const char* name;
        const char* fallback;
        const char* defaultValue;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"value under the product key",
         {{HKEY_LOCAL_MACHINE, kProduct, "DB_PFAD_J", REG_SZ, Sz("C:\\Daten\\")},
          {HKEY_LOCAL_MACHINE, kOld, "DB_Pfad", REG_SZ, Sz("C:\\Alt\\")}},
         "DB_Pfad_J",
         "DB_Pfad",
         "{na}",
         "C:\\Daten\\"},
        {"missing: the old key's value",
         {{HKEY_LOCAL_MACHINE, kOld, "DB_PFAD", REG_SZ, Sz("\"C:\\Alt\\\"")}},
         "DB_Pfad_J",
         "DB_Pfad",
         "{na}",
         "C:\\Alt\\"},
        {"empty: the old key's value",
         {{HKEY_LOCAL_MACHINE, kProduct, "Pfad_J", REG_SZ, Sz("")},
          {HKEY_LOCAL_MACHINE, kOld, "Pfad", REG_SZ, Sz("C:\\Prog\\")}},
         "Pfad_J",
         "Pfad",
         "",
         "C:\\Prog\\"},
        {"empty, and no old value: the empty default",
         {{HKEY_LOCAL_MACHINE, kProduct, "Pfad_J", REG_SZ, Sz("")}},
         "Pfad_J",
         "Pfad",
         "",
         ""},
        {"neither: the default", {}, "Pfad_N", "Pfad", "#fehlt#", "#fehlt#"},
        {"the user hive plays no part",
         {{HKEY_CURRENT_USER, kProduct, "Pfad_N", REG_SZ, Sz("C:\\User\\")}},
         "Pfad_N",
         "Pfad",
         "{na}",
         "{na}"},
    };
    for (const auto& r : rows) {
        RegDeleteTree(HKEY_CURRENT_USER, "SOFTWARE");
        RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
        for (const auto& s : r.stored) Store(s);
        EXPECT_EQ(ReadMachineSetting(strRegKey, r.name, r.defaultValue, r.fallback), r.expected)
            << r.what;
    }
    // The fallback is read under strRegKey2003 whatever key was asked for.
    RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE");
    // The fallback value lies only under the old key, while the asked key below does not even
    // exist.
    Store({HKEY_LOCAL_MACHINE, kOld, "Pfad", REG_SZ, Sz("C:\\Alt\\")});
    EXPECT_EQ(ReadMachineSetting("SOFTWARE\\Tollgrave\\ExportVelquor", "ProgramPath", "", "Pfad"),
              "C:\\Alt\\");
}

// WriteRegistryValue stores REG_SZ text with a trailing NUL, trimmed of spaces at both ends only.
// Empty or all-space text stores a lone NUL; tabs and UTF-8 bytes stay as given.
TEST_F(ModRegistryTest, WriteRegistryValueStoresTrimmedTextWithItsNul) {
    struct Row {
        const char* text;
        std::vector<std::uint8_t> stored;
    };
    const Row rows[] = {
        {"  C:\\Velquor Daten\\  ", Sz("C:\\Velquor Daten\\")},
        {"", Sz("")},
        {"     ", Sz("")},
        {"\tTab\t", Sz("\tTab\t")},  // only spaces are trimmed
        {"Größe", Sz("Größe")},
    };
    for (const auto& r : rows) {
        // Load finding the value proves that the missing intermediate levels of this nested key
        // were created.
        WriteRegistryValue(HKEY_CURRENT_USER, strRegKey + "\\2010\\N\\ZH", "UJ_Shw", r.text);
        EXPECT_EQ(lngRegResult, ERROR_SUCCESS);
        const auto v = Load(HKEY_CURRENT_USER, strRegKey + "\\2010\\N\\ZH", "UJ_Shw");
        ASSERT_TRUE(v) << r.text;
        EXPECT_EQ(v->first, REG_SZ) << r.text;
        EXPECT_EQ(v->second, r.stored) << r.text;
    }
    // A key that cannot be created: nothing is written and nothing is reported.
    WriteRegistryValue(HKEY{0x4242}, strRegKey, "Jahr_J", "2009");
    EXPECT_NE(lngRegResult, ERROR_SUCCESS);
    EXPECT_FALSE(Load(HKEY_CURRENT_USER, strRegKey, "Jahr_J"));
}

// Deleting from a missing key creates nothing. Key names match whatever their case. Deleting one
// value leaves its sibling in place, and deleting a missing value leaves the key.
TEST_F(ModRegistryTest, KeyExistsAndDeleteValueNeverComplain) {
    EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, strRegKey));
    DeleteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Pfad_J");  // missing key: nothing
    EXPECT_FALSE(RegistryKeyExists(HKEY_CURRENT_USER, strRegKey)) << "nothing was created";

    const std::string virtualStore = "Software\\Classes\\VirtualStore\\MACHINE\\" + strRegKey;
    WriteRegistryValue(HKEY_CURRENT_USER, virtualStore, "Pfad_J", "C:\\x\\");
    WriteRegistryValue(HKEY_CURRENT_USER, virtualStore, "DB_Pfad_J", "C:\\y\\");
    EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, UpperCase(virtualStore)));
    DeleteRegistryValue(HKEY_CURRENT_USER, virtualStore, "PFAD_J");
    EXPECT_EQ(lngRegResult, ERROR_SUCCESS);
    EXPECT_FALSE(Load(HKEY_CURRENT_USER, virtualStore, "Pfad_J"));
    EXPECT_TRUE(Load(HKEY_CURRENT_USER, virtualStore, "DB_Pfad_J"));
    DeleteRegistryValue(HKEY_CURRENT_USER, virtualStore, "Pfad_J");  // missing value: nothing
    EXPECT_TRUE(RegistryKeyExists(HKEY_CURRENT_USER, virtualStore));
}

}  // namespace
