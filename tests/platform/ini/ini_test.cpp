#include "platform/ini/ini.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine/encoding.h"
#include "tests/support/AsUser.h"
#include "tests/support/Kill.h"
#include "tests/support/MemoryLimit.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::ini;
using testsupport::TestMachine;

constexpr const char* kFile = R"(C:\Velquor\QelBmps\ZH\formset.ini)";

// A file as editors and installers leave them: BOM, CR LF, comments, stray lines, duplicates.
const std::string kContent =
    "\xEF\xBB\xBF; module version\r\n"
    "[formset]\r\n"
    "version = 2024.1.3  \r\n"
    "VERSION=ignored duplicate\r\n"
    "a line without an equals sign\r\n"
    "quoted=\"  spaced value  \"\r\n"
    "single='x'\r\n"
    "half=\"open\r\n"
    "empty=\r\n"
    "  indented key  =  v  \r\n"
    ";commented=yes\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "version=other\r\n"
    "[FORMSET]\r\n"
    "late=second section of the same name\r\n";

std::string Get(std::string_view section, std::string_view key, std::string_view def = "DEF",
                plat::DWORD size = 256) {
    std::string returned = "#";
    plat::DWORD n = GetPrivateProfileString(section, key, def, &returned, size, kFile);
    EXPECT_EQ(n, plat::text::CharacterCount(returned));
    return returned;
}

class IniTest : public ::testing::Test {
  protected:
    TestMachine m;
};

TEST_F(IniTest, ReadsValuesAsTheProfileFunctionsDo) {
    m.WriteFile(kFile, kContent);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"formset", "version", "2024.1.3"},
        {"FormSet", "Version", "2024.1.3"},
        {" formset ", " version ", "2024.1.3"},
        {"formset", "a line without an equals sign", "DEF"},
        {"formset", "quoted", "  spaced value  "},
        {"formset", "single", "x"},
        {"formset", "half", "\"open"},
        {"formset", "empty", ""},
        {"formset", "indented key", "v"},
        {"formset", "commented", "DEF"},
        {"formset", ";commented", "DEF"},
        {"formset", "late", "DEF"},
        {"other", "version", "other"},
        {"missing", "version", "DEF"},
        {"formset", "missing", "DEF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << "/" << c.key;
    EXPECT_EQ(ReadProfileString("formset", "version", "", kFile), "2024.1.3");
    EXPECT_EQ(SectionNames(kFile), (std::vector<std::string>{"formset", "Other"}));
}

TEST_F(IniTest, TheBufferLimitsWhatIsReturned) {
    const std::string longValue(10000, 'x');
    m.WriteFile(kFile, "[s]\nlong=" + longValue + "\nafter=ok\nu=\xC3\xA4\xC3\xA4\n");
    EXPECT_EQ(Get("s", "long", "", 128), std::string(127, 'x'));
    EXPECT_EQ(Get("s", "long", "", 20000), longValue);
    EXPECT_EQ(Get("s", "after", "", 128), "ok");  // the long line does not swallow the next
    EXPECT_EQ(Get("s", "after", "", 1), "");
    // The buffer counts characters, not bytes.
    EXPECT_EQ(Get("s", "u", "", 2), "\xC3\xA4");
    EXPECT_EQ(Get("s", "u", "", 3), "\xC3\xA4\xC3\xA4");
    EXPECT_EQ(Get("s", "missing", "default   ", 4), "def");
    std::string untouched = "#";
    EXPECT_EQ(GetPrivateProfileString("s", "after", "", &untouched, 0, kFile), 0u);
    EXPECT_EQ(untouched, "#");
}

TEST_F(IniTest, AMissingFileOrFolderGivesTheDefaultWithoutTrailingBlanks) {
    EXPECT_EQ(Get("formset", "version", "#fehlt#  "), "#fehlt#");
    EXPECT_EQ(ReadProfileString("s", "k", " d ", R"(Q:\nowhere.ini)"), " d");
}

