// A folder snapshot must answer every question as the file system would have answered it when the
// folder was first read: each case is asked live and within a snapshot, and both must agree.
#include "platform/files/snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::files;
using testsupport::TestMachine;

class FolderSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetDeclaresExecutionLevel(false);
        m.WriteFile(R"(C:\Velquor\QelBmps\ZHNC.gif)", "gif");
        m.WriteFile(R"(C:\Velquor\QelBmps\FL.ICO)", "ico");
        m.WriteFile(R"(C:\Velquor\PGMS\QELNZH10.exe)", "program");
        fs::create_directories(m.Host(R"(C:\Velquor\PGMS\Sub)"));
        fs::create_directories(m.Host(R"(C:\Velquor\QelBmps\folder.gif)"));
        const fs::path pictures = m.Host(R"(C:\Velquor\QelBmps)");
        fs::create_symlink(pictures / "ZHNC.gif", pictures / "link.gif");
        fs::create_symlink(pictures / "gone.gif", pictures / "broken.gif");
        fs::create_symlink(m.Host(R"(C:\Velquor\PGMS)"), pictures / "linked");
        // Two names that differ only in case: the exact name wins, else the first listed.
        std::ofstream(pictures / "Twin.gif") << "upper";
        std::ofstream(pictures / "twin.gif") << "lower";
    }
    TestMachine m;
};

TEST_F(FolderSnapshotTest, AnswersAsTheFileSystemDoes) {
    const std::vector<std::string> paths = {
        R"(C:\Velquor\QelBmps\ZHNC.gif)",
        R"(c:\velquor\qelbmps\zhnc.GIF)",
        R"(C:\Velquor\QelBmps\FL.ico)",
        R"(C:\Velquor\QelBmps\missing.gif)",
        R"(C:\Velquor\QelBmps\folder.gif)",
        R"(C:\Velquor\QelBmps\link.gif)",
        R"(C:\Velquor\QelBmps\broken.gif)",
        R"(C:\Velquor\QelBmps\linked)",
        R"(C:\Velquor\QelBmps\linked\QELNZH10.EXE)",
        R"(C:\Velquor\QelBmps\)",
        R"(C:\Velquor\QelBmps)",
        R"(C:\Velquor\pgms\QELNZH10.exe)",
        R"(C:\Velquor\PGMS\sub)",
        R"(C:\Velquor\PGMS\Sub\)",
        R"(C:\Velquor\Missing\x.exe)",
        R"(C:\Velquor\PGMS\..\QelBmps\ZHNC.gif)",
        R"(C:\Velquor\\QelBmps\ZHNC.gif)",
        R"(C:\Velquor/QelBmps/ZHNC.gif)",
        R"(C:\Velquor\QelBmps\*.gif)",
        R"(C:\Velquor\QelBmps\.)",
        R"(Q:\Velquor\x.exe)",
        R"(C:\)",
        R"(relative\x.exe)",
    };
    std::vector<std::pair<bool, bool>> live;
    for (const std::string& p : paths) live.emplace_back(FileExists(p), FolderExists(p));
    FolderSnapshot snapshot;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(FileExists(paths[i]), live[i].first) << paths[i];
        EXPECT_EQ(FolderExists(paths[i]), live[i].second) << paths[i];
    }
    // The host paths that a read opens, with the name as stored.
    const fs::path pictures = m.Host(R"(C:\Velquor\QelBmps)");
    const struct {
        const char* path;
        fs::path host;
    } hosts[] = {
        {R"(C:\VELQUOR\qelbmps\fl.ico)", pictures / "FL.ICO"},
        {R"(C:\Velquor\QelBmps\twin.gif)", pictures / "twin.gif"},
        {R"(C:\Velquor\QelBmps\Twin.gif)", pictures / "Twin.gif"},
        {R"(C:\Velquor\QelBmps\TWIN.gif)", *plat::ToHostPath(R"(C:\Velquor\QelBmps\TWIN.gif)")},
    };
    for (const auto& h : hosts) {
        const SnapshotEntry e = LookUpInSnapshot(h.path);
        EXPECT_TRUE(e.known && e.exists) << h.path;
        EXPECT_EQ(e.host, h.host) << h.path;
    }
}

TEST_F(FolderSnapshotTest, SeesTheFolderAsFirstReadUntilThisProcessChangesIt) {
    const std::string program = R"(C:\Velquor\PGMS\QELNBE10.exe)";
    {
        FolderSnapshot snapshot;
        EXPECT_FALSE(FileExists(program));
        // Written behind the library's back: the snapshot keeps what it read.
        m.WriteFile(program, "program");
        EXPECT_FALSE(FileExists(program));
        {
            FolderSnapshot inner;  // nested: the outer readings serve it
            EXPECT_FALSE(FileExists(program));
        }
        EXPECT_FALSE(FileExists(program));
        // A change through the library is seen at once.
        EXPECT_EQ(DeleteFile(R"(C:\Velquor\PGMS\QELNZH10.exe)"), plat::ERROR_SUCCESS);
        EXPECT_TRUE(FileExists(program));
        EXPECT_FALSE(FileExists(R"(C:\Velquor\PGMS\QELNZH10.exe)"));
        EXPECT_EQ(CopyFile(program, R"(C:\Velquor\PGMS\QELNAG10.exe)"), plat::ERROR_SUCCESS);
        EXPECT_TRUE(FileExists(R"(C:\Velquor\PGMS\qelnag10.exe)"));
        EXPECT_EQ(CreateDirectory(R"(C:\Velquor\PGMS\New)"), plat::ERROR_SUCCESS);
        EXPECT_TRUE(FolderExists(R"(C:\Velquor\PGMS\new)"));
    }
    // Once closed, every question goes to the file system again.
    EXPECT_FALSE(FolderSnapshotOpen());
    fs::remove(m.Host(program));
    EXPECT_FALSE(FileExists(program));
    EXPECT_FALSE(LookUpInSnapshot(program).known);
}

}  // namespace
