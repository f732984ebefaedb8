// The virtualization repair on a machine whose data folder lies below the program-files folder,
// installed there by an administrator, while the user works without administrator rights. The
// file virtualization is seen only by such a user: when the tests run as root, every launcher
// start here runs in a forked child as "nobody" and reports what it did as text.
#include "launcher/core/virtualization/Virtualization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "launcher/core/LauncherState.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/files/files.h"
#include "platform/ini/ini.h"
#include "tests/support/AsUser.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/VirtualizedMachine.h"

namespace {

namespace fs = std::filesystem;

using namespace testsupport::virtualized;

constexpr const char* kRequestNames[] = {"STARTADMINAPP", "NEW_DB_PFAD_N", "NEW_DB_PFAD_J",
                                         "SETDBPATHRIGHTS", "VSKopieCounter"};

std::string Korrivel() { return std::string(kProgram) + R"(PGMS\Korrivel.exe)"; }

std::string AdminValue(std::string_view name) {
    return RegistryValueText(
        ReadRegistryValue(HKEY_CURRENT_USER, std::string(kKey) + "\\Admin", name, "{leer}"));
}

// One start of the launcher's check, as the start-up makes it: the key paths set, the current
// kind "J". The boxes it showed (the platform's notice, the launcher's own messages) go into the
// report with the requests that the user registry then holds.
std::string StartLauncher() {
    InitRegistryKeys();
    Launcher.strNatJur = "J";
    testsupport::ResetSeams();
    std::string outcome;
    try {
        CheckVirtualization();
        outcome = "returned\n";
    } catch (const testsupport::ProgramEnded& e) {
        outcome = "ended=" + std::to_string(e.exitCode) + "\n";
    }
    std::string out;
    for (const auto& r : testsupport::Seams().platformMessages) {
        const bool notice = !r.text.empty() && r.text == GetText("Virtualisierung", 0);
        out += "notice=" + r.caption + "|" + std::to_string(r.flags) + "|" +
               (notice ? "Virtualisierung" : r.text) + "\n";
    }
    for (const auto& m : testsupport::Seams().messages) out += "message=" + m.text + "\n";
    out += outcome;
    out += "strPfad=" + Launcher.strPfad + "\n";
    for (const char* name : kRequestNames) out += std::string(name) + "=" + AdminValue(name) + "\n";
    return out;
}

std::string Report(std::string_view outcome, std::string_view pfad, std::string_view start,
                   std::string_view n, std::string_view j, std::string_view rights,
                   std::string_view counter) {
    std::string r(outcome);
    r += "strPfad=" + std::string(pfad) + "\nSTARTADMINAPP=" + std::string(start) +
         "\nNEW_DB_PFAD_N=" + std::string(n) + "\nNEW_DB_PFAD_J=" + std::string(j) +
         "\nSETDBPATHRIGHTS=" + std::string(rights) + "\nVSKopieCounter=" + std::string(counter) +
         "\n";
    return r;
}

std::size_t Lines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The calls of a stand-in started without waiting, once there are more than `before` held.
std::string AwaitMoreCalls(const fs::path& standIn, const std::string& before) {
    for (int i = 0; i < 1000; ++i) {
        const std::string calls = testsupport::ReadRecordedCalls(standIn);
        if (calls != before && !calls.empty() && calls.back() == '\n') return calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return testsupport::ReadRecordedCalls(standIn);
}

std::string Request(std::string_view section, std::string_view key) {
    return plat::ini::ReadProfileString(section, key, "{leer}", kRequestFile);
}

class VirtualizationTest : public testsupport::CoreLauncherTest {
  protected:
    void SetUp() override {
        if (!testsupport::IsRoot())
            GTEST_SKIP() << "needs root to set up a place of another account";
        const auto user = testsupport::Nobody();
        if (!user) GTEST_SKIP() << "no unprivileged account";
        nobody = *user;
        ::umask(022);
        ::setenv("USERPROFILE", kProfile, 1);
        ::setenv("LOCALAPPDATA", kLocalAppData, 1);
        plat::files::SetDeclaresExecutionLevel(false);
        InstallProduct(kData, kData);
        machine.InstallFixture("record_args", Korrivel());
        fs::create_directories(machine.Host(kLocalAppData));
        fs::create_directories(machine.Host(R"(C:\ProgramData)"));
        fs::create_directories(machine.Host(R"(C:\Users\Public)"));
    }
    void TearDown() override {
        ::unsetenv("USERPROFILE");
        ::unsetenv("LOCALAPPDATA");
    }

    // The product's folders in the machine registry and its databases in the data folders.
    void InstallProduct(const std::string& dataN, const std::string& dataJ) const {
        InitRegistryKeys();
        for (const char* name : {"Pfad_N", "Pfad_J"})
            WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, name, kProgram);
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "DB_Pfad_N", dataN);
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "DB_Pfad_J", dataJ);
        machine.WriteFile(dataN + "velquor.mdb", "N installed");
        machine.WriteFile(dataJ + "velquorJur.mdb", "J installed");
        machine.WriteFile(dataN + "BKTO.qel", "users installed");
        machine.WriteFile(dataN + R"(norvexa\ZH\_IMPORT.LOG)", "log");
    }
    // The machine root belongs to the user, as a user's own root does, except the product's data
    // folders, which an administrator installed and the user may only read.
    void GiveMachineToNobody() const {
        testsupport::GiveMachineToAsInstalled(machine, nobody, kProgram);
    }
    // The user changes a database of the data folder: the write that the protected folder refuses
    // makes the user's VirtualStore copy, as the platform's virtualization makes it.
    void ChangeAsUser(const std::string& file, const std::string& content) const {
        GiveMachineToNobody();
        const std::string seen = testsupport::SeenAsUser(nobody, [&] {
            const auto host = plat::files::ResolveForWrite(file);
            if (!host) return std::string("no place to write");
            std::ofstream(*host, std::ios::trunc) << content;
            return std::string(plat::files::GetFileAttributes(file) &
                                       plat::files::FILE_ATTRIBUTE_VIRTUAL
                                   ? "virtual"
                                   : "real");
        });
        ASSERT_EQ(seen, "virtual") << file;
    }
    std::string LauncherAsUser(const std::function<void()>& before = {}) const {
        GiveMachineToNobody();
        return testsupport::SeenAsUser(nobody, [&] {
            if (before) before();
            return StartLauncher();
        });
    }
    std::string Read(const std::string& path) const { return machine.ReadFile(path); }
    bool Exists(const std::string& path) const { return fs::exists(machine.Host(path)); }
    std::string KorrivelCalls() const {
        return testsupport::ReadRecordedCalls(machine.Host(Korrivel()));
    }
    void HandOverToTheRealTool(const std::string& dataN, const std::string& dataJ,
                               const std::string& targetN, const std::string& targetJ);

    testsupport::TestUser nobody{};
};