TEST_F(IniTest, WritesChangeOnlyTheirLinesAndKeepLineEndingsAndBom) {
    m.WriteFile(kFile, kContent);
    ASSERT_TRUE(WritePrivateProfileString("FORMSET", "Version", "2025.0.1", kFile));
    ASSERT_TRUE(WritePrivateProfileString("other", "new", "n", kFile));
    ASSERT_TRUE(WritePrivateProfileString("formset", "added", "a", kFile));
    ASSERT_TRUE(WritePrivateProfileString("Neu", "k", "v", kFile));
    std::string expected = kContent;
    auto replace = [&](const std::string& from, const std::string& to) {
        auto at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    replace("version = 2024.1.3  \r\n", "version=2025.0.1\r\n");
    replace(";commented=yes\r\n", ";commented=yes\r\nadded=a\r\n");
    replace("version=other\r\n", "version=other\r\nnew=n\r\n");
    expected += "[Neu]\r\nk=v\r\n";
    EXPECT_EQ(m.ReadFile(kFile), expected);
    EXPECT_EQ(Get("formset", "version"), "2025.0.1");

    ASSERT_TRUE(
        WritePrivateProfileString("formset", "version", nullptr, kFile));  // all of its lines
    EXPECT_EQ(Get("formset", "version"), "DEF");
    ASSERT_TRUE(WritePrivateProfileString("other", nullptr, nullptr, kFile));
    EXPECT_EQ(Get("other", "new"), "DEF");
    EXPECT_EQ(SectionNames(kFile), (std::vector<std::string>{"formset", "Neu"}));
    EXPECT_EQ(m.ReadFile(kFile).substr(0, 3), "\xEF\xBB\xBF");
    ASSERT_TRUE(WritePrivateProfileString("nothing", nullptr, nullptr, kFile));
    ASSERT_TRUE(WritePrivateProfileString("Neu", "nothing", nullptr, kFile));
}

TEST_F(IniTest, WritesCreateTheFileAndKeepLfAndTheModeOfAnExistingOne) {
    fs::create_directories(m.Host(R"(C:\Velquor\QelBmps\ZH)"));
    ASSERT_TRUE(WritePrivateProfileString("formset", "version", "1", kFile));
    EXPECT_EQ(m.ReadFile(kFile), "[formset]\r\nversion=1\r\n");

    m.WriteFile(kFile, "[a]\nx=1");  // LF, no line end at the end
    ::chmod(m.Host(kFile).c_str(), 0640);
    ASSERT_TRUE(WritePrivateProfileString("a", "y", "2", kFile));
    EXPECT_EQ(m.ReadFile(kFile), "[a]\nx=1\ny=2\n");
    EXPECT_EQ(fs::status(m.Host(kFile)).permissions(), static_cast<fs::perms>(0640));

    int entries = 0;
    for ([[maybe_unused]] const auto& e :
         fs::directory_iterator(m.Host(R"(C:\Velquor\QelBmps\ZH)")))
        ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left behind";
}

// A write killed at any moment leaves the file old or new, and beside it at most what the next
// write into the folder removes once the killed writer is gone.
TEST_F(IniTest, AWriteKilledAtAnyMomentLeavesNothingForGood) {
    const fs::path folder = m.Host(R"(C:\Velquor\QelBmps\ZH)");
    fs::create_directories(folder);
    ASSERT_TRUE(WritePrivateProfileString("formset", "version", "0", kFile));
    const std::string big(1 << 20, 'x');
    for (int round = 0; round < 30; ++round) {
        testsupport::KillDuringWork(
            std::chrono::microseconds(300 * round), [] { return true; },
            [&, i = 0]() mutable {
                WritePrivateProfileString("formset", "version", (std::to_string(i++) + big).c_str(),
                                          kFile);
            });
        const std::string version = ReadProfileString("formset", "version", "", kFile);
        EXPECT_FALSE(version.empty()) << "round " << round << ": the file is whole";
    }
    ASSERT_TRUE(WritePrivateProfileString("formset", "version", "done", kFile));
    EXPECT_EQ(testsupport::FolderEntries(folder), std::vector<std::string>{"formset.ini"});
}

// An account that may write a profile but make no file in its folder (a folder of root's, the
// file the account's) gets the file rewritten in place. A disk too full for the new contents,
// or a size limit that ends the writer at its first write past it, leaves the whole old file:
// the room is taken before the first old byte is overwritten. The folder is a small file system
// of its own, in a mount namespace of a child process.
TEST_F(IniTest, AWriteInPlaceThatCannotFinishLeavesTheWholeOldFile) {
    const auto user = testsupport::Nobody();
    if (!testsupport::IsRoot() || !user) GTEST_SKIP() << "needs root and a second account";
    const fs::path folder = m.Host(R"(C:\Velquor\QelBmps\ZH)");
    fs::create_directories(folder);
    fs::permissions(m.Root(), static_cast<fs::perms>(0755));
    // The key comes first, so a file cut anywhere loses every line after it.
    std::string old = "[formset]\r\nversion=1\r\n";
    for (int i = 0; old.size() < 6000; ++i) old += "line" + std::to_string(i) + "=kept\r\n";
    const std::string value(5000, 'v');
    enum Outcome { kOld = 1, kNew = 2, kNeither = 3 };
    struct Case {
        const char* what;
        bool fill;         // the disk filled up to the last page
        rlim_t sizeLimit;  // the writer's file size limit
        bool written;
        Outcome outcome;
    } cases[] = {
        {"room enough", false, RLIM_INFINITY, true, kNew},
        {"a full disk", true, RLIM_INFINITY, false, kOld},
        {"killed at its first write past its size limit", false, 6000, false, kOld},
    };
    for (const Case& c : cases) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
                ::_exit(77);
            const fs::path file = folder / "formset.ini";
            std::ofstream(file, std::ios::binary) << old;
            if (::chown(file.c_str(), user->uid, user->gid) != 0) ::_exit(78);
            if (c.fill) {
                std::ofstream filler(folder / "filler", std::ios::binary);
                const std::string page(4096, 'f');
                while (filler.write(page.data(), page.size()) && filler.flush()) {
                }
            }
            const int writer = testsupport::InChild([&] {
                if (!testsupport::DropRights(*user, {})) return 79;
                const rlimit limit{c.sizeLimit, c.sizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                return WritePrivateProfileString("formset", "version", value.c_str(), kFile) ? 0
                                                                                             : 1;
            });
            const std::string now = testsupport::ReadHostFile(file);
            std::string expected = old;
            expected.replace(expected.find("version=1"), 9, "version=" + value);
            const int outcome = now == old ? kOld : now == expected ? kNew : kNeither;
            ::_exit(outcome * 10 + (writer == 0 ? 0 : writer == 1 ? 1 : 2));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to mount a small file system";
        EXPECT_EQ(WEXITSTATUS(status) / 10, c.outcome)
            << c.what << " (1: the old file, 2: the new one, 3: neither)";
        EXPECT_EQ(WEXITSTATUS(status) % 10, c.written ? 0 : 1)
            << c.what << " (0: written, 1: refused, 2: the writer was ended)";
    }
}

// A stray CR at the very end ends no line: what is added after it goes on a line of its own,
// and the CR stays where it was.
TEST_F(IniTest, ALoneCrEndingTheLastLineStaysWhenALineIsAddedAfterIt) {
    struct Case {
        const char* what;
        std::string before;
        const char* section;
        std::string after;
    } cases[] = {
        {"LF file, key added to the section", "[a]\nx=1\r", "a", "[a]\nx=1\r\ny=2\n"},
        {"LF file, section added", "[a]\nx=1\r", "b", "[a]\nx=1\r\n[b]\ny=2\n"},
        {"CR LF file", "[a]\r\nx=1\r", "a", "[a]\r\nx=1\r\ny=2\r\n"},
        {"only a header", "[a]\r", "a", "[a]\r\ny=2\r\n"},
        {"UTF-16, LF", testsupport::Utf16leFile("[a]\nx=1\r"), "a",
         testsupport::Utf16leFile("[a]\nx=1\r\ny=2\n")},
    };
    for (const auto& c : cases) {
        m.WriteFile(kFile, c.before);
        ASSERT_TRUE(WritePrivateProfileString(c.section, "y", "2", kFile)) << c.what;
        EXPECT_EQ(m.ReadFile(kFile), c.after) << c.what;
        EXPECT_EQ(Get("a", "x"), c.before.find('x') == std::string::npos ? "DEF" : "1") << c.what;
        EXPECT_EQ(Get(c.section, "y"), "2") << c.what;
    }
}

TEST_F(IniTest, RefusesWritesThatCouldNotBeReadBackOrHaveNowhereToGo) {
    m.WriteFile(kFile, "[a]\r\nx=1\r\n");
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"a", "x", "1\r\ny=injected"},
        {"a", "x\nz", "1"},
        {"a]\n[b", "x", "1"},
        {"a", "k=v", "1"},
        {"a", " [b]", "1"},  // would start a section of its own
        {"a", ";x", "1"},    // would be a comment
        {"", "x", "1"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, kFile)) << c.value;
    EXPECT_EQ(m.ReadFile(kFile), "[a]\r\nx=1\r\n");
    EXPECT_FALSE(WritePrivateProfileString("a", "x", "1", R"(C:\No\Folder\f.ini)"));
    EXPECT_FALSE(WritePrivateProfileString("a", "x", "1", R"(C:\Velquor)"));  // a folder
}

