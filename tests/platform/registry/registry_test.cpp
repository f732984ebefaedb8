// The registry against its real store in a temporary machine root.
#include "platform/registry/registry.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "tests/support/AsUser.h"
#include "tests/support/Kill.h"
#include "tests/support/RegistryValues.h"
#include "tests/support/TestMachine.h"

using namespace plat;
using namespace plat::reg;
namespace fs = std::filesystem;

namespace {

using testsupport::InChild;

using testsupport::Bytes;
using testsupport::Dword;
using testsupport::Sz;

// Owns one registry handle. The constructor creates or opens the key and keeps the status in rc_.
// The destructor closes a nonzero handle, and copying is deleted so no handle is closed twice.
class Key {
  public:
    Key(HKEY root, std::string_view path, bool create = true) {
        // A failed open leaves the handle 0, as the status-code test checks, so the destructor
        // then closes nothing.
        rc_ = create ? RegCreateKey(root, path, &h_) : RegOpenKey(root, path, &h_);
    }
    ~Key() {
        if (h_) RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY h() const { return h_; }
    LONG rc() const { return rc_; }

    LONG Set(std::string_view name, DWORD type, const std::vector<std::uint8_t>& data) const {
        // The vector's size is the byte count, so an empty vector stores a value of length 0.
        return RegSetValueEx(h_, name, type, data.data(), static_cast<DWORD>(data.size()));
    }
    // The value's bytes; the status when it cannot be read.
    LONG Get(std::string_view name, std::vector<std::uint8_t>* data, DWORD* type = nullptr) const {
        DWORD size = 0;
        DWORD t = 0;
        // First query: without a buffer it reports only the size the value needs.
        LONG rc = RegQueryValueEx(h_, name, &t, nullptr, &size);
        if (rc != ERROR_SUCCESS) return rc;
        // One spare byte filled with a filler value; the second query's reported size then trims
        // the vector to exactly the returned bytes.
        data->assign(size + 1, 0xEE);
        rc = RegQueryValueEx(h_, name, &t, data->data(), &size);
        data->resize(size);
        // The type is handed out only on success of the first query and only when asked for.
        if (type) *type = t;
        return rc;
    }
    std::vector<std::string> Subkeys() const {
        std::vector<std::string> out;
        std::string n;
        // Walks indices from 0 until the first status other than success, which is
        // ERROR_NO_MORE_ITEMS at the end.
        for (DWORD i = 0; RegEnumKey(h_, i, &n) == ERROR_SUCCESS; ++i) out.push_back(n);
        return out;
    }
    std::vector<std::string> ValueNames() const {
        std::vector<std::string> out;
        std::string n;
        for (DWORD i = 0; RegEnumValue(h_, i, &n, nullptr, nullptr) == ERROR_SUCCESS; ++i)
            out.push_back(n);
        return out;
    }

  private:
    HKEY h_ = 0;
    LONG rc_ = 0;
};

// The one file in `dir` that holds a value (not a folder, not one of the store's own files).
fs::path OnlyValueFile(const fs::path& dir) {
    fs::path found;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string().rfind("@", 0) == 0) {
            EXPECT_TRUE(found.empty()) << "more than one value file in " << dir;
            found = e.path();
        }
    // Empty when the folder holds no value file.
    return found;
}

void WriteRaw(const fs::path& p, std::string_view content) {
    // Truncates and writes the exact bytes, so a test can put any content in place of a store
    // file.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadRaw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Drops to the unprivileged account `nobody` (only possible when the test runs as root).
bool BecomeNobody() {
    const auto nobody = testsupport::Nobody();
    // False when there is no such account or the switch fails.
    return nobody && testsupport::BecomeUser(*nobody, {});
}

// Each test gets a fresh TestMachine; MachineHive is the folder that holds HKEY_LOCAL_MACHINE.
class RegistryTest : public ::testing::Test {
  protected:
    testsupport::TestMachine machine;
    fs::path MachineHive() const { return machine.Root() / "registry" / "machine"; }
};

// Covers a string without terminator, an empty value, a double-terminated multi-string, a DWORD
// with all bits set, binary with zeros, non-ASCII names and the unnamed default value. Everything
// is read back through a path in other cases, opened without creating.
TEST_F(RegistryTest, ValuesOfEveryTypeComeBackByteForByte) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrovan\\Velquor");
    ASSERT_EQ(key.rc(), ERROR_SUCCESS);
    struct Row {
        const char* name;
        DWORD type;
        std::vector<std::uint8_t> data;
    };
    const Row rows[] = {
        {"Pfad_N", REG_SZ, Sz("C:\\Programme\\Velquor\\")},
        {"NoTerminator", REG_SZ, Bytes("abc")},
        {"Empty", REG_SZ, {}},
        {"Expand", REG_EXPAND_SZ, Sz("%ProgramFiles%\\x")},
        {"Multi", REG_MULTI_SZ, Bytes(std::string_view("eins\0zwei\0\0", 11))},
        {"Zahl", REG_DWORD, {0xff, 0xff, 0xff, 0xff}},
        {"Bin", REG_BINARY, {0, 1, 0, 0xfe, 0}},
        {"Umlaut Größe", REG_SZ, Sz("Zürich")},
        {"", REG_SZ, Sz("default value")},
    };
    for (const auto& r : rows) ASSERT_EQ(key.Set(r.name, r.type, r.data), ERROR_SUCCESS) << r.name;
    Key again(HKEY_LOCAL_MACHINE, "software\\KESTROVAN\\velquor", false);
    ASSERT_EQ(again.rc(), ERROR_SUCCESS);
    for (const auto& r : rows) {
        std::vector<std::uint8_t> data;
        DWORD type = 0;
        ASSERT_EQ(again.Get(r.name, &data, &type), ERROR_SUCCESS) << r.name;
        EXPECT_EQ(type, r.type) << r.name;
        EXPECT_EQ(data, r.data) << r.name;
    }
}

TEST_F(RegistryTest, StatusCodesOfTheWin32Face) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\A");
    ASSERT_EQ(key.Set("v", REG_SZ, Sz("hello")), ERROR_SUCCESS);

