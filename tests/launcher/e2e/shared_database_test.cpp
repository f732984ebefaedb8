// The databases of a system-wide machine root, laid out by scripts/install --system-wide as an
// administrator lays it out, its data folder opened to the authenticated users (the group
// "users"). Real accounts of the host work on them: what one member of the group makes or
// repairs there, every other member writes; what a member plants there leads nowhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "launcher/core/LauncherState.h"
#include "launcher/core/database/Database.h"
#include "platform/machine/vb_errors.h"
#include "tests/support/Accounts.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kData = R"(C:\ProgramData\Kestrovan\Velquor\)";

// What a call gave as the account sees it: "done", or the error's number.
std::string Outcome(const std::function<void()>& call) {
    try {
        call();
        return "done";
    } catch (const plat::VbError& e) {
        return std::to_string(e.Number()) + " " + e.Description();
    } catch (const testsupport::ProgramEnded&) {
        return "ended";
    }
}

class SharedDatabases : public testsupport::LauncherTest {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        anna = accounts.Add("velqanna", {"users"});
        beat = accounts.Add("velqbeat", {"users"});
        const auto laid = testsupport::RunProgram(
            fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "install", {"--no-build", "--system-wide"},
            {{"KESTROVAN_ROOT", machine.Root().string()},
             {"VELQUOR_BIN_DIR", testsupport::BinDir().string()}});
        ASSERT_EQ(laid.exitCode, 0) << laid.output << laid.errorOutput;
        // The sample's databases, made by the administrator once the folder is shared.
        const auto sample =
            testsupport::RunProgram(testsupport::BinDir() / "sample_installation", {});
        ASSERT_EQ(sample.exitCode, 0) << sample.errorOutput;
    }

    // Runs `call` as the account, with the launcher's data folder set as the start-up sets it.
    std::string As(const testsupport::TestUser& user, const std::function<void()>& call) const {
        return accounts.SeenAs(user, [&] {
            Launcher.strDBPfad = kData;
            Launcher.strBKTOPfad = Launcher.strDBPfad + "\\BKTO.qel";
            return Outcome(call);
        });
    }

    // What the login does after the fifth wrong password: the account's lock is stored.
    static void StoreLock() {
        bool exclusive = false;
        bool readOnly = false;
        DBOeffnen(Launcher.strBKTOPfad, Launcher.strDBPfad, exclusive, readOnly,
                  [](dao::Database& db) {
                      db.Execute("UPDATE U_BENUTZER SET Check4 = ? WHERE Name = ?",
                                 {true, std::string("Muster")});
                      db.Close();
                  });
    }

    fs::path Host(const std::string& name) const { return machine.Host(kData + name); }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestUser anna{}, beat{};
};

TEST_F(SharedDatabases, WhatOneMemberMakesOrRepairsEveryMemberWrites) {
    // The installation's user database, made after the folder was shared.
    EXPECT_EQ(As(beat, StoreLock), "done");

    // Anna's repair puts a file of hers in the database's place.
    EXPECT_EQ(As(anna,
                 [] {
                     if (!DBRepair(Launcher.strBKTOPfad, Launcher.strDBPfad))
                         throw plat::VbError(0, "not repaired");
                 }),
              "done");
    struct stat st {};
    ASSERT_EQ(::stat(Host("BKTO.qel").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, anna.uid);
    EXPECT_EQ(As(beat, StoreLock), "done");

    // A database that Anna makes there.
    EXPECT_EQ(As(anna,
                 [] {
                     dao::Database db =
                         GetDBEngine().CreateDatabase(std::string(kData) + "neu.mdb");
                     db.Execute("CREATE TABLE Notiz (Text TEXT)");
                 }),
              "done");
    EXPECT_EQ(As(beat,
                 [] {
                     dao::Database db = GetDBEngine().OpenDatabase(std::string(kData) + "neu.mdb");
                     db.Execute("INSERT INTO Notiz (Text) VALUES ('von Beat')");
                 }),
              "done");
}

// Beat, a member of the group as Anna is, plants links under the names that Anna's launcher
// opens in the shared folder: the lock file, which an open makes when missing, and the database
// itself. Anna's open neither makes nor joins nor opens anything elsewhere.
TEST_F(SharedDatabases, LinksPlantedInTheSharedFolderLeadNowhere) {
    // Where a link would have Anna make a file of hers.
    const fs::path annasRoot = accounts.HomeOf(anna) / "made-through-the-link";
    struct Plant {
        const char* what;
        const char* name;
        std::function<void(const fs::path& planted)> plant;  // done as Beat
        const char* annasOpen;  // what Anna's open of the user database gives
    };
    const Plant plants[] = {
        {"a link as the lock file", "BKTO.ldb",
         [&](const fs::path& planted) { fs::create_symlink(annasRoot, planted); }, "done"},
        {"a second name of Beat's file as the lock file", "BKTO.ldb",
         [&](const fs::path& planted) {
             std::ofstream(Host("beats.txt")) << "Beat's";
             fs::create_hard_link(Host("beats.txt"), planted);
         },
         "done"},
        {"a link as the database", "BKTO.qel",
         [&](const fs::path& planted) {
             fs::rename(planted, Host("beats.qel"));
             fs::create_symlink(Host("beats.qel"), planted);
         },
         "3051"},
        {"a second name of Beat's copy as the database", "BKTO.qel",
         [&](const fs::path& planted) {
             fs::copy_file(planted, Host("beats.qel"));
             fs::remove(planted);
             fs::create_hard_link(Host("beats.qel"), planted);
         },
         "3051"},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.what);
        const fs::path planted = Host(p.name);
        ASSERT_EQ(accounts.SeenAs(beat,
                                  [&] {
                                      p.plant(planted);
                                      return std::string("planted");
                                  }),
                  "planted");

        const std::string opened = As(anna, [&] {
            dao::Database db = GetDBEngine().OpenDatabase(Launcher.strBKTOPfad);
            db.OpenRecordset("U_BENUTZER").Close();
            // Anna's open holds no lock on Beat's file.
            const int fd = ::open(Host("beats.txt").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct flock fl {};
                fl.l_type = F_WRLCK;
                fl.l_len = 1;
                const bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
                ::close(fd);
                if (held) throw plat::VbError(1, "joined Beat's file");
            }
        });
        EXPECT_EQ(opened.substr(0, 4), p.annasOpen) << opened;
        EXPECT_FALSE(fs::exists(fs::symlink_status(annasRoot))) << "made where the link led";

        // Beat's plants go again, the database as it was.
        fs::remove(planted);
        if (fs::exists(Host("beats.qel"))) fs::rename(Host("beats.qel"), Host("BKTO.qel"));
        fs::remove(Host("beats.txt"));
    }
}

}  // namespace