TEST_F(IniTest, Utf16FilesAreReadAndWrittenBackInUtf16) {
    m.WriteFile(kFile, testsupport::Utf16leFile("[formset]\r\nversion=7\r\n"));
    EXPECT_EQ(Get("formset", "version"), "7");
    ASSERT_TRUE(WritePrivateProfileString("formset", "version", "8", kFile));
    EXPECT_EQ(m.ReadFile(kFile), testsupport::Utf16leFile("[formset]\r\nversion=8\r\n"));
}

TEST_F(IniTest, LinesAWriteDoesNotTouchKeepTheirBytes) {
    const std::string loneSurrogate("\x00\xD8", 2);  // U+D800 with no partner
    struct Case {
        const char* what;
        std::string before;  // the file
        std::string after;   // the file after version=8 is written
    } cases[] = {
        {"UTF-16, a lone surrogate in another line",
         testsupport::Utf16leFile("[formset]\r\nversion=7\r\nname=") + loneSurrogate +
             testsupport::Utf16le("\r\n"),
         testsupport::Utf16leFile("[formset]\r\nversion=8\r\nname=") + loneSurrogate +
             testsupport::Utf16le("\r\n")},
        {"UTF-16, an odd last byte",
         testsupport::Utf16leFile("[formset]\r\nversion=7\r\nx=1") + "\x41",
         testsupport::Utf16leFile("[formset]\r\nversion=8\r\nx=1") + "\x41"},
        {"UTF-8 with a byte that is no part of any character",
         "\xEF\xBB\xBF[formset]\nversion=7\nname=Z\xFCrich\n",
         "\xEF\xBB\xBF[formset]\nversion=8\nname=Z\xFCrich\n"},
    };
    for (const auto& c : cases) {
        m.WriteFile(kFile, c.before);
        ASSERT_TRUE(WritePrivateProfileString("formset", "version", "8", kFile)) << c.what;
        EXPECT_EQ(m.ReadFile(kFile), c.after) << c.what;
        EXPECT_EQ(Get("formset", "version"), "8") << c.what;
    }
}

