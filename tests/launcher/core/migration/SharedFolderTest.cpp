// The migration in a data folder that the group of authenticated users can write: a second
// account of that group swaps what the migration reads, copies or writes for links to the
// victim's private files, over and over while the victim's migration runs. Real accounts (made
// with useradd), real processes for both sides.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/migration/Migration.h"
#include "tests/support/Accounts.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kTestGroup;
using testsupport::ReadHostFile;
using testsupport::RepeatingAs;

constexpr const char* kDataFolder = R"(C:\ProgramData\Kestrovan\Velquor\)";
constexpr const char* kMigration = R"(C:\ProgramData\Kestrovan\Velquor\norvexa\NP\)";
constexpr const char* kSecret = "GEHEIM: Lohnausweis des Opfers\r\n";

class MigrationInASharedFolder : public testsupport::CoreLauncherTest {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        victim = accounts.Add("velqvictim");
        attacker = accounts.Add("velqattack");
        Launcher.strPfad = R"(C:\Prog\)";
        Launcher.strDBPfad = kDataFolder;
        Launcher.strNatJur = "N";
        SetClockForTests(LocalDateTime{2010, 3, 5, 14, 7, 9});
        // The data folder as the permission utility leaves it: the group may change everything
        // in it. The victim runs the migration there.
        fs::path folder = machine.Host(kDataFolder);
        fs::create_directories(folder / "norvexa" / "NP" / "AG");
        for (const char* part : {"", "norvexa", "norvexa/NP", "norvexa/NP/AG"}) {
            const fs::path p = *part ? folder / part : folder;
            ASSERT_EQ(::chown(p.c_str(), victim.uid, kTestGroup), 0);
            ASSERT_EQ(::chmod(p.c_str(), 02770), 0);
        }
        // The victim's own files, which nobody else may read.
        privateFolder = machine.Root() / "private-velqvictim";
        fs::create_directory(privateFolder);
        secret = privateFolder / "_IMPORT.LOG";
        std::ofstream(secret) << kSecret;
        ASSERT_EQ(::chown(privateFolder.c_str(), victim.uid, victim.gid), 0);
        ASSERT_EQ(::chown(secret.c_str(), victim.uid, victim.gid), 0);
        ASSERT_EQ(::chmod(privateFolder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        ASSERT_EQ(testsupport::SeenAsUser(
                      attacker, [&] { return ReadHostFile(secret).empty() ? "unread" : "read"; },
                      {kTestGroup}),
                  "unread");
    }

    // What the victim's migration runs with: its account, the group of the data folder.
    std::string AsVictim(const std::function<std::string()>& fn) {
        return testsupport::SeenAsUser(victim, fn, {kTestGroup});
    }
    // The attacker's loop: `name` and a link to `target` beside it change places, over and over,
    // in one step each time, so that the name never stands empty; what the victim removes is
    // made again (`plain` makes the harmless entry).
    std::unique_ptr<RepeatingAs> Flip(const fs::path& name, const fs::path& target,
                                      void (*plain)(const fs::path&)) {
        const fs::path link = name.parent_path() / ".link";
        return std::make_unique<RepeatingAs>(attacker, std::vector<gid_t>{kTestGroup}, [=] {
            if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0)
                return;
            struct stat st;
            if (::lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                ::unlink(link.c_str());
                ::symlink(target.c_str(), link.c_str());
            }
            if (::lstat(name.c_str(), &st) != 0) plain(name);
        });
    }
    static void PlainLog(const fs::path& p) {
        std::ofstream(p, std::ios::trunc) << "Fehler in AG\r\n";
    }
    static void PlainFolder(const fs::path& p) {
        fs::create_directory(p);
        std::ofstream(p / "_IMPORT.LOG", std::ios::trunc) << "Fehler in AG\r\n";
    }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestUser victim{}, attacker{};
    fs::path privateFolder;
    fs::path secret;
};

// One thing that another user swaps for a link: what it is, its name, where the link points and
// how to make it plain again.
struct SwapRow {
    const char* name;
    fs::path swapped;
    fs::path target;
    void (*plain)(const fs::path&);
};

