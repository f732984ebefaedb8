// Every kind of caller that opens, makes or writes a file in a folder that a group shares, played
// against the same table of hostile entries that another member of the group can leave there
// (tests/support/HostileEntries.h): the database opened and made, its lock file, an INI file
// and a copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dao/dao.h"
#include "platform/files/files.h"
#include "platform/ini/ini.h"
#include "tests/support/Accounts.h"
#include "tests/support/DaoTestSupport.h"
#include "tests/support/HostileEntries.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Hostile;

std::string ReadBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Outcome(long error) { return error == 0 ? "ok" : "error " + std::to_string(error); }

class SharedFolderCallers : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root";
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        other = accounts.Add("velqplanter");
        fs::create_directories(machine.Host("C:\\Scratch"));
        engine.SetOption(dao::dbLockRetry, 2);
        engine.SetOption(dao::dbLockDelay, 10);
        // The victim's file: a database of its own that holds a text of its own.
        victimBytes = MadeDatabase("C:\\Scratch\\secret.mdb", testsupport::HostileStage::Marker());
        othersDatabase = MadeDatabase("C:\\Scratch\\others.mdb", "the other account's");
        stage = std::make_unique<testsupport::HostileStage>(machine.Host("C:\\Shared"),
                                                            machine.Host("C:\\Victim"), other,
                                                            testsupport::kTestGroup, victimBytes);
    }

    // A database with one table T holding `text`; its bytes.
    std::string MadeDatabase(const std::string& path, const std::string& text) {
        {
            dao::Database db = engine.CreateDatabase(path);
            db.Execute("CREATE TABLE T (A TEXT)");
            db.Execute("INSERT INTO T VALUES (?)", {text});
        }
        return ReadBytes(machine.Host(path));
    }

    testsupport::TestMachine machine;
    testsupport::IsolatedAccounts accounts;
    testsupport::TestUser other{};
    dao::DBEngine engine;
    std::string victimBytes, othersDatabase;
    std::unique_ptr<testsupport::HostileStage> stage;
};

// A database is opened only where the name is a plain file of one name: a link, a link to a
// folder or a second name is refused with 3051, and a swap gives the one or the other. Another
// member's database is what a shared folder holds, and opens. A database is made only under a
// free name: whatever stands there gives 3204.
TEST_F(SharedFolderCallers, Database) {
    testsupport::CallerKind opened{"a database opened", "data.mdb", othersDatabase,
                                   [&] {
                                       return Outcome(daotest::JetError([&] {
                                           dao::Database db = engine.OpenDatabase(
                                               "C:\\Shared\\data.mdb", false, true);
                                           db.OpenRecordset("T").RecordCount();
                                       }));
                                   },
                                   [](Hostile row, const std::string& outcome) {
                                       switch (row) {
                                           case Hostile::OthersEntry:
                                               return outcome == "ok";
                                           case Hostile::SwapDuring:
                                               return outcome == "ok" || outcome == "error 3051";
                                           default:
                                               return outcome == "error 3051";
                                       }
                                   }};
    testsupport::RunHostileRows(*stage, opened);

    testsupport::CallerKind made{
        "a database made", "new.mdb", othersDatabase,
        [&] {
            return Outcome(
                daotest::JetError([&] { engine.CreateDatabase("C:\\Shared\\new.mdb").Close(); }));
        },
        [](Hostile, const std::string& outcome) { return outcome == "error 3204"; }};
    testsupport::RunHostileRows(*stage, made);
}

// The lock file of a database opened shared: whatever stands at its name, the database opens,
// and nothing but a plain lock file of one name is joined. Joined, a lock file is locked, never
// written; what a link leads to is never locked.
TEST_F(SharedFolderCallers, LockFile) {
    testsupport::CallerKind lockFile{
        "a lock file",
        "data.ldb",
        "",
        [&] {
            std::string outcome;
            const long error = daotest::JetError([&] {
                dao::Database db = engine.OpenDatabase("C:\\Shared\\data.mdb");
                db.OpenRecordset("T").RecordCount();
                // Whether anyone holds a lock on the victim's file now.
                const int fd = ::open(stage->VictimFile().c_str(), O_RDONLY | O_CLOEXEC);
                struct flock probe {};
                probe.l_type = F_WRLCK;
                probe.l_whence = SEEK_SET;
                if (fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
                    outcome = "the victim's file locked";
                if (fd >= 0) ::close(fd);
            });
            return outcome.empty() ? Outcome(error) : outcome;
        },
        [](Hostile, const std::string& outcome) { return outcome == "ok"; },
        [&] {
            std::ofstream(machine.Host("C:\\Shared\\data.mdb"), std::ios::binary) << othersDatabase;
        }};
    testsupport::RunHostileRows(*stage, lockFile);
}

// An INI file is written aside and named into place: whatever stood at the name is replaced or
// the write refused, and nothing is read from or written to what it led to.
TEST_F(SharedFolderCallers, IniFile) {
    testsupport::CallerKind ini{"an INI file", "setup.ini", "[s]\r\nk=the other account's\r\n",
                                [] {
                                    return plat::ini::WritePrivateProfileString(
                                               "s", "k", "v", "C:\\Shared\\setup.ini")
                                               ? std::string("ok")
                                               : std::string("refused");
                                },
                                [](Hostile, const std::string&) { return true; }};
    testsupport::RunHostileRows(*stage, ini);
}

// A copy takes the name by one rename of a whole new file: a link or a second name there is
// replaced, never written through; a link to a folder is refused as a folder is.
TEST_F(SharedFolderCallers, Copy) {
    machine.WriteFile("C:\\Source\\source.mdb", othersDatabase);
    testsupport::CallerKind copy{
        "a copy", "copy.mdb", "the other account's",
        [] {
            const auto rc =
                plat::files::CopyFile("C:\\Source\\source.mdb", "C:\\Shared\\copy.mdb", false);
            return rc == 0 ? std::string("ok") : "error " + std::to_string(rc);
        },
        [](Hostile row, const std::string& outcome) {
            if (row == Hostile::LinkToFolder) return outcome == "error 5";
            if (row == Hostile::SwapDuring) return outcome == "ok" || outcome == "error 5";
            return outcome == "ok";
        }};
    testsupport::RunHostileRows(*stage, copy);
}

}  // namespace