TEST_F(VirtualizationTest, ASharedDataFolderIsCopiedOnceAndHandedToTheAdministrationTool) {
    ChangeAsUser(std::string(kData) + "velquor.mdb", "N of the user");
    ChangeAsUser(std::string(kData) + "velquorJur.mdb", "J of the user");
    // Requests of the sibling product in the request file stay.
    machine.WriteFile(kRequestFile, "[Fendrisk]\r\nSETDBPATHRIGHTS=1\r\n");

    EXPECT_EQ(LauncherAsUser(), "notice=Velquor|64|Virtualisierung\nended=0\n" +
                                    Report("", kProgram, "1", kCopy, kCopy, "1", "1"));

    // The data as the user saw it, in one copy below the common data folder.
    EXPECT_EQ(Read(std::string(kCopy) + "velquor.mdb"), "N of the user");
    EXPECT_EQ(Read(std::string(kCopy) + "velquorJur.mdb"), "J of the user");
    EXPECT_EQ(Read(std::string(kCopy) + "BKTO.qel"), "users installed");
    EXPECT_EQ(Read(std::string(kCopy) + R"(norvexa\ZH\_IMPORT.LOG)"), "log");
    EXPECT_EQ(Read(std::string(kData) + "velquor.mdb"), "N installed");

    EXPECT_EQ(Request("Steuer", "NEW_DB_PFAD_N"), kCopy);
    EXPECT_EQ(Request("Steuer", "NEW_DB_PFAD_J"), kCopy);
    EXPECT_EQ(Request("Steuer", "SETDBPATHRIGHTS"), "1");
    EXPECT_EQ(Request("Fendrisk", "SETDBPATHRIGHTS"), "1");

    // Started without arguments, not waited for.
    const std::string calls = testsupport::AwaitRecordedCalls(machine.Host(Korrivel()));
    EXPECT_EQ(Lines(calls), 1u) << calls;
    EXPECT_EQ(calls.find('|'), std::string::npos) << calls;
}

