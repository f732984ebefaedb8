// Names of temporaries that tell a dead writer's leftovers from a running writer's work, and the
// sweep that removes the leftovers, on a real folder with real processes.
#include "platform/machine/temporaries.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Kill.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::temporaries;

// Each test gets its own machine root and two writer ids: one whose process has ended and one
// whose process still runs.
class TemporariesTest : public ::testing::Test {
  protected:
    std::string Dead() const { return writers_.Dead(); }
    std::string Live() const { return writers_.Live(); }

    testsupport::TestMachine machine_;
    testsupport::DeadAndLiveWriters writers_;
};

// A whole name is the stem or tag, a writer id and two numeric fields. A beside name also needs a
// leading dot and a file name before the tag. Only a whole name with the exact stem or tag and an
// ended writer counts as dead.
TEST_F(TemporariesTest, ANameIsADeadWritersOnlyWhenWholeAndItsProcessHasEnded) {
    // The cases cover a missing field, an extra character, an empty field, a stem that only begins
    // the entry, a writer id too long to parse, a wrong tag, a name that is not hidden and a tag
    // with no file name before it. With the tag twice, the one before the writer id decides.
    struct Case {
        std::string entry;
        const char* stemOrTag;
        bool beside;  // a name made by NameBeside, looked for by its tag
        bool dead;
    } cases[] = {
        {".t" + Dead() + ".0.17", ".t", false, true},
        {".t" + Live() + ".0.17", ".t", false, false},
        {Name(".t"), ".t", false, false},  // this process's own
        {".t" + Dead() + ".0.17", ".k", false, false},
        {".t" + Dead() + ".0", ".t", false, false},
        {".t" + Dead() + ".0.17x", ".t", false, false},
        {".t" + Dead() + "..17", ".t", false, false},
        {".tx" + Dead() + ".0.17", ".t", false, false},
        {".t99999999999999999999999.0.17", ".t", false, false},
        {".velquor.mdb.~copy" + Dead() + ".3.4", ".~copy", true, true},
        {".velquor.mdb.~copy" + Live() + ".3.4", ".~copy", true, false},
        {".a.~copy.b.~copy" + Dead() + ".3.4", ".~copy", true, true},
        {"velquor.mdb.~copy" + Dead() + ".3.4", ".~copy", true, false},  // not hidden
        {".velquor.mdb.~copy" + Dead() + ".3.4", ".~save", true, false},
        {".velquor.mdb.~copy-" + Dead() + ".3.4", ".~copy", true, false},
        {".~copy" + Dead() + ".3.4", ".~copy", true, false},  // no file's name in it
    };
    for (const Case& c : cases) {
        const bool seen = c.beside ? IsBesideOfDeadWriter(c.entry, c.stemOrTag)
                                   : IsOfDeadWriter(c.entry, c.stemOrTag);
        EXPECT_EQ(seen, c.dead) << c.entry << " with " << c.stemOrTag;
    }
    // Names made for a file of any length are valid names and are found by their tag.
    const std::string longName = NameBeside(std::string(300, 'x') + ".mdb", ".~copy");
    EXPECT_LE(longName.size(), 255u);
    EXPECT_TRUE(longName.starts_with(".xxx"));
    // Two calls for the same file and tag must give different names.
    EXPECT_NE(NameBeside("a", ".~copy"), NameBeside("a", ".~copy"));
}

// Puts each kind of dead writer's leftover beside files that must stay, plus links whose targets
// lie outside the folder.
TEST_F(TemporariesTest, TheSweepRemovesDeadWritersFilesAndFoldersAndFollowsNoLink) {
    const fs::path folder = machine_.Root() / "data";
    const fs::path outside = machine_.Root() / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside / "tree");
    std::ofstream(outside / "secret.mdb") << "keep";
    std::ofstream(outside / "tree" / "inner.mdb") << "keep";
    const std::string tail = ".1.2";
    const std::string deadFile = ".velquor.mdb.~copy" + Dead() + tail;
    const std::string deadFolder = ".client.msi.~copy" + Dead() + ".3.4";
    const std::string deadLink = ".link.~copy" + Dead() + ".5.6";
    const std::string deadFolderWithLink = ".x.~copy" + Dead() + ".7.8";
    const std::string liveFile = ".velquor.mdb.~copy" + Live() + tail;
    std::ofstream(folder / deadFile) << "half a database";
    fs::create_directory(folder / deadFolder);
    std::ofstream(folder / deadFolder / "client.msi") << "a whole package";
    std::ofstream(folder / deadFolder / ".gsf-save-Ab12Cd") << "part of one";
    // A dead writer's entry that is a link to a folder outside: only the link may go, never the
    // tree it names.
    fs::create_directory_symlink(outside / "tree", folder / deadLink);
    fs::create_directory(folder / deadFolderWithLink);
    // A link inside a dead folder: removing the folder must not reach the file the link names.
    fs::create_symlink(outside / "secret.mdb", folder / deadFolderWithLink / "secret.mdb");
    std::ofstream(folder / liveFile) << "in progress";
    std::ofstream(folder / "velquor.mdb") << "the database";
    // This begins like a beside name, but a dash follows the tag and there are no writer fields,
    // so the sweep must keep it.
    std::ofstream(folder / ".velquor.mdb.~copy-backup") << "the user's";

    // 7 is 1 for the dead file, 3 for the dead folder and its two files, 1 for the link itself and
    // 2 for the folder with its link inside.
    EXPECT_EQ(RemoveDeadWriters(folder, ".~copy"), 7u);
    EXPECT_EQ(testsupport::FolderEntries(folder),
              (std::vector<std::string>{".velquor.mdb.~copy-backup", liveFile, "velquor.mdb"}));
    EXPECT_EQ(testsupport::ReadHostFile(outside / "secret.mdb"), "keep");
    EXPECT_EQ(testsupport::ReadHostFile(outside / "tree" / "inner.mdb"), "keep");
    // A folder that does not exist is no error and gives a count of 0.
    EXPECT_EQ(RemoveDeadWriters(machine_.Root() / "missing", ".~copy"), 0u);
}

}  // namespace
