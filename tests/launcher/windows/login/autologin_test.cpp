// The real launcher on a sample installation with a user database: "autologin" skips the login
// for the account that runs it when the user table knows that account, and only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dao/dao.h"
#include "platform/machine/machine.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::RunProgram;

constexpr const char* kUserDatabase = "C:\\ProgramData\\Kestrovan\\Velquor\\BKTO.qel";

class Autologin : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto laid = RunProgram(testsupport::BinDir() / "sample_installation", {});
        ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
        // The launcher's own pictures, as the install lays them beside the sample's.
        testsupport::LayLauncherPictures(
            machine.Host("C:\\Program Files (x86)\\Kestrovan\\Velquor\\QelBmps"));
    }

    void AddUser(const std::string& name) {
        dao::DBEngine engine;
        dao::Database db = engine.OpenDatabase(kUserDatabase);
        db.Execute(
            "INSERT INTO U_BENUTZER (Name, Kennwort, Gruppe, Check1, Check2, Check3, Check4) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {name, "", 1, false, false, false, false});
    }

    // Starts the launcher offscreen and returns the object name of the first window it painted
    // (it ends right after that paint); empty when it painted none.
    std::string FirstWindow(const std::vector<std::string>& args) {
        const fs::path log = machine.Root() / "first-paint.log";
        fs::remove(log);
        const auto run = RunProgram(testsupport::BinDir() / "Lumbrast", args,
                                    {{"QT_QPA_PLATFORM", "offscreen"},
                                     {"VELQUOR_FIRST_PAINT_LOG", log.string()},
                                     {"USERNAME", "Muster"}});
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        std::ifstream in(log);
        long long moment = 0;
        std::string window;
        in >> moment >> window;
        return window;
    }

    testsupport::TestMachine machine;
};

TEST_F(Autologin, SkipsTheLoginOnlyForTheAccountThatRunsTheLauncher) {
    // The sample's only user is "Muster", whom the USERNAME variable names: a variable that any
    // caller can set lets nobody in.
    EXPECT_EQ(FirstWindow({"autologin"}), "Anmeldung");

    AddUser(plat::UserName());
    EXPECT_EQ(FirstWindow({"autologin"}), "frmAuswahlKanton");
    // The word only counts alone and as written.
    EXPECT_EQ(FirstWindow({}), "Anmeldung");
    EXPECT_EQ(FirstWindow({"AUTOLOGIN"}), "Anmeldung");
    EXPECT_EQ(FirstWindow({"autologin", "x"}), "Anmeldung");
}

}  // namespace