// The whole hand-over with the real administration tool: it takes the requests that the
// launcher wrote, and the launcher's next start goes on to its window with the copied data.
void VirtualizationTest::HandOverToTheRealTool(const std::string& dataN, const std::string& dataJ,
                                               const std::string& targetN,
                                               const std::string& targetJ) {
    InstallProduct(dataN, dataJ);
    if (!targetN.empty()) ChangeAsUser(dataN + "velquor.mdb", "N of the user");
    ChangeAsUser(dataJ + "velquorJur.mdb", "J of the user");
    const std::string requestN = targetN.empty() ? "{leer}" : targetN;
    ASSERT_EQ(LauncherAsUser(), "notice=Velquor|64|Virtualisierung\nended=0\n" +
                                    Report("", kProgram, "1", requestN, targetJ, "1", "1"));
    (void)testsupport::AwaitRecordedCalls(machine.Host(Korrivel()));
    machine.InstallFixture("record_args", std::string(kProgram) + R"(PGMS\Sentrabel.exe)");

    GiveMachineToNobody();
    const auto run = testsupport::RunProgram(
        testsupport::BinDir() / "Korrivel", {},
        {{"KESTROVAN_MESSAGEBOX_LOG", (machine.Root() / "boxes.log").string()}}, nobody);
    ASSERT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_FALSE(Exists(kRequestFile));
    InitRegistryKeys();
    EXPECT_EQ(ReadMachineSetting(kKey, "DB_Pfad_N", "", "DB_Pfad"),
              targetN.empty() ? dataN : targetN);
    EXPECT_EQ(ReadMachineSetting(kKey, "DB_Pfad_J", "", "DB_Pfad"), targetJ);
    EXPECT_NE(testsupport::AwaitRecordedCalls(
                  machine.Host(std::string(kProgram) + R"(PGMS\Sentrabel.exe)")),
              "");

    EXPECT_EQ(LauncherAsUser(), Report("returned\n", "", "1", requestN, targetJ, "1", "1"));
    EXPECT_EQ(Lines(KorrivelCalls()), 1u);
    EXPECT_EQ(Read(targetJ + "velquorJur.mdb"), "J of the user");
}

TEST_F(VirtualizationTest, AfterTheRealAdministrationToolRanTheNextStartGoesOn) {
    HandOverToTheRealTool(kData, kData, kCopy, kCopy);
}

// Only the juridical persons' folder was copied: the machine's natural-persons folder stays
// where it was, and the hand-over still ends once the tool has run.
TEST_F(VirtualizationTest, AfterTheRealAdministrationToolTookTheJuridicalFolderTheNextStartGoesOn) {
    HandOverToTheRealTool(kData, R"(C:\Program Files (x86)\Kestrovan\Velquor\DatenJur\)", "",
                          R"(c:\programdata\kestrovan\velquor\datenjur\)");
}

// Separate folders with only the natural persons' database virtualized: the request for "N" never
// satisfies the hand-over check, which looks at the current kind "J"; the passes copy until the
// counter ends them and the start-up goes on.
TEST_F(VirtualizationTest, OnlyTheNaturalPersonsFolderVirtualizedCopiesUntilTheCounterEndsIt) {
    const std::string dataJ = R"(C:\Program Files (x86)\Kestrovan\Velquor\DatenJur\)";
    InstallProduct(kData, dataJ);
    ChangeAsUser(std::string(kData) + "velquor.mdb", "N of the user");

    EXPECT_EQ(LauncherAsUser(), Report("returned\n", "", "1", kCopy, "{leer}", "1", "11"));
    EXPECT_EQ(Read(std::string(kCopy) + "velquor.mdb"), "N of the user");
    EXPECT_FALSE(Exists(R"(C:\ProgramData\Kestrovan\Velquor\DatenJur)"));
    EXPECT_EQ(Request("Steuer", "NEW_DB_PFAD_N"), kCopy);
    EXPECT_EQ(Request("Steuer", "NEW_DB_PFAD_J"), "{leer}");
    EXPECT_EQ(KorrivelCalls(), "");
}