TEST_F(IniTest, AFileThatIsNoValidUtf8IsReadAndWrittenAsWindows1252) {
    // As an installer on Windows writes it: ANSI, no byte-order mark.
    m.WriteFile(kFile,
                "[Steuer]\r\nNEW_DB_PFAD=C:\\Daten\\Z\xFCrich \x80\r\n[Gr\xF6\xDF"
                "e]\r\nk=1\r\n");
    EXPECT_EQ(Get("Steuer", "NEW_DB_PFAD"), "C:\\Daten\\Z\u00FCrich \u20AC");
    EXPECT_EQ(Get("GR\u00D6\u00DFE", "k"), "1");
    EXPECT_EQ(SectionNames(kFile), (std::vector<std::string>{"Steuer", "Gr\u00F6\u00DFe"}));
    // What is written into it is written in the same code page, so the file stays one text.
    ASSERT_TRUE(WritePrivateProfileString("Steuer", "Ort", "B\u00FClach \u20AC", kFile));
    EXPECT_EQ(m.ReadFile(kFile),
              "[Steuer]\r\nNEW_DB_PFAD=C:\\Daten\\Z\xFCrich \x80\r\nOrt=B\xFClach \x80\r\n"
              "[Gr\xF6\xDF"
              "e]\r\nk=1\r\n");
    EXPECT_EQ(Get("Steuer", "Ort"), "B\u00FClach \u20AC");

    // Valid UTF-8 stays UTF-8.
    m.WriteFile(kFile, "[s]\nort=Z\u00FCrich\n");
    EXPECT_EQ(Get("s", "ort"), "Z\u00FCrich");
    ASSERT_TRUE(WritePrivateProfileString("s", "neu", "B\u00FClach", kFile));
    EXPECT_EQ(m.ReadFile(kFile), "[s]\nort=Z\u00FCrich\nneu=B\u00FClach\n");
}

