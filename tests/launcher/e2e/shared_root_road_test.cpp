// The virtualization repair on a system-wide machine root, end to end: the product installed by
// an administrator with its data folder below the program folder, two real accounts of the
// host, pkexec as a setuid stand-in, and the real Lumbrast, Korrivel and Sentrabel as processes.
// The first account's changes went to the VirtualStore in its own part of the root. Its
// launcher copies the data as it sees it into a private staging folder, shows the notice and
// starts Korrivel, which asks for administrator rights once; the run as root takes the copy
// over as the machine's data folder and has Sentrabel open it to the authenticated users. The
// next start reaches the login on the copy, and the second account works on the same folder.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "launcher/core/database/Database.h"
#include "launcher/core/handover/HandOver.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/files/files.h"
#include "tests/support/Accounts.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/ProgramStarts.h"
#include "tests/support/TestMachine.h"
#include "tests/support/VirtualizedMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace testsupport::virtualized;
constexpr auto kLimit = 60s;

class SharedRootRoad : public testsupport::LauncherTest {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        plat::files::SetDeclaresExecutionLevel(false);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        accounts.ConfigureSystemRoot(machine.Root());
        pkexecPath = accounts.InstallPkexec();
        anna = accounts.Add("velqanna", {"users"});
        beat = accounts.Add("velqbeat", {"users"});
    }

    // The product as its installer lays it out, as root, with the data folder in the program
    // folder and user management on.
    void Install() const {
        InitRegistryKeys();
        for (const char* letter : {"N", "J"}) {
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, std::string("Pfad_") + letter, kProgram);
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, std::string("DB_Pfad_") + letter, kData);
        }
        const auto laid =
            testsupport::RunProgram(testsupport::BinDir() / "sample_installation", {});
        ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
        const fs::path pgms = machine.Host(std::string(kProgram) + "PGMS");
        for (const char* program : {"Lumbrast", "Korrivel", "Sentrabel"})
            fs::copy_file(testsupport::BinDir() / program, pgms / (std::string(program) + ".exe"),
                          fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        testsupport::LayLauncherPictures(machine.Host(std::string(kProgram) + "QelBmps"));
    }

    // Anna adds a canton to each database as she sees it: the protected folder refuses the
    // write, which goes to her VirtualStore copy below her own data home.
    void AnnaChangesTheData() {
        const std::string seen =
            accounts.SeenAs(anna, [] { return AddCantonToEachDatabase("XX"); });
        ASSERT_EQ(seen, "virtual virtual ");
    }

    // One start of the installed Lumbrast as the account; its exit code and how many programs
    // it left running, all of which have ended by then.
    std::pair<int, std::size_t> StartLumbrast(
        const testsupport::TestUser& user,
        std::map<std::string, std::optional<std::string>> env = {}) const {
        env.emplace("PATH", pkexecPath);
        return testsupport::AwaitOwnEnd(
            testsupport::StartLauncherAs(
                user, accounts.HomeOf(user), machine.Root(), env,
                machine.Host(std::string(kProgram) + R"(PGMS\Lumbrast.exe)")),
            kLimit);
    }

    std::string Boxes(const testsupport::TestUser& user) const {
        return testsupport::LauncherBoxes(accounts.HomeOf(user));
    }
    std::string Paints(const testsupport::TestUser& user) const {
        return testsupport::LauncherPaints(accounts.HomeOf(user));
    }
    std::string MachineDataFolder(const char* letter) const {
        InitRegistryKeys();
        return ReadMachineSetting(kKey, std::string("DB_Pfad_") + letter, "", "DB_Pfad");
    }

    testsupport::IsolatedAccounts accounts;
    std::string pkexecPath;
    testsupport::TestUser anna{}, beat{};
};