// Starts that leave everything as it is: the start-up goes on, nothing is copied or requested.
TEST_F(VirtualizationTest, StartsThatRepairNothing) {
    const std::string nothing =
        Report("returned\n", "", "{leer}", "{leer}", "{leer}", "{leer}", "{leer}");
    EXPECT_EQ(LauncherAsUser(), nothing) << "the user never wrote to the data";

    ChangeAsUser(std::string(kData) + "velquor.mdb", "N of the user");
    ChangeAsUser(std::string(kData) + "velquorJur.mdb", "J of the user");
    struct Case {
        const char* name;
        const char* counterBefore;  // nullptr: none stored
        void (*before)();
        const char* counterAfter;
    } cases[] = {
        {"no common data folder in the environment", nullptr,
         [] { ::setenv("ProgramData", "", 1); }, "{leer}"},
        {"ten copies made before", "10", nullptr, "11"},
        {"a counter at the end of its range", "32767x", nullptr, "32767x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LauncherAsUser([&] {
                      const std::string admin = std::string(kKey) + "\\Admin";
                      DeleteRegistryValue(HKEY_CURRENT_USER, admin, "VSKopieCounter");
                      if (c.counterBefore)
                          WriteRegistryValue(HKEY_CURRENT_USER, admin, "VSKopieCounter",
                                             c.counterBefore);
                      if (c.before) c.before();
                  }),
                  Report("returned\n", "", "{leer}", "{leer}", "{leer}", "{leer}", c.counterAfter))
            << c.name;
        EXPECT_FALSE(Exists(kCopy)) << c.name;
        EXPECT_FALSE(Exists(kRequestFile)) << c.name;
    }
    EXPECT_EQ(KorrivelCalls(), "");
}

// The user registry refuses every write: the counter that ends the passes cannot rise, so the
// check stops after one copy instead of copying for ever.
TEST_F(VirtualizationTest, AUserRegistryThatTakesNothingEndsTheCheckAfterOneCopy) {
    ChangeAsUser(std::string(kData) + "velquor.mdb", "N of the user");
    ChangeAsUser(std::string(kData) + "velquorJur.mdb", "J of the user");
    const fs::path users = machine.Root() / "registry" / "users";
    EXPECT_EQ(LauncherAsUser([&] {
                  WriteRegistryValue(HKEY_CURRENT_USER, std::string(kKey) + "\\Admin", "x", "made");
                  for (const auto& e : fs::recursive_directory_iterator(users))
                      if (e.is_directory() && e.path().filename() == "Admin")
                          fs::permissions(e.path(), fs::perms(0555));
              }),
              Report("returned\n", "", "{leer}", "{leer}", "{leer}", "{leer}", "{leer}"));
    EXPECT_EQ(Read(std::string(kCopy) + "velquor.mdb"), "N of the user");
    // The request file still carries the requests to the tool.
    EXPECT_EQ(Request("Steuer", "NEW_DB_PFAD_J"), kCopy);
}

// The place the copy would go to is already the machine's data folder of the other kind: the
// copy would replace live databases there, so none is made.
TEST_F(VirtualizationTest, ATargetThatIsADataFolderInForceIsNotCopiedOver) {
    const std::string live = R"(C:\ProgramData\Kestrovan\Velquor\Daten\)";
    InstallProduct(live, kData);
    machine.WriteFile(live + "BKTO.qel", "live users");
    ChangeAsUser(std::string(kData) + "velquorJur.mdb", "J of the user");

    EXPECT_EQ(LauncherAsUser(),
              Report("returned\n", "", "{leer}", "{leer}", "{leer}", "{leer}", "{leer}"));
    EXPECT_EQ(Read(live + "BKTO.qel"), "live users");
    EXPECT_FALSE(Exists(live + "velquorJur.mdb"));
    EXPECT_FALSE(Exists(kRequestFile));
}