// A text that the file's encoding has no bytes for is not written at all: written with "?" in
// place of a letter, it would read back as another name or another path.
TEST_F(IniTest, TextsTheFileCannotHoldAreRefusedAndNothingIsWritten) {
    const std::string ansi = "[Steuer]\r\nOrt=Z\xFCrich\r\n";
    const std::string utf8 = "[Steuer]\nOrt=Z\u00FCrich\n";
    const std::string utf16("\xFF\xFE[\0s\0]\0\n\0", 10);
    struct Case {
        const char* what;
        std::string file;  // empty: no file
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"Windows-1252, value", ansi, "Steuer", "Ort", "\u0141\u00F3d\u017A"},
        {"Windows-1252, new key", ansi, "Steuer", "\u0141\u00F3d\u017A", "1"},
        {"Windows-1252, new section", ansi, "\u0141\u00F3d\u017A", "k", "1"},
        {"Windows-1252, a key to delete", ansi, "Steuer", "\u0141", nullptr},
        {"Windows-1252, a section to delete", ansi, "\u0141", nullptr, nullptr},
        // A byte that starts no character is no text in any encoding; in a UTF-8 file it would
        // make the whole file read as Windows-1252.
        {"UTF-8, a stray byte in the value", utf8, "Steuer", "Ort", "Z\xFCrich"},
        {"UTF-8, a stray byte in the key", utf8, "Steuer", "Z\xFC", "1"},
        {"UTF-16, a stray byte in the value", utf16, "s", "k", "\xFF"},
        {"no file yet, a stray byte in the section", "", "Z\xFCrich", "k", "1"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(m.Host(kFile), ec);
        if (c.file.empty())
            fs::create_directories(m.Host(R"(C:\Velquor\QelBmps\ZH)"));
        else
            m.WriteFile(kFile, c.file);
        EXPECT_FALSE(WritePrivateProfileString(c.section, c.key, c.value, kFile)) << c.what;
        if (c.file.empty()) {
            EXPECT_FALSE(fs::exists(m.Host(kFile))) << c.what;
        } else {
            EXPECT_EQ(m.ReadFile(kFile), c.file) << c.what;
        }
    }
    // What the file can hold goes in as before.
    m.WriteFile(kFile, utf8);
    ASSERT_TRUE(WritePrivateProfileString("Steuer", "Ort", "\u0141\u00F3d\u017A", kFile));
    EXPECT_EQ(Get("Steuer", "Ort"), "\u0141\u00F3d\u017A");
}

