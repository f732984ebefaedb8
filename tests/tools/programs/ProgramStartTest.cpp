// How every program of the suite starts, run as real processes: --help and --version answer
// and change nothing, the setup editor without a display says so and ends, a root that others
// can change is refused to root itself with the command that mends it, and the format check
// refuses to pass when it cannot list the sources.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BinDir;
using testsupport::RunProgram;

constexpr const char* kRequestFile = "C:\\Users\\Public\\korrivel.ini";

std::string Xattr(const fs::path& p, const char* name) {
    char buf[4096];
    const ssize_t n = ::lgetxattr(p.c_str(), name, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Everything below `root` that a program could change: kind, mode, owner, times, access lists
// and contents, one line per entry; links are not followed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path p = it->path();
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        std::ostringstream line;
        line << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " "
             << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec
             << " acl=" << Xattr(p, "system.posix_acl_access").size() << "/"
             << std::hash<std::string>{}(Xattr(p, "system.posix_acl_access") +
                                         Xattr(p, "system.posix_acl_default"));
        if (S_ISREG(st.st_mode))
            line << " " << std::hash<std::string>{}(testsupport::ReadHostFile(p));
        if (S_ISLNK(st.st_mode)) line << " -> " << fs::read_symlink(p).string();
        entries[fs::relative(p, root).string()] = line.str();
    }
    return entries;
}

std::string Differences(const std::map<std::string, std::string>& before,
                        const std::map<std::string, std::string>& after) {
    std::string out;
    for (const auto& [name, was] : before) {
        const auto now = after.find(name);
        if (now == after.end())
            out += "  removed " + name + "\n";
        else if (now->second != was)
            out += "  changed " + name + ": " + was + " -> " + now->second + "\n";
    }
    for (const auto& [name, now] : after)
        if (!before.count(name)) out += "  added " + name + "\n";
    return out;
}

// A machine with the sample installation, and work waiting for every program that does any:
// a request for the administration tool, data folders and a printer key not yet opened.
class ProgramStart : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto laid = RunProgram(BinDir() / "sample_installation", {});
        ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
        machine.WriteFile(kRequestFile, "[Steuer]\nNEW_DB_PFAD_J=C:\\Anderswo\\\n");
        scratch = fs::temp_directory_path() / ("velquor-start-" + std::to_string(::getpid()));
        fs::create_directories(scratch);
    }
    void TearDown() override { fs::remove_all(scratch); }

    testsupport::TestMachine machine;
    fs::path scratch;
};