// A target folder longer than the administration tool reads a request would reach the machine
// registry cut short: that folder is left as it is.
TEST_F(VirtualizationTest, ATargetTooLongForTheRequestFileIsNotCopied) {
    const std::string longData = std::string(kProgram) + std::string(95, 'd') + "\\";
    InstallProduct(longData, longData);
    ChangeAsUser(longData + "velquor.mdb", "N of the user");
    ChangeAsUser(longData + "velquorJur.mdb", "J of the user");
    ASSERT_GT(longData.size() - std::string(R"(C:\Program Files (x86))").size() +
                  std::string(R"(c:\programdata)").size(),
              127u);

    EXPECT_EQ(LauncherAsUser(),
              Report("returned\n", "", "{leer}", "{leer}", "{leer}", "{leer}", "{leer}"));
    EXPECT_FALSE(Exists(R"(C:\ProgramData\Kestrovan)"));
    EXPECT_FALSE(Exists(kRequestFile));
}

// A VirtualStore tree that the copy refuses: no requests, the data stays where it is.
TEST_F(VirtualizationTest, AFailedCopyWritesNoRequests) {
    struct Case {
        const char* name;
        void (*build)(const testsupport::TestMachine&, const std::string& storeData);
    } cases[] = {
        {"more subfolders than the copy takes",
         [](const testsupport::TestMachine& m, const std::string& store) {
             for (int i = 0; i < 1001; ++i)
                 fs::create_directories(m.Host(store + R"(norvexa\)" + std::to_string(i)));
         }},
        {"an export folder that links outside",
         [](const testsupport::TestMachine& m, const std::string& store) {
             m.WriteFile(R"(C:\Outside\secret.txt)", "outside");
             fs::create_directory_symlink(m.Host(R"(C:\Outside)"), m.Host(store + R"(norvexa\BE)"));
         }},
    };
    ChangeAsUser(std::string(kData) + "velquor.mdb", "N of the user");
    ChangeAsUser(std::string(kData) + "velquorJur.mdb", "J of the user");
    const std::string store = std::string(kLocalAppData) +
                              R"(\VirtualStore\Program Files (x86)\Kestrovan\Velquor\Daten\)";
    int counter = 0;
    for (const auto& c : cases) {
        const std::string subfolder = std::string(kData) + "norvexa";
        fs::remove_all(machine.Host(store + "norvexa"));
        fs::create_directories(machine.Host(store + "norvexa"));
        c.build(machine, store);
        EXPECT_EQ(LauncherAsUser(), Report("returned\n", "", "{leer}", "{leer}", "{leer}", "{leer}",
                                           std::to_string(++counter)))
            << c.name;
        EXPECT_FALSE(Exists(kRequestFile)) << c.name;
        EXPECT_EQ(Read(std::string(kData) + "velquor.mdb"), "N installed") << c.name;
        EXPECT_FALSE(Exists(std::string(kCopy) + R"(norvexa\BE\secret.txt)")) << c.name;
    }
    EXPECT_EQ(KorrivelCalls(), "");
}

// The hand-over check at the start of the check, with requests left by an earlier start. It
// needs no virtualized data, so it runs in the test's own process.
class HandOverTest : public testsupport::CoreLauncherTest {
  protected:
    HandOverTest() {
        machine.InstallFixture("record_args", Korrivel());
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "Pfad_J", kProgram);
    }
    bool Exists(const std::string& path) const { return fs::exists(machine.Host(path)); }
    std::string KorrivelCalls() const {
        return testsupport::ReadRecordedCalls(machine.Host(Korrivel()));
    }
};