TEST_F(SharedRootRoad, OneApprovalMakesTheCopyTheMachinesDataAndEveryUserWorksOnIt) {
    Install();
    AnnaChangesTheData();

    // The first start: Korrivel, one request to pkexec for Anna, then the notice; Korrivel's run
    // as root starts Sentrabel. Everything has ended when the start returns.
    const auto [first, leftRunning] = StartLumbrast(anna);
    EXPECT_EQ(first, 0);
    EXPECT_GE(leftRunning, 1u) << "what Korrivel started";
    const std::string notice = Boxes(anna);
    EXPECT_EQ(testsupport::Lines(notice), 1u) << notice;
    EXPECT_EQ(notice.rfind("Velquor|64|", 0), 0u) << notice;
    EXPECT_EQ(Paints(anna), "") << "no window before the hand-over";
    const std::string calls = accounts.PkexecCalls();
    EXPECT_EQ(testsupport::Lines(calls), 1u) << calls;
    EXPECT_EQ(calls.rfind(std::to_string(anna.uid) + "|", 0), 0u) << calls;

    // The copy, with Anna's data, is the machine's data folder for both kinds of person: root's
    // files, opened to the authenticated users; her staged copy is gone.
    EXPECT_EQ(MachineDataFolder("N"), kCopy);
    EXPECT_EQ(MachineDataFolder("J"), kCopy);
    for (const char* name : kDatabases) {
        const fs::path file = machine.Host(std::string(kCopy) + name);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, 0u) << name;
        dao::Database db = GetDBEngine().OpenDatabase(std::string(kCopy) + name, false, true, "");
        dao::Recordset rows =
            db.OpenRecordset("SELECT KantonBez FROM Kanton WHERE KantonBez = 'XX'");
        EXPECT_FALSE(rows.Eof()) << name << ": Anna's canton came along";
        rows.Close();
        db.Close();
    }
    EXPECT_EQ(accounts.SeenAs(anna,
                              [] {
                                  const auto staging = HandOverStagingFolder(kCopy);
                                  return staging && plat::files::FolderExists(*staging) ? "staged"
                                                                                        : "gone";
                              }),
              "gone");

    // The next start of Anna's launcher goes on to the login, on the copy.
    const auto [next, startedNext] = StartLumbrast(anna);
    EXPECT_EQ(next, 0);
    EXPECT_EQ(startedNext, 0u) << "no second hand-over";
    EXPECT_EQ(Boxes(anna), notice) << "neither the notice again nor an error";
    EXPECT_NE(Paints(anna).find(" Anmeldung"), std::string::npos) << Paints(anna);
    EXPECT_EQ(testsupport::Lines(accounts.PkexecCalls()), 1u);

    // Beat, another user of the machine, reaches the login too and may change the data.
    const auto [beats, beatStarted] = StartLumbrast(beat);
    EXPECT_EQ(beats, 0);
    EXPECT_EQ(beatStarted, 0u);
    EXPECT_EQ(Boxes(beat), "") << Boxes(beat);
    EXPECT_NE(Paints(beat).find(" Anmeldung"), std::string::npos) << Paints(beat);
    EXPECT_EQ(accounts.SeenAs(beat,
                              [] {
                                  const std::string path = std::string(kCopy) + "velquor.mdb";
                                  dao::Database db =
                                      GetDBEngine().OpenDatabase(path, false, false, "");
                                  db.Execute("INSERT INTO Kanton (KantonBez) VALUES ('YY')");
                                  db.Close();
                                  return (plat::files::GetFileAttributes(path) &
                                          plat::files::FILE_ATTRIBUTE_VIRTUAL)
                                             ? "virtual"
                                             : "real";
                              }),
              "real");
}

// Without an administrator's approval the user is never locked out: the launcher tells why the
// repair could not be finished (in its own box, not the notice that it was repaired), goes on
// with the data as the user sees them, asks nobody again that day, and offers the hand-over
// again on a later day, when an approval finishes it.
TEST_F(SharedRootRoad, WithoutAnApprovalTheUserGoesOnAndIsOfferedTheRepairAgainLater) {
    Install();
    AnnaChangesTheData();

    // pkexec refuses: the launcher's own box, painted first, says why; no notice.
    const fs::path tree = accounts.HomeOf(anna) / "box.tree";
    const auto [refused, refusedLeft] = StartLumbrast(
        anna, {{"STANDIN_PKEXEC_ANSWER", "refuse"}, {"VELQUOR_WIDGET_TREE_LOG", tree.string()}});
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(Boxes(anna), "") << "the notice that it was repaired is not shown";
    EXPECT_NE(Paints(anna).find(" frmMsgBoxQZ"), std::string::npos) << Paints(anna);
    const std::string box = testsupport::ReadHostFile(tree);
    EXPECT_NE(box.find("konnte nicht abgeschlossen werden"), std::string::npos) << box;
    EXPECT_NE(box.find("They were refused or could not be asked for"), std::string::npos) << box;
    // Only what the administration tool meant to say: pkexec's own lines stay out of the box.
    EXPECT_EQ(box.find("Not authorized"), std::string::npos) << box;
    EXPECT_EQ(box.find("incident"), std::string::npos) << box;
    EXPECT_EQ(MachineDataFolder("J"), kData);

    // The same day: nobody is asked, and the start-up reaches the login on Anna's own view.
    const auto [sameDay, sameDayLeft] = StartLumbrast(anna);
    EXPECT_EQ(sameDay, 0);
    EXPECT_EQ(accounts.PkexecCalls(), "");
    EXPECT_EQ(Boxes(anna), "");
    EXPECT_NE(Paints(anna).find(" Anmeldung"), std::string::npos) << Paints(anna);
    EXPECT_EQ(accounts.SeenAs(anna,
                              [] {
                                  InitRegistryKeys();
                                  const std::string path = std::string(kData) + "velquor.mdb";
                                  dao::Database db =
                                      GetDBEngine().OpenDatabase(path, false, true, "");
                                  dao::Recordset rows = db.OpenRecordset(
                                      "SELECT KantonBez FROM Kanton WHERE KantonBez = 'XX'");
                                  const bool hers = !rows.Eof();
                                  rows.Close();
                                  db.Close();
                                  return std::string(hers ? "hers" : "not hers");
                              }),
              "hers");

    // A later day (the day of the attempt moved back): one approval finishes the repair.
    accounts.SeenAs(anna, [] {
        InitRegistryKeys();
        WriteRegistryValue(HKEY_CURRENT_USER, std::string(kKey) + "\\Admin", "VSUebergabeVersuch",
                           "2000-01-01");
        return std::string();
    });
    const auto [later, laterLeft] = StartLumbrast(anna);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(testsupport::Lines(accounts.PkexecCalls()), 1u) << accounts.PkexecCalls();
    EXPECT_EQ(Boxes(anna).rfind("Velquor|64|", 0), 0u) << Boxes(anna);
    EXPECT_EQ(MachineDataFolder("J"), kCopy);
}

}  // namespace
