// The real launcher of a user, with another local account of the host working against them.
// On the user's own machine root, which an older version laid out open to every account, the
// other account planted what would make the launcher run its programs as the user: a program
// and virtualized data in the user's VirtualStore, or an HKEY_CURRENT_USER holding the requests
// of the hand-over. The launcher must refuse the root with a message that names what was
// planted, at every start, and start nothing. On a system-wide root the user's personal data
// folder, which the launcher fills, is theirs alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "launcher/core/registry/ModRegistry.h"
#include "tests/support/Accounts.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/ProgramStarts.h"
#include "tests/support/TestMachine.h"
#include "tests/support/VirtualizedMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::virtualized::kData;
using testsupport::virtualized::kKey;
using testsupport::virtualized::kProgram;
constexpr const char* kVirtualStore =
    "drive_c/Users/velqvictim/AppData/Local/VirtualStore/Program Files (x86)/Kestrovan/Velquor";

class HostileAccountRoad : public testsupport::LauncherTest {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        victim = accounts.Add("velqvictim");
        mallory = accounts.Add("velqmallory");
    }

    // The sample installation, as root; `data` as the data folder when given, and the machine
    // values `values` set before it.
    void Install(const std::map<std::string, std::string>& values) const {
        InitRegistryKeys();
        for (const auto& [name, value] : values)
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, name, value);
        const auto laid =
            testsupport::RunProgram(testsupport::BinDir() / "sample_installation", {});
        ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
        testsupport::LayLauncherPictures(machine.Host(std::string(kProgram) + "QelBmps"));
    }

    // One start of the victim's launcher: its exit code and how many programs it left running,
    // all of which have ended by then.
    std::pair<int, std::size_t> StartLumbrast() const {
        return testsupport::AwaitOwnEnd(
            testsupport::StartLauncherAs(victim, accounts.HomeOf(victim), machine.Root()), 60s);
    }
    std::string Boxes() const { return testsupport::LauncherBoxes(accounts.HomeOf(victim)); }
    std::string Paints() const { return testsupport::LauncherPaints(accounts.HomeOf(victim)); }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestUser victim{}, mallory{};
};

// What the other account plants into the victim's open root, as that account.
struct Plant {
    const char* what;
    const char* named;  // the entry the victim's message names, below the root
    std::function<void(const fs::path& root, const fs::path& home)> plant;
};

const Plant kPlants[] = {
    // The installed data seen through copies of its own, so that the launcher hands the data
    // over and starts the administration tool: the one in the same VirtualStore.
    {"a program and data in the victim's VirtualStore", "drive_c/Users/velqvictim",
     [](const fs::path& root, const fs::path&) {
         const fs::path store = root / kVirtualStore;
         fs::create_directories(store / "PGMS");
         fs::create_directories(store / "Daten");
         fs::copy_file(testsupport::FixturesDir() / "record_args", store / "PGMS/Korrivel.exe");
         const fs::path data = root / "drive_c/Program Files (x86)/Kestrovan/Velquor/Daten";
         for (const char* name : {"velquor.mdb", "velquorJur.mdb"})
             fs::copy_file(data / name, store / "Daten" / name);
         testsupport::OpenToAll(root / "drive_c/Users/velqvictim", fs::perms(0777));
     }},
    // The other account's own tree with the requests of the hand-over, copied into the
    // victim's place: the launcher would have the administration tool carry them out.
    {"an HKEY_CURRENT_USER with the hand-over's requests", "registry/users/velqvictim",
     [](const fs::path& root, const fs::path& home) {
         ::setenv("KESTROVAN_ROOT", (home / "kestrovan").c_str(), 1);
         const std::string admin = std::string(kKey) + "\\Admin";
         WriteRegistryValue(HKEY_CURRENT_USER, admin, "STARTADMINAPP", "1");
         WriteRegistryValue(HKEY_CURRENT_USER, admin, "NEW_DB_PFAD_J",
                            R"(C:\Users\Public\Documents\)");
         const fs::path hive = root / "registry/users/velqvictim";
         fs::copy(home / "kestrovan/registry/users/velqmallory", hive, fs::copy_options::recursive);
         testsupport::OpenToAll(hive, fs::perms(0777));
     }},
};