// A Windows-1252 file is known as one by a byte that is no valid UTF-8. A write that takes the
// last such byte away while other lines keep bytes above 0x7F would have the next reader take
// them for UTF-8, and read other letters from the same bytes: such a write is refused.
TEST_F(IniTest, AWindows1252FileStaysOneAfterAWrite) {
    // "\xC3\xA4" is "\u00C3\u00A4" in Windows-1252, and would be "\u00E4" in UTF-8.
    const std::string file = "[s]\r\nort=Z\xFCrich\r\nname=\xC3\xA4rger\r\n";
    const std::string asciiRest = "[s]\r\nort=Z\xFCrich\r\nname=plain\r\n";
    struct Case {
        const char* what;
        std::string before;
        const char* key;
        const char* value;
        std::optional<std::string> after;  // nothing: refused, the file as it was
    } cases[] = {
        {"the key goes", file, "ort", nullptr, std::nullopt},
        {"the value loses its umlaut", file, "ort", "Zurich", std::nullopt},
        {"the section goes, and all bytes above 0x7F with it", file, nullptr, nullptr, ""},
        {"the value keeps a byte that is no UTF-8", file, "ort", "B\u00FClach",
         "[s]\r\nort=B\xFClach\r\nname=\xC3\xA4rger\r\n"},
        {"what stays is ASCII, which reads the same either way", asciiRest, "ort", nullptr,
         "[s]\r\nname=plain\r\n"},
    };
    for (const auto& c : cases) {
        m.WriteFile(kFile, c.before);
        EXPECT_EQ(WritePrivateProfileString("s", c.key, c.value, kFile), c.after.has_value())
            << c.what;
        EXPECT_EQ(m.ReadFile(kFile), c.after.value_or(c.before)) << c.what;
        if (c.before == file && c.key) {
            EXPECT_EQ(Get("s", "name"), "\u00C3\u00A4rger") << c.what;
        }
    }
}

TEST_F(IniTest, ALargeFileTakesASmallMultipleOfItsSizeToReadAndWrite) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory in quarantine and maps its own regions, so
    // this process's address space says nothing about what the reader holds.
    GTEST_SKIP() << "not measurable under AddressSanitizer";
#endif
    // 32 MB of blank lines and comments around the keys: no record per line may be kept.
    constexpr std::size_t kSize = 32u << 20;
    std::string content = "[a]\r\nx=1\r\n";
    content.reserve(kSize + 64);
    while (content.size() < kSize / 2) content += "\n";
    while (content.size() < kSize) content += ";\r\n";
    content += "[b]\r\ny=2";
    m.WriteFile(kFile, content);
    EXPECT_TRUE(testsupport::RunsWithinMemory(6 * kSize, [] {
        return ReadProfileString("b", "y", "", kFile) == "2" &&
               SectionNames(kFile) == std::vector<std::string>{"a", "b"} &&
               WritePrivateProfileString("a", "x", "3", kFile) &&
               WritePrivateProfileString("b", "z", "4", kFile);
    }));
    const std::string after = m.ReadFile(kFile);
    EXPECT_EQ(after.size(), content.size() + 7);
    EXPECT_TRUE(after.starts_with("[a]\r\nx=3\r\n\n"));
    EXPECT_TRUE(after.ends_with(";\r\n[b]\r\ny=2\r\nz=4\r\n"));
}

}  // namespace