TEST_F(HandOverTest, LastsUntilTheMachineTookTheRequestOfTheCurrentKind) {
    struct Case {
        const char* name;
        const char* start;
        const char* requestN;
        const char* requestJ;
        const char* machineN;
        const char* machineJ;
        bool handOver;
    } cases[] = {
        {"the tool has not run yet", "1", kCopy, kCopy, R"(C:\Daten\Alt\)", R"(C:\Daten\Alt\)",
         true},
        {"the tool took both requests", "1", kCopy, kCopy,
         R"(C:\PROGRAMDATA\Kestrovan\Velquor\Daten\)", R"(c:\programdata\kestrovan\velquor\daten\)",
         false},
        // Separate folders, only the juridical one copied: the machine's "J" folder tells
        // whether the tool has run, whatever the "N" folder holds.
        {"the tool took the request for J", "1", "", kCopy, R"(C:\Daten\Alt\)", kCopy, false},
        {"the N folder equals the request, the J folder does not", "1", "", kCopy, kCopy,
         R"(C:\Daten\Alt\)", true},
        {"a request for N only", "1", kCopy, "", R"(C:\Daten\Alt\)", R"(C:\Daten\Alt\)", false},
        {"the tool not asked for", "0", kCopy, kCopy, R"(C:\Daten\Alt\)", R"(C:\Daten\Alt\)",
         false},
        {"a request of blanks", "1", "", "   ", R"(C:\Daten\Alt\)", R"(C:\Daten\Alt\)", false},
    };
    const std::string admin = std::string(kKey) + "\\Admin";
    for (const auto& c : cases) {
        ResetLauncherState();
        InitRegistryKeys();
        (void)plat::files::DeleteFile(kRequestFile);
        WriteRegistryValue(HKEY_CURRENT_USER, admin, "STARTADMINAPP", c.start);
        WriteRegistryValue(HKEY_CURRENT_USER, admin, "NEW_DB_PFAD_N", c.requestN);
        WriteRegistryValue(HKEY_CURRENT_USER, admin, "NEW_DB_PFAD_J", c.requestJ);
        WriteRegistryValue(HKEY_CURRENT_USER, admin, "SETDBPATHRIGHTS", "1");
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "DB_Pfad_N", c.machineN);
        WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, "DB_Pfad_J", c.machineJ);
        const std::string calls = KorrivelCalls();

        const std::string report = StartLauncher();
        if (c.handOver) {
            EXPECT_EQ(report.substr(0, report.find("strPfad")),
                      "notice=Velquor|64|Virtualisierung\nended=0\n")
                << c.name;
            // The tool gets the requests that are still open, whatever happened to its file.
            EXPECT_EQ(Request("Steuer", "NEW_DB_PFAD_J"), kCopy) << c.name;
            EXPECT_EQ(Request("Steuer", "SETDBPATHRIGHTS"), "1") << c.name;
            EXPECT_EQ(Lines(AwaitMoreCalls(machine.Host(Korrivel()), calls)), Lines(calls) + 1)
                << c.name;
        } else {
            EXPECT_EQ(report.substr(0, report.find("strPfad")), "returned\n") << c.name;
            EXPECT_FALSE(Exists(kRequestFile)) << c.name;
            EXPECT_EQ(KorrivelCalls(), calls) << c.name;
        }
    }
}

TEST(RepairPlaces, FollowTheLocationRulesInLowerCase) {
    testsupport::TestMachine machine;
    ::setenv("LOCALAPPDATA", kLocalAppData, 1);
    ::setenv("USERPROFILE", kProfile, 1);
    struct Case {
        const char* folder;
        const char* programFiles;
        std::optional<RepairPlaces> places;
    } cases[] = {
        {R"(C:\Program Files (x86)\Kestrovan\Velquor\)", nullptr,
         RepairPlaces{
             R"(c:\users\tester\appdata\local\virtualstore\program files (x86)\kestrovan\velquor\)",
             R"(c:\programdata\kestrovan\velquor\)"}},
        {R"(C:\Daten\Velquor\)", nullptr,
         RepairPlaces{R"(c:\users\tester\appdata\local\virtualstore\daten\velquor\)",
                      R"(c:\programdata\daten\velquor\)"}},
        {R"(C:\Programme\Velquor\)", R"(C:\Programme)",
         RepairPlaces{R"(c:\users\tester\appdata\local\virtualstore\programme\velquor\)",
                      R"(c:\programdata\velquor\)"}},
        {R"(C:\ProgramData\Kestrovan\Velquor\)", nullptr, std::nullopt},
        {R"(C:\Users\Public\Velquor\)", nullptr, std::nullopt},
        {R"(C:\Users\tester\Documents\Velquor\)", nullptr, std::nullopt},
        {R"(D:\Velquor\)", nullptr, std::nullopt},
        {R"(\\server\velquor\)", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.programFiles) ::setenv("ProgramFiles", c.programFiles, 1);
        const auto places = GetRepairPlaces(c.folder);
        ::unsetenv("ProgramFiles");
        ASSERT_EQ(places.has_value(), c.places.has_value()) << c.folder;
        if (!places) continue;
        EXPECT_EQ(places->virtualStoreFolder, c.places->virtualStoreFolder) << c.folder;
        EXPECT_EQ(places->targetFolder, c.places->targetFolder) << c.folder;
    }
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("USERPROFILE");
}

}  // namespace