TEST_F(ProgramStart, HelpAndVersionAnswerAndChangeNothing) {
    struct Program {
        const char* name;
        const char* usageSays;  // what the usage text holds at least
    };
    const Program programs[] = {
        {"Lumbrast", "Usage: Lumbrast [autologin]"},
        {"Korrivel", "Usage: Korrivel"},
        {"Sentrabel", "Usage: Sentrabel"},
        {"Pramolith", "Usage: Pramolith"},
        {"Quenfeld", "Usage: Quenfeld"},
        {"reg", "REG Operation [Parameter List]"},
        {"sample_installation", "Usage: sample_installation [--check]"},
    };
    const fs::path painted = scratch / "painted";
    const fs::path boxes = scratch / "boxes";
    // A program that went on to its work would end after its first window or box, not hang.
    const std::map<std::string, std::optional<std::string>> env = {
        {"VELQUOR_FIRST_PAINT_LOG", painted.string()},
        {"KESTROVAN_MESSAGEBOX_LOG", boxes.string()},
        {"KESTROVAN_OPENER", "/bin/false"}};
    const auto before = Snapshot(machine.Root());
    for (const Program& p : programs) {
        for (const char* argument : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(p.name) + " " + argument);
            const auto run = RunProgram(BinDir() / p.name, {argument}, env);
            EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
            EXPECT_EQ(run.errorOutput, "");
            if (std::string_view(argument) == "--help")
                EXPECT_NE(run.output.find(p.usageSays), std::string::npos) << run.output;
            else
                EXPECT_EQ(run.output, std::string(p.name) + " 1.0.0\n");
            EXPECT_FALSE(fs::exists(painted)) << "a window was shown";
            EXPECT_FALSE(fs::exists(boxes)) << testsupport::ReadHostFile(boxes);
            EXPECT_EQ(Differences(before, Snapshot(machine.Root())), "");
            fs::remove(painted);
            fs::remove(boxes);
        }
    }
    // Its own usage where the command line is wrong, and no work done.
    const auto wrong = RunProgram(BinDir() / "sample_installation", {"--chek"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_NE(wrong.errorOutput.find("Usage: sample_installation"), std::string::npos);
    EXPECT_EQ(Differences(before, Snapshot(machine.Root())), "");
}

TEST_F(ProgramStart, SetupEditorWithoutADisplaySaysSoAndEnds) {
    struct Case {
        const char* what;
        std::map<std::string, std::optional<std::string>> env;
        const char* says;
    };
    const Case cases[] = {
        {"no display at all",
         {{"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"QT_QPA_PLATFORM", std::nullopt}},
         "Quenfeld: no display to show its window on."},
        {"a display nobody serves",
         {{"DISPLAY", ":87"}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
         "Quenfeld: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto run = RunProgram(BinDir() / "Quenfeld", {}, c.env);
        EXPECT_EQ(run.exitCode, 1) << run.errorOutput;  // an abort would give 134
        EXPECT_NE(run.errorOutput.find(c.says), std::string::npos) << run.errorOutput;
        EXPECT_EQ(run.output, "");
    }
}

// Root itself works only on a machine root that only root can change: on one that every user
// may change (as the folder of an older layout, or a careless copy, is), a run of root's is
// refused with the command that makes the root safe, and nothing of it is used.
TEST_F(ProgramStart, RootRefusesARootOthersCanChangeAndSaysHowToMendIt) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
    fs::permissions(machine.Root(), fs::perms::all);
    const auto before = Snapshot(machine.Root());
    const std::vector<std::pair<const char*, std::vector<std::string>>> runs = {
        {"reg", {"add", "HKLM\\SOFTWARE\\Kestrovan\\Velquor", "/v", "Neu", "/d", "x", "/f"}},
        {"sample_installation", {}},
        {"Sentrabel", {}},
        {"Korrivel", {}},
    };
    for (const auto& [program, args] : runs) {
        SCOPED_TRACE(program);
        const auto run = RunProgram(BinDir() / program, args,
                                    {{"KESTROVAN_MESSAGEBOX_LOG", (scratch / "boxes").string()}});
        EXPECT_EQ(run.exitCode, 126) << run.output;
        EXPECT_NE(run.errorOutput.find("the machine root " + machine.Root().string() +
                                       " can be changed by others than the administrators"),
                  std::string::npos)
            << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("sudo KESTROVAN_ROOT=" + machine.Root().string() +
                                       " scripts/install --system-wide"),
                  std::string::npos)
            << run.errorOutput;
        EXPECT_EQ(run.errorOutput.find("needs administrator rights"), std::string::npos);
    }
    EXPECT_EQ(Differences(before, Snapshot(machine.Root())), "");
}

// The format check lists the sources through git; without git it must fail, not pass having
// checked nothing.
TEST_F(ProgramStart, FormatCheckWithoutGitFails) {
    const fs::path tools = scratch / "tools";
    fs::create_directories(tools);
    for (const char* tool : {"bash", "env", "dirname", "clang-format"}) {
        for (const char* dir : {"/usr/bin", "/bin"}) {
            if (fs::exists(fs::path(dir) / tool)) {
                fs::create_symlink(fs::path(dir) / tool, tools / tool);
                break;
            }
        }
    }
    const auto run = RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "format", {"--check"},
                                {{"PATH", tools.string()}});
    EXPECT_NE(run.exitCode, 0) << run.output;
    EXPECT_NE(run.errorOutput.find("git is missing"), std::string::npos) << run.errorOutput;
    EXPECT_EQ(run.output.find("formatting: 0 files"), std::string::npos) << run.output;
}

// The test run names what it skipped and why, from CTest's JUnit file; run as root, it fails when
// the tests that play several accounts were among them.
TEST_F(ProgramStart, SkippedTestsAreListedWithTheirReasons) {
    struct Case {
        const char* reason;
        int exitCodeAsRoot;
    };
    const Case cases[] = {
        {"no mount namespace: Operation not permitted", 1},
        {"needs root and the account nobody", 1},
        {"not measurable under AddressSanitizer", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const fs::path results = scratch / "results.xml";
        std::ofstream(results) << "<?xml version=\"1.0\"?>\n<testsuite>\n"
                                  "<testcase name=\"Road.Runs\" status=\"run\"/>\n"
                                  "<testcase name=\"Road.Skips\" status=\"notrun\"><skipped/>"
                                  "<system-out>[ RUN      ] Road.Skips\n/x.cpp:9: Skipped\n"
                               << c.reason
                               << "\n\n[  SKIPPED ] Road.Skips (0 ms)\n</system-out></testcase>\n"
                                  "</testsuite>\n";
        const auto run = RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "test-skipped",
                                    {results.string()});
        EXPECT_NE(run.output.find(std::string("Skipped tests (1):\n  Road.Skips: ") + c.reason),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(run.exitCode, testsupport::IsRoot() ? c.exitCodeAsRoot : 0) << run.errorOutput;
    }
}

}  // namespace