    // Preset to nonzero so the test shows that a failed open clears the handle.
    HKEY h = 0x1234;
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(h, 0u);
    // A path whose last part names a value is still looked up as a key, and fails.
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\v", &h), ERROR_FILE_NOT_FOUND)
        << "a value is no key";
    std::vector<std::uint8_t> data;
    EXPECT_EQ(key.Get("missing", &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValue(key.h(), "missing"), ERROR_FILE_NOT_FOUND);

    // Buffer too small: ERROR_MORE_DATA and the size needed, buffer untouched past its end.
    std::uint8_t small[3] = {};
    DWORD size = sizeof small;
    // Sz("hello") is five letters plus a terminator, so 6 bytes are needed; the 3-byte buffer gets
    // ERROR_MORE_DATA and size 6.
    EXPECT_EQ(RegQueryValueEx(key.h(), "v", nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 6u);

    // Handles: unknown, closed, zero.
    HKEY other = 0;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", &other), ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(other), ERROR_SUCCESS);
    // A closed handle, 0 and a number never handed out all count as invalid.
    for (HKEY bad : {other, HKEY{0}, HKEY{0x4242}}) {
        EXPECT_EQ(RegQueryValueEx(bad, "v", nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(bad), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegOpenKey(bad, "x", &h), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS) << "closing a root is harmless";

    std::string name;
    // The key holds one value, so value index 1 is past the end; it has no subkeys yet, so key
    // index 0 is too.
    EXPECT_EQ(RegEnumValue(key.h(), 1, &name, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(RegEnumKey(key.h(), 0, &name), ERROR_NO_MORE_ITEMS);

    // A key with subkeys is refused by RegDeleteKey and taken whole by RegDeleteTree.
    Key sub(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C");
    // A has subkey B, so A is refused. C has no subkeys and goes. The tree delete, named in lower
    // case, then takes A with B.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\B\\C"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\a"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\A"), ERROR_FILE_NOT_FOUND);
    // An empty path would be the root itself, which cannot be deleted.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesKeepTheirCaseAndAreFoundWithoutRegardToIt) {
    {
        // The block closes the writing handle before the key is opened again.
        Key key(HKEY_CURRENT_USER, "Software\\Kestrovan\\Velquor");
        ASSERT_EQ(key.Set("Kanton_J", REG_SZ, Sz("ZH")), ERROR_SUCCESS);
        ASSERT_EQ(key.Set("Ärger", REG_SZ, Sz("x")), ERROR_SUCCESS);
    }
    Key upper(HKEY_CURRENT_USER, "SOFTWARE\\KESTROVAN\\VELQUOR", false);
    ASSERT_EQ(upper.rc(), ERROR_SUCCESS);
    std::vector<std::uint8_t> data;
    EXPECT_EQ(upper.Get("KANTON_j", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("ZH"));
    // The stored name starts with an upper-case umlaut and the lookup uses the lower-case one.
    EXPECT_EQ(upper.Get("ärger", &data), ERROR_SUCCESS) << "umlauts fold too";
    // Writing under another case replaces the value and keeps the name as first written.
    ASSERT_EQ(upper.Set("KANTON_J", REG_SZ, Sz("BE")), ERROR_SUCCESS);
    // Sorted as Windows sorts: by the upper-cased names, Ä after the ASCII letters.
    EXPECT_EQ(upper.ValueNames(), (std::vector<std::string>{"Kanton_J", "Ärger"}));
    EXPECT_EQ(upper.Get("kanton_j", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("BE"));
    // Creating a key under another case opens the existing one.
    Key parent(HKEY_CURRENT_USER, "software\\kestrovan");
    Key same(HKEY_CURRENT_USER, "software\\kestrovan\\velQUOR");
    EXPECT_EQ(parent.Subkeys(), std::vector<std::string>{"Velquor"});
    // Both handles lead to one folder in the store.
    EXPECT_EQ(*KeyStorePath(same.h()), *KeyStorePath(upper.h()));
}

// Greek and Cyrillic letters have a case as the Latin ones do, and fold as the database's text
// comparison folds them; names written before they folded are still found in every case.
TEST_F(RegistryTest, GreekAndCyrillicNamesAreFoundWithoutRegardToCase) {
    struct Row {
        const char* made;
        const char* asked;
    };
    // Each row's first name is used both as a value name and as a subkey name; the second spells
    // the same letters in the other case.
    const Row rows[] = {
        {"\u0396\u03C5\u03C1\u03B9\u03C7\u03B7", "\u03B6\u03A5\u03A1\u0399\u03A7\u0397"},
        {"\u0426\u044E\u0440\u0438\u0445", "\u0446\u042E\u0420\u0418\u0425"},
        {"\u0451\u043B\u043A\u0430", "\u0401\u041B\u041A\u0410"},
    };
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Alphabete");
    for (const auto& r : rows) {
        ASSERT_EQ(key.Set(r.made, REG_SZ, Sz(r.made)), ERROR_SUCCESS) << r.made;
        Key made(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Alphabete\\") + r.made);
        ASSERT_EQ(made.rc(), ERROR_SUCCESS);
    }
    const fs::path dir = *KeyStorePath(key.h());
    // Looks up every spelling as a value and as a subkey. The counts must stay at three, which
    // proves that writing in another case made no second entry.
    auto findsAll = [&](const char* when) {
        std::vector<std::uint8_t> data;
        for (const auto& r : rows) {
            for (const char* name : {r.made, r.asked}) {
                EXPECT_EQ(key.Get(name, &data), ERROR_SUCCESS) << name << " " << when;
                EXPECT_EQ(data, Sz(r.made)) << name << " " << when;
                Key sub(HKEY_LOCAL_MACHINE, std::string("software\\ALPHABETE\\") + name, false);
                EXPECT_EQ(sub.rc(), ERROR_SUCCESS) << name << " " << when;
            }
        }
        EXPECT_EQ(key.ValueNames().size(), std::size(rows)) << when;
        EXPECT_EQ(key.Subkeys().size(), std::size(rows)) << when;
    };
    findsAll("as written");
    // Written again in the other case: the same value and key, in the case first written.
    for (const auto& r : rows) {
        ASSERT_EQ(key.Set(r.asked, REG_SZ, Sz(r.made)), ERROR_SUCCESS);
        // Only the constructor matters: it must open the existing subkey, not make a new one.
        Key again(HKEY_LOCAL_MACHINE, std::string("SOFTWARE\\Alphabete\\") + r.asked);
    }
    findsAll("written again");

    // The folder as the version before left it: value files named as created (its folding left
    // these letters as they are, so nothing needed an index file) and its marker.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".c") || name == ".folded") fs::remove(e.path());
    }
    WriteRaw(dir / ".index", "");
    for (const auto& r : rows)
        fs::rename(dir / ("@" + UpperCase(r.made)), dir / (std::string("@") + r.made));
    findsAll("in the older form");
    // One write converts the whole folder: marker present, ".index" gone, every value file under
    // its upper-cased name.
    ASSERT_EQ(key.Set(rows[0].asked, REG_SZ, Sz(rows[0].made)), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(dir / ".folded"));
    EXPECT_FALSE(fs::exists(dir / ".index"));
    for (const auto& r : rows) EXPECT_TRUE(fs::exists(dir / ("@" + UpperCase(r.made)))) << r.made;
    findsAll("put in order");
}

TEST_F(RegistryTest, NamesAHostFileNameCannotHoldRoundTrip) {
    const std::string longKey(255, 'k');
    const std::string longValue = "V" + std::string(400, 'x') + "ö";
    // These names include a slash, dot names, a leading '@', percent forms, a space, non-ASCII
    // letters and a 255-character key. Each is used as a subkey with a value of its own and as a
    // value of the root.
    const std::vector<std::string> names = {"a/b", ".",   "..",     ".hidden",   "@at",  "100%",
                                            "%41", "%~x", "sp ace", "ünïcødé/€", longKey};
    Key root(HKEY_LOCAL_MACHINE, "SOFTWARE\\Names");
    for (const auto& n : names) {
        Key k(root.h(), n);
        ASSERT_EQ(k.rc(), ERROR_SUCCESS) << n;
        ASSERT_EQ(k.Set(n, REG_SZ, Sz("key " + n)), ERROR_SUCCESS) << n;
        ASSERT_EQ(root.Set(n, REG_SZ, Sz(n)), ERROR_SUCCESS) << n;
    }
    ASSERT_EQ(root.Set(longValue, REG_BINARY, {1, 2}), ERROR_SUCCESS);

    std::set<std::string> expectKeys(names.begin(), names.end());
    const auto keys = root.Subkeys();
    // Compared as sets because the listing is sorted by upper-cased name, not by this vector's
    // order.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), expectKeys);
    auto values = root.ValueNames();
    expectKeys.insert(longValue);
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()), expectKeys);

    for (const auto& n : names) {
        const std::string upperName = UpperCase(n);
        // Opened by the upper-cased name without creating, so an escaped file name must still
        // fold.
        Key k(root.h(), upperName, false);
        ASSERT_EQ(k.rc(), ERROR_SUCCESS) << n;
        std::vector<std::uint8_t> data;
        EXPECT_EQ(k.Get(upperName, &data), ERROR_SUCCESS) << n;
        EXPECT_EQ(data, Sz("key " + n));
        EXPECT_EQ(root.Get(n, &data), ERROR_SUCCESS) << n;
        EXPECT_EQ(data, Sz(n));
    }
    std::vector<std::uint8_t> data;
    EXPECT_EQ(root.Get(UpperCase(longValue), &data), ERROR_SUCCESS);
    // Dropping the first character gives a different name that must not be found, even though it
    // shares the rest of the long name.
    EXPECT_EQ(root.Get(longValue.substr(1), &data), ERROR_FILE_NOT_FOUND);
    // An empty subpath clears everything below the handle's own key, which stays open and is then
    // listed as empty.
    EXPECT_EQ(RegDeleteTree(root.h(), ""), ERROR_SUCCESS);
    EXPECT_TRUE(root.Subkeys().empty());
    EXPECT_TRUE(root.ValueNames().empty());
}

TEST_F(RegistryTest, AnEnumerationWalksWhatItSawAtIndexZero) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Walk");
    for (const char* n : {"a", "b", "c"}) {
        ASSERT_EQ(key.Set(n, REG_SZ, Sz(n)), ERROR_SUCCESS);
        Key sub(key.h(), n);
    }
    std::string name;
    // Index 0 starts a walk and fixes the entries it will go through.
    ASSERT_EQ(RegEnumValue(key.h(), 0, &name, nullptr, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegEnumKey(key.h(), 0, &name), ERROR_SUCCESS);
    EXPECT_EQ(name, "a");
    // Removing what was seen first moves nothing under the walk's feet.
    ASSERT_EQ(RegDeleteValue(key.h(), "a"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKey(key.h(), "a"), ERROR_SUCCESS);
    // After "a" is gone, indices 1 and 2 still give "b" and "c", as they were at index 0, and
    // index 3 ends the walk.
    for (DWORD i = 1; i < 3; ++i) {
        const std::string expected(1, static_cast<char>('a' + i));
        ASSERT_EQ(RegEnumValue(key.h(), i, &name, nullptr, nullptr), ERROR_SUCCESS) << i;
        EXPECT_EQ(name, expected);
        ASSERT_EQ(RegEnumKey(key.h(), i, &name), ERROR_SUCCESS) << i;
        EXPECT_EQ(name, expected);
    }
    EXPECT_EQ(RegEnumKey(key.h(), 3, &name), ERROR_NO_MORE_ITEMS);
    // A new walk sees the key as it is now.
    EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(key.Subkeys(), (std::vector<std::string>{"b", "c"}));
}

TEST_F(RegistryTest, DamagedValueFilesReadAsMissing) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damaged");
    ASSERT_EQ(key.Set("keep", REG_SZ, Sz("intact")), ERROR_SUCCESS);
    Key lone(HKEY_LOCAL_MACHINE, "SOFTWARE\\Damaged\\Lone");
    ASSERT_EQ(lone.Set("Wert", REG_SZ, Sz("original value")), ERROR_SUCCESS);
    // The single value file of the subkey; each damage below is written over it.
    const fs::path file = OnlyValueFile(*KeyStorePath(lone.h()));
    const std::string good = ReadRaw(file);

    struct Damage {
        const char* what;
        std::string content;
    };
    std::string flipped = good;
    // The "missing checksum" case cuts the last four bytes, so the byte six from the end lies
    // before them. XOR 0x20 changes one bit.
    flipped[flipped.size() - 6] ^= 0x20;
    std::string longer = good + "x";
    const Damage damages[] = {
        {"empty file", ""},
        {"garbage", "this is not a value file at all, just text\n"},
        {"truncated header", good.substr(0, 10)},
        {"truncated data", good.substr(0, good.size() - 7)},
        {"missing checksum", good.substr(0, good.size() - 4)},
        {"one bit flipped in the data", flipped},
        {"trailing byte", longer},
    };
    // For each damage, the value is missing under either case and the listing is empty. Writing it
    // again in upper case brings back a value under that spelling.
    for (const auto& d : damages) {
        WriteRaw(file, d.content);
        std::vector<std::uint8_t> data;
        EXPECT_EQ(lone.Get("Wert", &data), ERROR_FILE_NOT_FOUND) << d.what;
        EXPECT_EQ(lone.Get("WERT", &data), ERROR_FILE_NOT_FOUND) << d.what;
        EXPECT_TRUE(lone.ValueNames().empty()) << d.what;
        // Writing the value again repairs it in its file. The name's case went with the damaged
        // file, so the value is made anew in the case it is written in.
        ASSERT_EQ(lone.Set("WERT", REG_SZ, Sz("new")), ERROR_SUCCESS) << d.what;
        EXPECT_EQ(lone.Get("wert", &data), ERROR_SUCCESS) << d.what;
        EXPECT_EQ(data, Sz("new"));
        EXPECT_EQ(lone.ValueNames(), std::vector<std::string>{"WERT"}) << d.what;
        // The repaired value lands in the same file, because the file is named by the upper-cased
        // name.
        EXPECT_EQ(OnlyValueFile(*KeyStorePath(lone.h())), file) << d.what;
    }
    std::vector<std::uint8_t> data;
    EXPECT_EQ(key.Get("keep", &data), ERROR_SUCCESS) << "neighbours are untouched";
}

TEST_F(RegistryTest, EightProcessesWritingOneKeyLoseNothing) {
    // The writers start together, held at a gate until all are there: every round meets the
    // others' writes, so a few rounds show what many rounds of writers started one after the
    // other would.
    constexpr int kWriters = 8;
    constexpr int kRounds = 30;
    const std::string payloads[] = {"short", std::string(3000, 'L'),
                                    "mittel-lang-" + std::string(200, 'm')};
    { Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy"); }
    int gate[2];
    // Each child blocks reading the pipe. Once the parent has closed its ends and each child has
    // closed its own write end, no write end is left, and every read returns at once.
    ASSERT_EQ(::pipe(gate), 0);

    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(gate[1]);
            char c = 0;
            (void)!::read(gate[0], &c, 1);  // returns when the test closes the gate's other end
            // Counts failed calls; the child's exit status is 1 if any failed.
            int bad = 0;
            for (int r = 0; r < kRounds; ++r) {
                HKEY h = 0;
                // Every writer opens the key afresh, also creating keys below it concurrently.
                if (RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\busy\\Shared Sub", &h) != 0) ++bad;
                RegCloseKey(h);
                if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\BUSY", &h) != 0) ++bad;
                const std::string own = "w" + std::to_string(w) + " round " + std::to_string(r);
                // The length includes the terminator, so the value compares equal to Sz of the
                // same text.
                if (RegSetValueEx(h, "Writer" + std::to_string(w), REG_SZ,
                                  reinterpret_cast<const std::uint8_t*>(own.c_str()),
                                  static_cast<DWORD>(own.size() + 1)) != 0)
                    ++bad;
                // (w + r) % 3 gives writers in the same round different payloads of 5, 3000 and
                // 212 bytes.
                const std::string& p = payloads[(w + r) % 3];
                if (RegSetValueEx(h, "Shared", REG_BINARY,
                                  reinterpret_cast<const std::uint8_t*>(p.data()),
                                  static_cast<DWORD>(p.size())) != 0)
                    ++bad;
                // The shared value is always one whole payload, never a mix or a gap.
                std::vector<std::uint8_t> buf(4096);
                DWORD size = static_cast<DWORD>(buf.size());
                if (RegQueryValueEx(h, "Shared", nullptr, buf.data(), &size) != 0) {
                    ++bad;
                } else {
                    const std::string seen(buf.begin(), buf.begin() + size);
                    if (seen != payloads[0] && seen != payloads[1] && seen != payloads[2]) ++bad;
                }
                RegCloseKey(h);
            }
            ::_exit(bad > 0 ? 1 : 0);
        }
        // The gate opens only after every child has been forked.
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A writer that saw a failure or a mixed value exits with 1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
    }
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Busy", false);
    for (int w = 0; w < kWriters; ++w) {
        std::vector<std::uint8_t> data;
        // Asked as "writer", written as "Writer"; each must hold its last round, 29.
        ASSERT_EQ(key.Get("writer" + std::to_string(w), &data), ERROR_SUCCESS) << w;
        EXPECT_EQ(data, Sz("w" + std::to_string(w) + " round " + std::to_string(kRounds - 1)));
    }
    EXPECT_EQ(key.Subkeys(), std::vector<std::string>{"Shared Sub"});
    // No temporary file is left behind (the store's index files are no temporaries).
    for (const auto& e : fs::directory_iterator(*KeyStorePath(key.h()))) {
        const std::string name = e.path().filename().string();
        // ".t" entries are temporaries of values and ".k" entries temporaries of keys.
        EXPECT_FALSE(name.starts_with(".t") || name.starts_with(".k")) << e.path();
    }
}

TEST_F(RegistryTest, AWriterKilledMidWriteLeavesTheOldOrTheNewValue) {
    // Two 1 MiB values make each write take long enough for a kill to land in the middle of it.
    const std::string a(1 << 20, 'a');
    const std::string b(1 << 20, 'b');
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Killed");
    ASSERT_EQ(key.Set("Big", REG_BINARY, Bytes(a)), ERROR_SUCCESS);
    for (int attempt = 0; attempt < 6; ++attempt) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY h = 0;
            // The child writes a and b in turn without end; only the SIGKILL below stops it.
            RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Killed", &h);
            for (int i = 0;; ++i) {
                const std::string& p = (i % 2) ? a : b;
                RegSetValueEx(h, "Big", REG_BINARY, reinterpret_cast<const std::uint8_t*>(p.data()),
                              static_cast<DWORD>(p.size()));
            }
        }
        // The delay grows by 7 ms per attempt, from 5 to 40 ms, so the kill lands at different
        // points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * attempt));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::vector<std::uint8_t> data;
        ASSERT_EQ(key.Get("Big", &data), ERROR_SUCCESS) << "attempt " << attempt;
        const std::string seen(data.begin(), data.end());
        EXPECT_TRUE(seen == a || seen == b)
            << "attempt " << attempt << ": a mix of " << seen.size() << " bytes";
        EXPECT_EQ(key.ValueNames(), std::vector<std::string>{"Big"});
    }
    // The next program that writes to the key clears what the killed writers left.
    EXPECT_EQ(InChild([] {
                  Key again(HKEY_LOCAL_MACHINE, "SOFTWARE\\Killed", false);
                  return again.Set("Other", REG_DWORD, Dword(1)) == ERROR_SUCCESS ? 0 : 1;
              }),
              0);
    // The later write in another process removed the killed writers' temporaries.
    for (const auto& e : fs::directory_iterator(*KeyStorePath(key.h())))
        EXPECT_FALSE(e.path().filename().string().starts_with(".t")) << e.path();
    // A leftover temporary file does not stop the key from being deleted.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Killed"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, AWriteRemovesTemporariesOfDeadWritersOnly) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leftovers");
    ASSERT_EQ(key.Set("Wert", REG_SZ, Sz("1")), ERROR_SUCCESS);
    const fs::path dir = *KeyStorePath(key.h());
    // The live writer is still running, mid-write as far as the store can tell.
    const testsupport::DeadAndLiveWriters writers;
    const std::string deadValue = ".t" + writers.Dead() + ".0.17";
    const std::string deadKey = ".k" + writers.Dead() + ".1.18";
    const std::string liveValue = ".t" + writers.Live() + ".0.19";
    const std::string liveKey = ".k" + writers.Live() + ".1.20";
    // The dead writer's value temporary is a file. Its key temporary is a folder holding a
    // 300-byte ".name"; it must go as a whole.
    WriteRaw(dir / deadValue, "half a value");
    WriteRaw(dir / liveValue, "half a value");
    fs::create_directory(dir / deadKey);
    WriteRaw(dir / deadKey / ".name", std::string(300, 'K'));
    fs::create_directory(dir / liveKey);

    // A later program writes one value of the key.
    EXPECT_EQ(InChild([] {
                  Key again(HKEY_LOCAL_MACHINE, "SOFTWARE\\Leftovers", false);
                  return again.Set("Wert", REG_SZ, Sz("2")) == ERROR_SUCCESS ? 0 : 1;
              }),
              0);
    EXPECT_FALSE(fs::exists(dir / deadValue));
    EXPECT_FALSE(fs::exists(dir / deadKey));
    EXPECT_TRUE(fs::exists(dir / liveValue)) << "a running writer keeps its temporary";
    EXPECT_TRUE(fs::exists(dir / liveKey));
    std::vector<std::uint8_t> data;
    EXPECT_EQ(key.Get("WERT", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("2"));
    EXPECT_EQ(key.ValueNames(), std::vector<std::string>{"Wert"});
}

TEST_F(RegistryTest, NamesAreFoundThroughTheCaseIndexAndOlderKeysGetOne) {
    {
        // The block closes the handle before the key is opened again without creating.
        Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Index");
        ASSERT_EQ(key.Set("Kanton_J", REG_SZ, Sz("ZH")), ERROR_SUCCESS);
        ASSERT_EQ(key.Set("\u00C4rger", REG_SZ, Sz("x")), ERROR_SUCCESS);
        ASSERT_EQ(key.Set("UPPER", REG_SZ, Sz("u")), ERROR_SUCCESS);
        Key sub(HKEY_LOCAL_MACHINE, "SOFTWARE\\Index\\Unter Schl\u00FCssel");
        ASSERT_EQ(sub.rc(), ERROR_SUCCESS);
    }
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Index", false);
    const fs::path dir = *KeyStorePath(key.h());
    // Looks up each value in another case and the subkey through a path in other cases.
    auto findsAll = [&](const char* when) {
        std::vector<std::uint8_t> data;
        for (const char* name : {"KANTON_J", "kanton_j", "\u00E4RGER", "upper"})
            EXPECT_EQ(key.Get(name, &data), ERROR_SUCCESS) << name << " " << when;
        HKEY h = 0;
        EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "software\\INDEX\\UNTER SCHL\u00DCSSEL", &h),
                  ERROR_SUCCESS)
            << when;
        RegCloseKey(h);
    };
    findsAll("with the index");

    // A key written before the index existed: its names are still found...
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(".c") || e.path().filename() == ".folded")
            fs::remove(e.path());
    // With the ".c" files and the marker gone, names must still be found.
    findsAll("without the index");
    // ...and the first write gives it the index.
    ASSERT_EQ(key.Set("Neu", REG_SZ, Sz("n")), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(dir / ".folded"));
    findsAll("with the rebuilt index");

    // With the index a look-up reads no listing of the folder: a value file put there behind
    // the store's back under a name of another form is none of the store's, for the look-up
    // in any case and for the listing alike.
    {
        Key elsewhere(HKEY_LOCAL_MACHINE, "SOFTWARE\\Elsewhere");
        ASSERT_EQ(elsewhere.Set("Decoy", REG_SZ, Sz("d")), ERROR_SUCCESS);
        // A copy of another key's value file, put here under "@Decoy", which is not the
        // upper-cased form of its name.
        fs::copy_file(OnlyValueFile(*KeyStorePath(elsewhere.h())), dir / "@Decoy");
    }
    std::vector<std::uint8_t> data;
    // With the index, neither spelling finds the copy, and the listing leaves it out.
    EXPECT_EQ(key.Get("Decoy", &data), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key.Get("DECOY", &data), ERROR_FILE_NOT_FOUND);
    const auto listed = key.ValueNames();
    EXPECT_EQ(std::find(listed.begin(), listed.end(), "Decoy"), listed.end());

    // A name deleted and written again takes its new case.
    ASSERT_EQ(RegDeleteValue(key.h(), "kanton_J"), ERROR_SUCCESS);
    EXPECT_EQ(key.Get("Kanton_J", &data), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(key.Set("KANTON_J", REG_SZ, Sz("BE")), ERROR_SUCCESS);
    EXPECT_EQ(key.Get("kanton_j", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("BE"));
    const auto names = key.ValueNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "KANTON_J"), names.end());
    // So does a deleted key.
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\INDEX\\unter schl\u00FCssel"),
              ERROR_SUCCESS);
    // A sibling whose name is the first word; the listing sorts by upper-cased name, so the
    // shorter "UNTER" comes first.
    Key again(HKEY_LOCAL_MACHINE, "SOFTWARE\\Index\\UNTER");
    Key recreated(HKEY_LOCAL_MACHINE, "SOFTWARE\\Index\\unter schl\u00FCssel");
    EXPECT_EQ(key.Subkeys(), (std::vector<std::string>{"UNTER", "unter schl\u00FCssel"}));
}

// The names of the entries in `dir` that are temporaries of writers (".t..." and ".k...").
std::vector<std::string> Temporaries(const fs::path& dir) {
    // Collects only names with these prefixes, so the store's index files and value files are
    // never counted.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".t") || name.starts_with(".k")) found.push_back(name);
    }
    return found;
}

TEST_F(RegistryTest, AHiveOfTheOlderFormIsReadAsItIsAndPutInOrderByItsNextWriter) {
    // A machine hive as the version before wrote it: value files named in the case their names
    // were created in, with index files from the upper-cased names; its key "Vorindex" as a
    // version before the index left it (no index files, no marker).
    fs::remove_all(MachineHive());
    fs::create_directories(MachineHive().parent_path());
    fs::copy(testsupport::FixturesDir() / "registry-old-form" / "machine", MachineHive(),
             fs::copy_options::recursive);
    const std::string longValue = "LANGER WERTNAME " + std::string(300, 'X');
    const std::string longKey = "langer schluessel " + std::string(230, 'K');
    struct Row {
        std::string key;  // asked in another case than stored
        std::string name;
        DWORD type;
        std::vector<std::uint8_t> data;
    };
    const std::string velquor = "software\\KESTROVAN\\velquor";
    // Names include the default value, a DWORD, a slash, a 316-character value name, a
    // 248-character key name and a subkey name with a non-ASCII letter.
    const std::vector<Row> rows = {
        {velquor, "pfad_n", REG_SZ, Sz("C:\\Programme\\Velquor\\")},
        {velquor, "db_pfad_j", REG_SZ, Sz("C:\\ProgramData\\Kestrovan\\Velquor\\")},
        {velquor, "KANTON_J", REG_SZ, Sz("ZH")},
        {velquor, "\u00E4RGER", REG_SZ, Sz("gross")},
        {velquor, "upper", REG_SZ, Sz("u")},
        {velquor, "", REG_SZ, Sz("Vorgabe")},
        {velquor, "zahl", REG_DWORD, Dword(42)},
        {velquor, "A/B", REG_SZ, Sz("slash")},
        {velquor, longValue, REG_SZ, Sz("long")},
        {velquor + "\\UNTER SCHL\u00DCSSEL", "wert", REG_SZ, Sz("unten")},
        {"SOFTWARE\\kestrovan\\" + longKey, "WERT", REG_SZ, Sz("lang")},
        {"software\\kestrovan\\VORINDEX", "kanton_j", REG_SZ, Sz("BE")},
        {"software\\kestrovan\\VORINDEX", "MIXED case", REG_SZ, Sz("m")},
    };
    // Opens each key without creating and compares type and bytes.
    auto readsAll = [&](const char* when) {
        for (const auto& r : rows) {
            Key key(HKEY_LOCAL_MACHINE, r.key, false);
            ASSERT_EQ(key.rc(), ERROR_SUCCESS) << r.key << " " << when;
            std::vector<std::uint8_t> data;
            DWORD type = 0;
            EXPECT_EQ(key.Get(r.name, &data, &type), ERROR_SUCCESS) << r.name << " " << when;
            EXPECT_EQ(type, r.type) << r.name << " " << when;
            EXPECT_EQ(data, r.data) << r.name << " " << when;
        }
    };
    readsAll("as found");
    Key key(HKEY_LOCAL_MACHINE, velquor, false);
    const fs::path dir = *KeyStorePath(key.h());
    // The names as stored in the fixture, which the listing must show in their own case. The long
    // one matches longValue only when case is ignored.
    const std::vector<std::string> stored = {
        "",         "a/b",        "DB_PFAD_J",
        "Kanton_J", "Pfad_N",     "UPPER",
        "Zahl",     "\u00C4rger", "Langer Wertname " + std::string(300, 'x')};
    // Sorted byte by byte so the comparison does not depend on the store's listing order.
    auto sortedNames = [](const Key& k) {
        auto names = k.ValueNames();
        std::sort(names.begin(), names.end());
        return names;
    };
    auto sortedStored = stored;
    std::sort(sortedStored.begin(), sortedStored.end());
    EXPECT_EQ(sortedNames(key), sortedStored);

    // The first writer moves every older value file to its upper-cased name's file; each
    // value written over, in another case, keeps the case of its name, also when a batch
    // writes it.
    ASSERT_EQ(key.Set("KANTON_J", REG_SZ, Sz("ZH")), ERROR_SUCCESS);
    {
        RegistryBatch batch;
        ASSERT_EQ(key.Set("PFAD_N", REG_SZ, Sz("C:\\Programme\\Velquor\\")), ERROR_SUCCESS);
        ASSERT_EQ(key.Set("Neu", REG_SZ, Sz("n")), ERROR_SUCCESS);
    }
    // Old value files and ".index" are gone; the upper-cased files and the marker are present.
    for (const char* gone : {"@Kanton_J", "@Pfad_N", ".index"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    for (const char* there : {"@KANTON_J", "@PFAD_N", "@NEU", ".folded"})
        EXPECT_TRUE(fs::exists(dir / there)) << there;
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".cv")) << e.path();
    sortedStored.push_back("Neu");
    std::sort(sortedStored.begin(), sortedStored.end());
    EXPECT_EQ(sortedNames(key), sortedStored);
    readsAll("after writes");

    // The key before the index gets it at its first write, and keeps its names.
    Key old(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrovan\\Vorindex", false);
    // The write uses another case than the stored "Mixed Case". The listing keeps the stored case
    // and the file takes the upper-cased name.
    ASSERT_EQ(old.Set("MIXED CASE", REG_SZ, Sz("m")), ERROR_SUCCESS);
    const fs::path oldDir = *KeyStorePath(old.h());
    EXPECT_TRUE(fs::exists(oldDir / ".folded"));
    EXPECT_TRUE(fs::exists(oldDir / "@MIXED CASE"));
    EXPECT_FALSE(fs::exists(oldDir / ".cvMIXED CASE"));
    EXPECT_EQ(sortedNames(old), (std::vector<std::string>{"Kanton_J", "Mixed Case"}));
    readsAll("with the rebuilt index");

    // A deleted value takes its index file with it; made again, it is a new value.
    ASSERT_EQ(RegDeleteValue(key.h(), "kanton_j"), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(dir / "@Kanton_J"));
    EXPECT_FALSE(fs::exists(dir / ".cvKANTON_J"));
    std::vector<std::uint8_t> data;
    EXPECT_EQ(key.Get("Kanton_J", &data), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(key.Set("KANTON_j", REG_SZ, Sz("BE")), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(dir / "@KANTON_J"));
    EXPECT_EQ(key.Get("kanton_J", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("BE"));
    const auto names = key.ValueNames();
    // The value is made again in its new case and is listed once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "KANTON_j"), 1) << "made again in its case";

    // An older value file whose index file was lost (as a power cut could lose one that was not
    // synced), in a folder as the version before left it: found in every case, as the listing
    // shows it, and written in place, also by a batch.
    Key lost(HKEY_LOCAL_MACHINE, "SOFTWARE\\Verloren");
    ASSERT_EQ(lost.Set("Kanton_J", REG_SZ, Sz("ZH")), ERROR_SUCCESS);
    const fs::path lostDir = *KeyStorePath(lost.h());
    // The upper-cased file is renamed to the name's own case and ".folded" to ".index": an
    // old-form folder whose index file for this value is gone.
    fs::rename(lostDir / "@KANTON_J", lostDir / "@Kanton_J");
    fs::rename(lostDir / ".folded", lostDir / ".index");
    EXPECT_EQ(lost.ValueNames(), std::vector<std::string>{"Kanton_J"});
    for (const char* spelling : {"Kanton_J", "KANTON_J", "kanton_j", "kANTON_j"}) {
        EXPECT_EQ(lost.Get(spelling, &data), ERROR_SUCCESS) << spelling;
        EXPECT_EQ(data, Sz("ZH")) << spelling;
    }
    // A batch in another process writes the value and commits. The file then moves to its
    // upper-cased name and the listed case stays the stored one.
    EXPECT_EQ(InChild([] {
                  RegistryBatch batch;
                  Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Verloren", false);
                  if (k.Set("Kanton_J", REG_SZ, Sz("BE")) != ERROR_SUCCESS) return 1;
                  return batch.Commit() == ERROR_SUCCESS ? 0 : 2;
              }),
              0);
    EXPECT_EQ(lost.ValueNames(), std::vector<std::string>{"Kanton_J"});
    EXPECT_FALSE(fs::exists(lostDir / "@Kanton_J"));
    ASSERT_EQ(lost.Get("kanton_J", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("BE"));
}

TEST_F(RegistryTest, ABatchShowsItsValuesToOtherProcessesWhenItCommits) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch");
    ASSERT_EQ(key.Set("Alt", REG_SZ, Sz("old")), ERROR_SUCCESS);
    ASSERT_EQ(key.Set("Weg", REG_SZ, Sz("to be deleted")), ERROR_SUCCESS);
    // What another process reads: 0 when every value is as `expected` says (no entry: missing).
    auto othersSee = [](std::map<std::string, std::string> expected) {
        return InChild([expected] {
            Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", false);
            int step = 1;
            for (const auto& [name, text] : expected) {
                std::vector<std::uint8_t> data;
                const LONG rc = k.Get(name, &data);
                if (text.empty() ? rc != ERROR_FILE_NOT_FOUND : (rc != 0 || data != Sz(text)))
                    return step;
                ++step;
            }
            return 0;
        });
    };
    {
        RegistryBatch batch;
        ASSERT_EQ(key.Set("Neu", REG_SZ, Sz("new")), ERROR_SUCCESS);
        ASSERT_EQ(key.Set("ALT", REG_SZ, Sz("changed")), ERROR_SUCCESS);
        ASSERT_EQ(key.Set("Kurz", REG_SZ, Sz("short-lived")), ERROR_SUCCESS);
        // The second write of the same value in another case replaces the first, and the delete
        // removes it, so a second delete finds nothing.
        ASSERT_EQ(key.Set("kurz", REG_SZ, Sz("shorter")), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteValue(key.h(), "KURZ"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValue(key.h(), "KURZ"), ERROR_FILE_NOT_FOUND);
        ASSERT_EQ(RegDeleteValue(key.h(), "weg"), ERROR_SUCCESS);
        // This thread reads what it wrote at once.
        std::vector<std::uint8_t> data;
        ASSERT_EQ(key.Get("neu", &data), ERROR_SUCCESS);
        EXPECT_EQ(data, Sz("new"));
        ASSERT_EQ(key.Get("alt", &data), ERROR_SUCCESS);
        EXPECT_EQ(data, Sz("changed"));
        EXPECT_EQ(key.Get("Kurz", &data), ERROR_FILE_NOT_FOUND);
        // Others see the values as they were; the deletion at once.
        EXPECT_EQ(othersSee({{"Alt", "old"}, {"Neu", ""}, {"Weg", ""}}), 0);
        // A process made by fork in the middle of the batch writes on its own.
        EXPECT_EQ(InChild([] {
                      Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Batch", false);
                      return k.Set("VomKind", REG_SZ, Sz("child")) == ERROR_SUCCESS ? 0 : 1;
                  }),
                  0);
        EXPECT_EQ(othersSee({{"VomKind", "child"}, {"Neu", ""}}), 0);

        // After the commit, others see the changed and new values and that "Kurz" is missing.
        EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
        EXPECT_EQ(othersSee({{"Alt", "changed"}, {"Neu", "new"}, {"Kurz", ""}}), 0);
        // A write after the commit is held back again until the next commit.
        ASSERT_EQ(key.Set("Spaet", REG_SZ, Sz("late")), ERROR_SUCCESS);
        EXPECT_EQ(othersSee({{"Spaet", ""}}), 0);
        // An enumeration shows what is in place, and so commits first.
        EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"Alt", "Neu", "Spaet", "VomKind"}));
        EXPECT_EQ(othersSee({{"Spaet", "late"}}), 0);
        // Left uncommitted on purpose; it must reach others when the batch ends at the close of
        // the scope.
        ASSERT_EQ(key.Set("Zuletzt", REG_SZ, Sz("last")), ERROR_SUCCESS);
    }
    EXPECT_EQ(othersSee({{"Zuletzt", "last"}}), 0);
    // A committed batch leaves no temporaries behind.
    EXPECT_TRUE(Temporaries(*KeyStorePath(key.h())).empty());
}

TEST_F(RegistryTest, ABatchKilledBeforeItsCommitLeavesEveryValueAsItWas) {
    constexpr int kValues = 200;
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Abgebrochen");
    for (int i = 0; i < kValues; ++i)
        ASSERT_EQ(key.Set("Wert" + std::to_string(i), REG_SZ, Sz("old")), ERROR_SUCCESS);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child overwrites all 200 values, adds 200 new ones and 200 in a new subkey, signals on
    // the pipe and waits until it is killed.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        RegistryBatch batch;
        Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Abgebrochen", false);
        Key sub(HKEY_LOCAL_MACHINE, "SOFTWARE\\Abgebrochen\\Neu Dazu");
        for (int i = 0; i < kValues; ++i) {
            k.Set("wert" + std::to_string(i), REG_SZ, Sz("new"));
            k.Set("Neu" + std::to_string(i), REG_SZ, Sz("new"));
            sub.Set("Neu" + std::to_string(i), REG_SZ, Sz("new"));
        }
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The read returns only after the child's writes are all done, so the kill hits before a
    // commit.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    std::vector<std::string> expected;
    for (int i = 0; i < kValues; ++i) {
        std::vector<std::uint8_t> data;
        ASSERT_EQ(key.Get("WERT" + std::to_string(i), &data), ERROR_SUCCESS) << i;
        EXPECT_EQ(data, Sz("old")) << i;
        expected.push_back("Wert" + std::to_string(i));
    }
    // Sorted by upper-cased name, the order the store lists in.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return UpperCase(a) < UpperCase(b);
    });
    EXPECT_EQ(key.ValueNames(), expected);
    Key sub(HKEY_LOCAL_MACHINE, "SOFTWARE\\Abgebrochen\\Neu Dazu", false);
    ASSERT_EQ(sub.rc(), ERROR_SUCCESS) << "a new key is made at once";
    EXPECT_TRUE(sub.ValueNames().empty());
    // The killed batch left its files under temporary names; the next writer of each key
    // removes them.
    const fs::path dir = *KeyStorePath(key.h());
    // 200 overwrites plus 200 new values in this key, one temporary each, so 400.
    EXPECT_EQ(Temporaries(dir).size(), std::size_t{2 * kValues});
    // A write to each key in another process removes that key's leftover temporaries.
    EXPECT_EQ(InChild([] {
                  Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Abgebrochen", false);
                  Key s(HKEY_LOCAL_MACHINE, "SOFTWARE\\Abgebrochen\\Neu Dazu", false);
                  return k.Set("Danach", REG_DWORD, Dword(1)) == ERROR_SUCCESS &&
                                 s.Set("Danach", REG_DWORD, Dword(1)) == ERROR_SUCCESS
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_TRUE(Temporaries(dir).empty());
    EXPECT_TRUE(Temporaries(*KeyStorePath(sub.h())).empty());
}

TEST_F(RegistryTest, ABatchCommitsOverWhatOtherWritersDidMeanwhile) {
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Meanwhile");
    ASSERT_EQ(key.Set("Bestehend", REG_SZ, Sz("before")), ERROR_SUCCESS);
    Key sub(HKEY_LOCAL_MACHINE, "SOFTWARE\\Meanwhile\\Sub");
    // Not scoped: the commit below happens while other changes are made in between.
    RegistryBatch batch;
    ASSERT_EQ(key.Set("Kanton_J", REG_SZ, Sz("batch")), ERROR_SUCCESS);
    ASSERT_EQ(key.Set("Bestehend", REG_SZ, Sz("batch")), ERROR_SUCCESS);
    ASSERT_EQ(sub.Set("Unten", REG_SZ, Sz("batch")), ERROR_SUCCESS);
    // Before the commit, another process makes one of the values in another case, deletes
    // another, and deletes a key the batch wrote into.
    ASSERT_EQ(InChild([] {
                  Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Meanwhile", false);
                  if (k.Set("KANTON_J", REG_SZ, Sz("other")) != ERROR_SUCCESS) return 1;
                  if (RegDeleteValue(k.h(), "Bestehend") != ERROR_SUCCESS) return 2;
                  return RegDeleteTree(k.h(), "Sub") == ERROR_SUCCESS ? 0 : 3;
              }),
              0);
    // The commit succeeds although the subkey it wrote into is gone.
    EXPECT_EQ(batch.Commit(), ERROR_SUCCESS);
    // The batch's writes come after: their data, in one file each, under the names as the
    // registry held them at the commit.
    EXPECT_EQ(key.ValueNames(), (std::vector<std::string>{"Bestehend", "KANTON_J"}));
    std::vector<std::uint8_t> data;
    ASSERT_EQ(key.Get("kanton_j", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("batch"));
    ASSERT_EQ(key.Get("bestehend", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, Sz("batch"));
    HKEY h = 0;
    // The write into the deleted subkey does not bring it back.
    EXPECT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Meanwhile\\Sub", &h), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(Temporaries(*KeyStorePath(key.h())).empty());
}

TEST_F(RegistryTest, ConcurrentBatchesIntoOneKeyLoseNothingAndDoubleNothing) {
    constexpr int kWriters = 4;
    constexpr int kOwn = 150;
    constexpr int kShared = 60;
    { Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gleichzeitig"); }
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            {
                RegistryBatch batch;
                Key k(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gleichzeitig", false);
                for (int i = 0; i < kOwn; ++i)
                    bad += k.Set("Eigen" + std::to_string(w) + "_" + std::to_string(i), REG_SZ,
                                 Sz("w" + std::to_string(w))) != ERROR_SUCCESS;
                // The shared names in a case of each writer's own.
                for (int i = 0; i < kShared; ++i) {
                    std::string name = "Geteilt" + std::to_string(i);
                    if (w % 2) name = UpperCase(name);
                    if (w == 2) name[0] = 'g';
                    bad += k.Set(name, REG_SZ, Sz("w" + std::to_string(w))) != ERROR_SUCCESS;
                }
                bad += batch.Commit() != ERROR_SUCCESS;
            }
            ::_exit(bad ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
    }
    Key key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gleichzeitig", false);
    const auto names = key.ValueNames();
    // 4 × 150 own names plus 60 shared ones gives 660.
    EXPECT_EQ(names.size(), std::size_t{kWriters * kOwn + kShared});
    std::set<std::string> writers;
    for (int w = 0; w < kWriters; ++w) writers.insert("w" + std::to_string(w));
    for (int i = 0; i < kShared; ++i) {
        const std::string name = "geteilt" + std::to_string(i);
        // Each shared name must be listed once, whatever case each batch used.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [&](const std::string& n) { return EqualsNoCase(n, name); }),
                  1)
            << name;
        std::vector<std::uint8_t> data;
        ASSERT_EQ(key.Get(name, &data), ERROR_SUCCESS) << name;
        // data.end() - 1 drops the terminator; the value must come whole from one writer.
        EXPECT_TRUE(writers.count(std::string(data.begin(), data.end() - 1))) << name;
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kOwn; ++i) {
            std::vector<std::uint8_t> data;
            ASSERT_EQ(key.Get("EIGEN" + std::to_string(w) + "_" + std::to_string(i), &data),
                      ERROR_SUCCESS);
            EXPECT_EQ(data, Sz("w" + std::to_string(w)));
        }
    EXPECT_TRUE(Temporaries(*KeyStorePath(key.h())).empty());
}

TEST_F(RegistryTest, NewKeysAndValuesTakeTheDefaultAclOfTheirParent) {
    Key key(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared");
    const fs::path dir = *KeyStorePath(key.h());
    // The default ACL gives "nobody" full rights; a file system without ACLs skips the test.
    acl_t def = acl_from_text("u::rwx,g::r-x,o::---,u:nobody:rwx,m::rwx");
    ASSERT_NE(def, nullptr);
    const int rc = acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, def);
    acl_free(def);
    if (rc != 0) GTEST_SKIP() << "no POSIX ACLs on this file system";

    Key child(key.h(), "Sub\\Deeper");
    ASSERT_EQ(child.rc(), ERROR_SUCCESS);
    ASSERT_EQ(key.Set("Wert", REG_SZ, Sz("x")), ERROR_SUCCESS);
    auto accessAcl = [](const fs::path& p) {
        acl_t acl = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
        char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE);
        std::string s = text ? text : "";
        acl_free(text);
        acl_free(acl);
        return s;
    };
    EXPECT_NE(accessAcl(dir / "Sub").find("u:nobody:rwx"), std::string::npos)
        << accessAcl(dir / "Sub");
    // The mask must also allow rwx, or the named entry would grant less.
    EXPECT_NE(accessAcl(dir / "Sub").find("m::rwx"), std::string::npos) << accessAcl(dir / "Sub");
    EXPECT_NE(accessAcl(*KeyStorePath(child.h())).find("u:nobody:rwx"), std::string::npos);
    const std::string valueAcl = accessAcl(OnlyValueFile(dir));
    EXPECT_NE(valueAcl.find("u:nobody:rwx"), std::string::npos) << valueAcl;
    // The value file gets nobody's entry with a mask of rw-.
    EXPECT_NE(valueAcl.find("m::rw-"), std::string::npos) << valueAcl;
}

// On a machine root that root laid out for every user, each user keeps HKEY_CURRENT_USER in
// their own data home: the shared root takes no names from users.
TEST_F(RegistryTest, AnUnprivilegedUserMakesItsOwnTreeAndIsKeptOutOfOthers) {
    // The child must switch to nobody, which only root can do.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    // The machine hive belongs to root; its Restricted key is for root alone.
    {
        Key open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrovan\\Velquor");
        ASSERT_EQ(open.Set("Pfad_N", REG_SZ, Sz("C:\\P\\")), ERROR_SUCCESS);
    }
    Key restricted(HKEY_LOCAL_MACHINE, "SOFTWARE\\Restricted");
    ASSERT_EQ(restricted.Set("secret", REG_SZ, Sz("x")), ERROR_SUCCESS);
    // owner_all leaves root alone with rights on the key's folder.
    fs::permissions(*KeyStorePath(restricted.h()), fs::perms::owner_all);
    const fs::path users = machine.Root() / "registry" / "users";

    // Each step returns its own code from 10 to 18, so a failure names the step.
    const int rc = InChild([&]() -> int {
        if (!BecomeNobody()) return 10;
        HKEY h = 0;
        // HKCU is made on first use, in the user's part of the machine root.
        if (RegCreateKey(HKEY_CURRENT_USER, "Software\\Kestrovan\\Velquor", &h) != 0) return 11;
        const std::string v = "3";
        // Size 2 stores "3" with its terminator.
        if (RegSetValueEx(h, "Sprache", REG_SZ, reinterpret_cast<const std::uint8_t*>(v.c_str()),
                          2) != 0)
            return 12;
        RegCloseKey(h);
        // The machine hive is readable, not writable.
        if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrovan\\Velquor", &h) != 0) return 13;
        DWORD size = 0;
        // "C:\P\" is five characters plus a terminator, so the reported size is 6.
        if (RegQueryValueEx(h, "Pfad_N", nullptr, nullptr, &size) != 0 || size != 6) return 14;
        if (RegSetValueEx(h, "Pfad_N", REG_SZ, reinterpret_cast<const std::uint8_t*>("y"), 2) !=
            ERROR_ACCESS_DENIED)
            return 15;
        if (RegDeleteValue(h, "Pfad_N") != ERROR_ACCESS_DENIED) return 16;
        RegCloseKey(h);
        if (RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", &h) != ERROR_ACCESS_DENIED) return 17;
        if (RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Restricted", &h) != ERROR_ACCESS_DENIED)
            return 18;
        return 0;
    });
    ASSERT_EQ(rc, 0) << "step that failed in the child";

    struct stat st {};
    ASSERT_EQ(::stat(users.c_str(), &st), 0);
    // The shared users folder stays 0755 and has no folder for nobody.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "no user may add names to the shared root";
    EXPECT_FALSE(fs::exists(users / "nobody"));
    const fs::path home = testsupport::UserHome(*testsupport::Nobody()) / ".local" / "share";
    const fs::path hive = plat::UserPartFolder(home, machine.Root()) / "registry";
    // Both the user's part folder and its registry folder belong to nobody and are private, 0700.
    for (const fs::path& dir : {hive.parent_path(), hive}) {
        ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    std::string stored;
    // The value's bytes are looked for in the files of the folder whose name folds to that key's,
    // in the user's own tree.
    for (const auto& e : fs::recursive_directory_iterator(hive))
        if (e.is_regular_file() &&
            EqualsNoCase(e.path().parent_path().filename().string(), "velquor"))
            stored += ReadRaw(e.path());
    EXPECT_NE(stored.find('3'), std::string::npos) << "Sprache kept in the user's own tree";
}

TEST_F(RegistryTest, RootWritingIntoAUsersHiveHandsWhatItMakesToThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // A machine root that a user laid out, later written by a program run as root.
    { Key touch(HKEY_LOCAL_MACHINE, ""); }
    ASSERT_EQ(::chown(MachineHive().c_str(), pw->pw_uid, pw->pw_gid), 0);
    Key key(HKEY_LOCAL_MACHINE, "SYSTEM\\Printer\\Settings");
    ASSERT_EQ(key.Set("Wert", REG_SZ, Sz("root")), ERROR_SUCCESS);
    // The folders and value file root made in the user's hive belong to that user.
    for (const fs::path& p : {MachineHive() / "SYSTEM", *KeyStorePath(key.h()),
                              OnlyValueFile(*KeyStorePath(key.h()))}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid) << p;
    }
    // As nobody, the child must be able to add a subkey and overwrite the value root wrote.
    const int rc = InChild([&]() -> int {
        if (!BecomeNobody()) return 10;
        HKEY h = 0;
        if (RegCreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Printer\\Settings\\More", &h) != 0) return 11;
        RegCloseKey(h);
        if (RegOpenKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Printer\\Settings", &h) != 0) return 12;
        return RegSetValueEx(h, "Wert", REG_SZ, reinterpret_cast<const std::uint8_t*>("u"), 2) == 0
                   ? 0
                   : 13;
    });
    EXPECT_EQ(rc, 0);
}

TEST(RegistryRootNames, ShortAndLongNamesInAnyCase) {
    struct Row {
        const char* name;
        HKEY key;
    };
    // Short and long root names match in any case. A path, a partial long name and an empty name
    // give 0.
    const Row rows[] = {{"HKLM", HKEY_LOCAL_MACHINE},
                        {"hkey_local_machine", HKEY_LOCAL_MACHINE},
                        {"HKCU", HKEY_CURRENT_USER},
                        {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                        {"HKCR", HKEY_CLASSES_ROOT},
                        {"HKU", HKEY_USERS},
                        {"HKEY_USERS", HKEY_USERS},
                        {"HKLM\\SOFTWARE", 0},
                        {"HKEY_LOCAL", 0},
                        {"", 0}};
    for (const auto& r : rows) EXPECT_EQ(RootFromName(r.name), r.key) << r.name;
}

}  // namespace