// The canton log, or the canton folder it lies in, is swapped for a link while the victim
// gathers the logs: the victim's private file never reaches the combined log.
TEST_F(MigrationInASharedFolder, ACantonLogSwappedForALinkIsNeverRead) {
    const fs::path ag = machine.Host(std::string(kMigration) + "AG");
    const SwapRow rows[] = {
        {"the log", ag / "_IMPORT.LOG", secret, PlainLog},
        {"the canton folder", ag, privateFolder, PlainFolder},
    };
    for (const auto& row : rows) {
        // The canton folder holds a plain log, whatever the last row left.
        fs::remove(ag / ".link");
        fs::remove(ag / "_IMPORT.LOG");
        PlainLog(ag / "_IMPORT.LOG");
        auto flipping = Flip(row.swapped, row.target, row.plain);
        const std::string seen = AsVictim([] {
            int gathered = 0;
            for (int attempt = 0; attempt < 1000; ++attempt) {
                Launcher.strMigrationLog.clear();
                AppendImportLog("AG");
                if (Launcher.strMigrationLog.Text().find("GEHEIM") != std::string::npos)
                    return "read at attempt " + std::to_string(attempt);
                if (Launcher.strMigrationLog.Text().find("Fehler in AG") != std::string::npos)
                    ++gathered;
            }
            return std::string(gathered > 0 ? "never read" : "the log was never gathered");
        });
        flipping.reset();
        EXPECT_EQ(seen, "never read") << row.name;
        EXPECT_EQ(ReadHostFile(secret), kSecret) << row.name;
    }
}

// The combined log, or the migration folder it lies in, is swapped for a link while the victim
// archives the old log: the private file is never copied into the data folder, and nothing is
// written into the private folder.
TEST_F(MigrationInASharedFolder, ACombinedLogSwappedForALinkIsNeverArchived) {
    const fs::path np = machine.Host(kMigration);
    const fs::path archive = np / "2010-03-05-14-07-09_Kopie_IMPORT.LOG";
    const SwapRow rows[] = {
        {"the combined log", np / "_IMPORT.LOG", secret, PlainLog},
        {"the migration folder", np, privateFolder, PlainFolder},
    };
    for (const auto& row : rows) {
        // An old combined log to archive, and no archive yet, whatever the last row left.
        fs::remove(np / ".link");
        fs::remove(np / "_IMPORT.LOG");
        fs::remove(archive);
        PlainLog(np / "_IMPORT.LOG");
        auto flipping = Flip(row.swapped, row.target, row.plain);
        const std::string seen = AsVictim([&] {
            int archived = 0;
            for (int attempt = 0; attempt < 200; ++attempt) {
                MigrationLog none;
                FinishMigration(none);
                const std::string copy = ReadHostFile(archive);
                if (copy.find("GEHEIM") != std::string::npos)
                    return "copied at attempt " + std::to_string(attempt);
                if (!copy.empty()) ++archived;
            }
            return std::string(archived > 0 ? "never copied" : "nothing was ever archived");
        });
        flipping.reset();
        EXPECT_EQ(seen, "never copied") << row.name;
        EXPECT_EQ(ReadHostFile(secret), kSecret) << row.name;
        std::vector<std::string> inPrivate;
        for (const auto& entry : fs::directory_iterator(privateFolder))
            inPrivate.push_back(entry.path().filename().string());
        EXPECT_EQ(inPrivate, std::vector<std::string>{"_IMPORT.LOG"}) << row.name;
    }
}

// The old combined log is the other user's program, marked to run as its owner: the victim's
// archived copy belongs to the victim and must never run as the victim for whoever starts it.
TEST_F(MigrationInASharedFolder, TheArchivedCopyOfAnotherUsersLogNeverRunsAsTheVictim) {
    const fs::path np = machine.Host(kMigration);
    const fs::path archive = np / "2010-03-05-14-07-09_Kopie_IMPORT.LOG";
    ASSERT_TRUE(testsupport::AsUser(attacker, {kTestGroup}, [&] {
        std::ofstream(np / "_IMPORT.LOG") << "#!/bin/sh\nid\n";
        return ::chmod((np / "_IMPORT.LOG").c_str(), 06777) == 0;
    }));
    EXPECT_EQ(AsVictim([] {
                  MigrationLog none;
                  return std::string(FinishMigration(none) ? "finished" : "stopped");
              }),
              "finished");
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, victim.uid);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(ReadHostFile(archive), "#!/bin/sh\nid\n");
}

}  // namespace