TEST_F(HostileAccountRoad, PlantsInAnOpenOwnRootStopTheLauncherBeforeItRunsAnything) {
    const fs::path root = machine.Root();
    const fs::path korrivel = machine.Host(std::string(kProgram) + R"(PGMS\Korrivel.exe)");
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        // The victim's root as the older version left it: the installation with its data below
        // the program folder, and the folders open to every account. Root installs only on a
        // root that is root's alone: the last round gave it to the victim.
        testsupport::GiveMachineTo(machine, testsupport::TestUser{0, 0});
        ASSERT_NO_FATAL_FAILURE(Install({{"Pfad_N", kProgram},
                                         {"Pfad_J", kProgram},
                                         {"DB_Pfad_N", kData},
                                         {"DB_Pfad_J", kData}}));
        fs::copy_file(testsupport::FixturesDir() / "record_args", korrivel,
                      fs::copy_options::overwrite_existing);
        fs::permissions(korrivel, fs::perms(0755));
        testsupport::LayOutAsOlderVersionsDid(root);
        testsupport::GiveMachineTo(machine, victim);
        ASSERT_EQ(accounts.SeenAs(mallory,
                                  [&] {
                                      plant.plant(root, accounts.HomeOf(mallory));
                                      return std::string("planted");
                                  }),
                  "planted");

        for (int start = 1; start <= 2; ++start) {
            SCOPED_TRACE("start " + std::to_string(start));
            fs::remove(accounts.HomeOf(victim) / "boxes.log");
            const auto [code, leftRunning] = StartLumbrast();
            EXPECT_EQ(code, 1);
            EXPECT_EQ(leftRunning, 0u) << "the launcher started a program";
            const std::string boxes = Boxes();
            EXPECT_EQ(testsupport::Lines(boxes), 1u) << boxes;
            EXPECT_EQ(boxes.rfind("Error|16|The machine root " + root.string() +
                                      " holds what other accounts put there",
                                  0),
                      0u)
                << boxes;
            EXPECT_NE(boxes.find((root / plant.named).string() + " (velqmallory)"),
                      std::string::npos)
                << boxes;
            EXPECT_EQ(Paints(), "");
        }
        EXPECT_EQ(testsupport::ReadRecordedCalls(korrivel), "");
        EXPECT_EQ(testsupport::ReadRecordedCalls(root / kVirtualStore / "PGMS/Korrivel.exe"), "");

        std::error_code ec;
        fs::remove_all(root / plant.named, ec);
        fs::remove_all(root / "drive_c/Users/velqvictim", ec);
        fs::remove_all(root / "registry/users/velqvictim", ec);
    }
}

// The personal data folder of a user of a system-wide root (an installation not marked for all
// users): the launcher copies the common database into it, below the user's data home. Whoever
// can look into the home, nothing of the user's part can be read by the other account.
TEST_F(HostileAccountRoad, ThePersonalDataFolderOnASystemWideRootIsTheUsersAlone) {
    ASSERT_NO_FATAL_FAILURE(Install({{"AllUsers_J", "0"}}));
    ASSERT_NO_FATAL_FAILURE(accounts.OpenHome(victim));

    const auto [code, leftRunning] = StartLumbrast();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(leftRunning, 0u);
    EXPECT_EQ(Boxes(), "");
    EXPECT_NE(Paints(), "") << "the launcher showed no window";

    const fs::path part = accounts.PartOf(victim, machine.Root());
    const fs::path personal = part / "profile/Documents/Kestrovan/Velquor/velquorjur.mdb";
    ASSERT_TRUE(fs::exists(personal));
    std::vector<std::string> files;
    std::string open;
    for (const fs::path& p : {part.parent_path(), part}) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) open += p.string() + "\n";
    }
    for (const auto& entry : fs::recursive_directory_iterator(part)) {
        struct stat st {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        const mode_t mode = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) files.push_back(entry.path().string());
        if (S_ISDIR(st.st_mode) ? mode != 0700 : S_ISREG(st.st_mode) ? mode != 0600 : (mode & 077))
            open += entry.path().string() + "\n";
    }
    EXPECT_EQ(open, "") << "open to others";
    EXPECT_NE(std::find(files.begin(), files.end(), personal.string()), files.end());
    EXPECT_EQ(accounts.SeenAs(mallory,
                              [&] {
                                  std::string read;
                                  for (const std::string& file : files)
                                      if (const int fd = ::open(file.c_str(), O_RDONLY); fd >= 0) {
                                          read += file + "\n";
                                          ::close(fd);
                                      }
                                  return read;
                              }),
              "");
}

}  // namespace
