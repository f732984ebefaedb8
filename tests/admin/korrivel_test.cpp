/*
 * Tests for the Korrivel admin tool, which reads a request file and carries out its requests in
 * two passes. The [Steuer] section acts on the Velquor key and the [Fendrisk] section on the
 * sibling's key. A request can write a data folder value, start Sentrabel or Pramolith from the
 * install folder, or copy the printer driver package and run its installer. Each request is
 * emptied in place once it is done, and the file is deleted at the end. The Korrivel fixture
 * installs the product as recording programs, then runs the tool either as a separate program
 * (RunKorrivel) or inside this process (RunInProcess, which calls Main). Tests that check
 * ownership and pkexec elevation need root and the account nobody, and skip themselves otherwise.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "admin/ModMain.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/files/files.h"
#include "platform/ini/ini.h"
#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "tests/support/Accounts.h"
#include "tests/support/AsUser.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using plat::DWORD;

// Key that the [Steuer] pass writes its DB_PFAD values to and looks in first for the install
// folder (Pfad_N, then Pfad_J, then Pfad).
constexpr const char* kVelquor = "SOFTWARE\\Kestrovan\\Velquor";
// Older key whose Pfad is the second candidate for the [Steuer] install folder, after Pfad_N of
// kVelquor and before Pfad_J; the [Fendrisk] pass never takes it.
constexpr const char* kVelquor2003 = "SOFTWARE\\Kestrovan\\Velquor\\2003";
// Sibling key for the [Fendrisk] pass; its install folder comes from its own Pfad.
constexpr const char* kFendrisk = "SOFTWARE\\Kestrovan\\Fendrisk";
// Where the tests write the request file; RequestIniPath shows this is the path when PUBLIC is
// C:\Users\Public.
constexpr const char* kRequestFile = "C:\\Users\\Public\\korrivel.ini";
constexpr const char* kDriverTarget = "C:\\Program Files (x86)\\Common Files\\Velquor\\Amyuni4\\";

// Writes a REG_SZ machine value. A failed ASSERT here returns only from this helper, so the
// calling test goes on and reports the failure.
void SetMachineValue(std::string_view key, std::string_view name, const std::string& text) {
    plat::reg::HKEY k = 0;
    ASSERT_EQ(plat::reg::RegCreateKey(plat::reg::HKEY_LOCAL_MACHINE, key, &k), 0);
    // The terminating NUL is stored and counted in the size, as registry strings are kept;
    // MachineValue cuts it off again.
    const std::string data = text + std::string(1, '\0');
    ASSERT_EQ(plat::reg::RegSetValueEx(k, name, plat::reg::REG_SZ,
                                       reinterpret_cast<const std::uint8_t*>(data.data()),
                                       static_cast<DWORD>(data.size())),
              0);
    plat::reg::RegCloseKey(k);
}

// Reads a machine string value, or nullopt when the key or the value cannot be read. For example,
// stored bytes "C:\N\" plus NUL (6 bytes) come back as "C:\N\".
std::optional<std::string> MachineValue(std::string_view key, std::string_view name) {
    plat::reg::HKEY k = 0;
    if (plat::reg::RegOpenKey(plat::reg::HKEY_LOCAL_MACHINE, key, &k) != 0) return std::nullopt;
    std::vector<std::uint8_t> data(4096);
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const auto rc = plat::reg::RegQueryValueEx(k, name, &type, data.data(), &size);
    plat::reg::RegCloseKey(k);
    if (rc != 0) return std::nullopt;
    // size is the byte count the query returned, so the text may still end in its NUL; find cuts
    // there, and a value without one is kept whole.
    std::string text(reinterpret_cast<const char*>(data.data()), size);
    return text.substr(0, text.find('\0'));
}

// The argument lists a stand-in recorded (its working folder left off), once it has recorded
// `count` calls; the started programs run on their own, so they are given time to.
std::vector<std::string> WaitForCalls(const fs::path& standIn, std::size_t count = 1) {
    // Each recorded line is the working folder, then each argument, joined by '|'.
    std::vector<std::string> calls;
    std::istringstream in(testsupport::AwaitRecordedCalls(standIn, count));
    for (std::string line; std::getline(in, line);) {
        // Drops the working folder. A call with no arguments leaves nothing after the bar, so it
        // gives "", and a line without a bar also gives "".
        auto bar = line.find('|');
        calls.push_back(bar == std::string::npos ? "" : line.substr(bar + 1));
    }
    return calls;
}

// A machine with the product installed in C:\Programme\Velquor\: the two utilities and the
// driver package as stand-ins that record how they were started.
class Korrivel : public ::testing::Test {
  protected:
    // Gives each test a machine with the product installed and Pfad_N pointing at it, so the
    // [Steuer] pass finds its install folder first time.
    void SetUp() override {
        ::umask(022);
        InstallProduct("C:\\Programme\\Velquor\\");
        SetMachineValue(kVelquor, "Pfad_N", "C:\\Programme\\Velquor\\");
        // RunKorrivel passes this path to the tool, which records each message box there instead
        // of showing it; an empty or missing log means no message box.
        log = machine.Root() / "messagebox.log";
    }
    // Lays out folder\PGMS with recording Sentrabel.exe and Pramolith.exe, and folder\Amyuni4 with
    // every package file. Each package file holds "driver <name>", except the installer, which
    // records its calls.
    void InstallProduct(const std::string& folder) {
        machine.InstallFixture("record_args", folder + "PGMS\\Sentrabel.exe");
        machine.InstallFixture("record_args", folder + "PGMS\\Pramolith.exe");
        // Iterating kPrinterDriverFiles keeps the package in step with what the tool copies; the
        // order test lists 16 names.
        for (std::string_view file : kPrinterDriverFiles) {
            if (file == "cdintf_Install.exe") {
                machine.InstallFixture("record_args", folder + "Amyuni4\\cdintf_Install.exe");
            } else {
                machine.WriteFile(folder + "Amyuni4\\" + std::string(file),
                                  "driver " + std::string(file));
            }
        }
    }
    fs::path Host(const std::string& path) const { return machine.Host(path); }
    void Request(const std::string& content) const { machine.WriteFile(kRequestFile, content); }
    bool RequestFileExists() const { return fs::exists(Host(kRequestFile)); }
    // Runs the built tool with no arguments, optionally as another user. emplace leaves a
    // KESTROVAN_MESSAGEBOX_LOG the caller already put in env untouched.
    testsupport::ProgramRun RunKorrivel(std::map<std::string, std::optional<std::string>> env = {},
                                        std::optional<testsupport::TestUser> as = std::nullopt) {
        env.emplace("KESTROVAN_MESSAGEBOX_LOG", log.string());
        return testsupport::RunProgram(testsupport::BinDir() / "Korrivel", {}, env, as);
    }
    std::string MessageBoxes() const { return testsupport::ReadHostFile(log); }
    // Counts the package files present at target; 16 means the whole package arrived and 0 means
    // none did.
    std::size_t DriverFilesCopied(const std::string& target = kDriverTarget) const {
        std::size_t n = 0;
        for (std::string_view file : kPrinterDriverFiles)
            n += fs::exists(Host(target + std::string(file))) ? 1 : 0;
        return n;
    }
    // Main runs in this process, so the two globals it fills are emptied first. Otherwise a row
    // would start with the previous row's keys, and WithoutAVisibleRequestFileNothingIsTouched
    // could not see that Main left strRegKey empty.
    void RunInProcess() {
        strRegKey.clear();
        strRegKey2003.clear();
        Main();
    }

    testsupport::TestMachine machine;
    fs::path log;
};

TEST_F(Korrivel, CarriesOutEveryRequestOfBothPassesAndDeletesTheFile) {
    // The sibling gets its own install folder through its Pfad, so the [Fendrisk] pass also has a
    // Sentrabel to start.
    InstallProduct("C:\\Fendrisk\\");
    SetMachineValue(kFendrisk, "Pfad", "C:\\Fendrisk\\");
    // An older copy of the package is replaced.
    machine.WriteFile(std::string(kDriverTarget) + "amyuni.inf", "old");
    // The spaces around NEW_DB_PFAD_N must be trimmed, since the stored value has none. The
    // [Fendrisk] section sets only DB_PFAD_J, so the sibling's DB_PFAD_N must stay absent.
    Request(
        "[Steuer]\r\n"
        "STARTADMINAPP=1\r\n"
        "NEW_DB_PFAD_N=   C:\\ProgramData\\Kestrovan\\Velquor\\   \r\n"
        "NEW_DB_PFAD_J=C:\\Daten J\\\r\n"
        "NEW_DB_PFAD=C:\\Alt\\\r\n"
        "SETDBPATHRIGHTS=1\r\n"
        "INITAYUMNI4=1\r\n"
        "SETAYUMNI4RIGHTS=1\r\n"
        "[Fendrisk]\r\n"
        "NEW_DB_PFAD_J=C:\\Fendrisk\\Daten\\\r\n"
        "SETDBPATHRIGHTS=1\r\n");

    const auto run = RunKorrivel();
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;

    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), "C:\\ProgramData\\Kestrovan\\Velquor\\");
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_J"), "C:\\Daten J\\");
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD"), "C:\\Alt\\");
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD_J"), "C:\\Fendrisk\\Daten\\");
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD_N"), std::nullopt);

    // Sentrabel of each pass and Pramolith of [Steuer] each start exactly once with no arguments;
    // "" is the argument part of a call with none.
    EXPECT_EQ(WaitForCalls(Host("C:\\Programme\\Velquor\\PGMS\\Sentrabel.exe")),
              std::vector<std::string>{""});
    EXPECT_EQ(WaitForCalls(Host("C:\\Programme\\Velquor\\PGMS\\Pramolith.exe")),
              std::vector<std::string>{""});
    EXPECT_EQ(WaitForCalls(Host("C:\\Fendrisk\\PGMS\\Sentrabel.exe")),
              std::vector<std::string>{""});
    // The installer ran from the copy, with the printer's and the maker's names.
    EXPECT_EQ(DriverFilesCopied(), 16u);
    // The older amyuni.inf at the target was overwritten by the package's copy.
    EXPECT_EQ(machine.ReadFile(std::string(kDriverTarget) + "amyuni.inf"), "driver amyuni.inf");
    // Arguments are joined by '|': -s, the printer name "Velquor PDF 4.0", -n and "Kestrovan".
    EXPECT_EQ(WaitForCalls(Host(std::string(kDriverTarget) + "cdintf_Install.exe")),
              std::vector<std::string>{"-s|Velquor PDF 4.0|-n|Kestrovan"});
    // The installer inside the install folder itself never runs; only the copy at the target does.
    EXPECT_EQ(
        testsupport::ReadRecordedCalls(Host("C:\\Programme\\Velquor\\Amyuni4\\cdintf_Install.exe")),
        "");

    EXPECT_FALSE(RequestFileExists());
    EXPECT_EQ(MessageBoxes(), "");
}

// Order and emptying, seen from inside the run: the driver installer of each pass copies the
// request file as it stands while it runs, and notes whether the pass's printer utility has been
// started yet. It takes a moment first, so a tool that did not wait for it would be caught.
class KorrivelMidRun : public Korrivel {
  protected:
    // Replaces the package installer with a shell script that the tool copies and runs like the
    // real one. After 0.3 s the script picks the first free number n, copies the request file to
    // C:\Snap\n.ini and writes started or waiting to n.pramolith. Each installer run is one
    // snapshot, so with both passes installing, snapshot 1 is pass 1 and snapshot 2 is pass 2.
    void InstallSnapshotInstaller(const std::string& folder) {
        const std::string installer = folder + "Amyuni4\\cdintf_Install.exe";
        // The folder is quoted and $n follows unquoted so the shell expands it; for n = 2 the
        // script names <host>/C/Snap-like folder plus "2.ini".
        const std::string snap = "'" + Host("C:\\Snap").string() + "/'$n";
        const std::string ini = "'" + Host(kRequestFile).string() + "'";
        const std::string pramolith =
            "'" + Host(folder + "PGMS\\Pramolith.exe").string() + ".calls'";
        std::string script = "#!/bin/sh\nsleep 0.3\nn=1\n";
        // Counts n up from 1 until n.ini does not yet exist, so a later run never overwrites an
        // earlier snapshot.
        script += "while [ -e " + snap + ".ini ]; do n=$((n+1)); done\n";
        script += "cp " + ini + " " + snap + ".ini\n";
        // Pramolith records each call in a .calls file next to it, so that file exists only once
        // Pramolith has been started.
        script += "if [ -e " + pramolith + " ]; then echo started; else echo waiting; fi";
        script += " > " + snap + ".pramolith\n";
        machine.WriteFile(installer, script);
        // 0755, so the tool may execute its copy of the script.
        fs::permissions(Host(installer), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
        fs::create_directories(Host("C:\\Snap"));
    }
    // The value of each request key in snapshot n, "#fehlt#" where the key is not there.
    struct Key {
        const char* section;
        const char* key;
        const char* value;
    };
    // A value of "" in keys means the request was emptied in place, while "#fehlt#" would mean the
    // key is gone altogether. The pramolith file holds the echoed word and its newline.
    void ExpectSnapshot(int n, const std::vector<Key>& keys, const char* pramolith) {
        const std::string file = "C:\\Snap\\" + std::to_string(n) + ".ini";
        ASSERT_TRUE(fs::exists(Host(file))) << "snapshot " << n;
        for (const auto& k : keys)
            EXPECT_EQ(plat::ini::ReadProfileString(k.section, k.key, "#fehlt#", file), k.value)
                << "snapshot " << n << ": [" << k.section << "] " << k.key;
        EXPECT_EQ(machine.ReadFile("C:\\Snap\\" + std::to_string(n) + ".pramolith"),
                  std::string(pramolith) + "\n")
            << "snapshot " << n;
    }
};

TEST_F(KorrivelMidRun, EachRequestIsEmptiedBeforeTheNextAndPassOneComesFirst) {
    InstallProduct("C:\\Fendrisk\\");
    SetMachineValue(kFendrisk, "Pfad", "C:\\Fendrisk\\");
    InstallSnapshotInstaller("C:\\Programme\\Velquor\\");
    InstallSnapshotInstaller("C:\\Fendrisk\\");
    std::string content;
    for (const char* section : {"Steuer", "Fendrisk"}) {
        content += std::string("[") + section + "]\n" + "STARTADMINAPP=1\nNEW_DB_PFAD_N=C:\\" +
                   section + "N\\\n" + "NEW_DB_PFAD_J=C:\\" + section + "J\\\nNEW_DB_PFAD=C:\\" +
                   section + "\\\nSETDBPATHRIGHTS=1\nINITAYUMNI4=1\nSETAYUMNI4RIGHTS=1\n";
    }
    Request(content);

    const auto run = RunKorrivel();
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;

    // While pass 1 installs the driver: its first five requests are done and emptied, the printer
    // utility waits for the installer, and pass 2 has not begun.
    ExpectSnapshot(1,
                   {{"Steuer", "STARTADMINAPP", ""},
                    {"Steuer", "NEW_DB_PFAD_N", ""},
                    {"Steuer", "NEW_DB_PFAD_J", ""},
                    {"Steuer", "NEW_DB_PFAD", ""},
                    {"Steuer", "SETDBPATHRIGHTS", ""},
                    {"Steuer", "INITAYUMNI4", "1"},
                    {"Steuer", "SETAYUMNI4RIGHTS", "1"},
                    {"Fendrisk", "STARTADMINAPP", "1"},
                    {"Fendrisk", "NEW_DB_PFAD_N", "C:\\FendriskN\\"},
                    {"Fendrisk", "SETDBPATHRIGHTS", "1"},
                    {"Fendrisk", "INITAYUMNI4", "1"}},
                   "waiting");
    // While pass 2 installs it: all of pass 1 is emptied, and pass 2 stands where pass 1 stood.
    ExpectSnapshot(2,
                   {{"Steuer", "INITAYUMNI4", ""},
                    {"Steuer", "SETAYUMNI4RIGHTS", ""},
                    {"Fendrisk", "STARTADMINAPP", ""},
                    {"Fendrisk", "NEW_DB_PFAD_N", ""},
                    {"Fendrisk", "NEW_DB_PFAD_J", ""},
                    {"Fendrisk", "NEW_DB_PFAD", ""},
                    {"Fendrisk", "SETDBPATHRIGHTS", ""},
                    {"Fendrisk", "INITAYUMNI4", "1"},
                    {"Fendrisk", "SETAYUMNI4RIGHTS", "1"}},
                   "waiting");
    // Only two installer runs took place, so there is no third snapshot.
    EXPECT_FALSE(fs::exists(Host("C:\\Snap\\3.ini")));

    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), "C:\\SteuerN\\");
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_J"), "C:\\SteuerJ\\");
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD"), "C:\\Steuer\\");
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD_N"), "C:\\FendriskN\\");
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD_J"), "C:\\FendriskJ\\");
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD"), "C:\\Fendrisk\\");
    // Despite the requests of both passes, each utility of each install folder started once.
    for (const char* folder : {"C:\\Programme\\Velquor\\PGMS\\", "C:\\Fendrisk\\PGMS\\"}) {
        EXPECT_EQ(WaitForCalls(Host(std::string(folder) + "Sentrabel.exe")).size(), 1u) << folder;
        EXPECT_EQ(WaitForCalls(Host(std::string(folder) + "Pramolith.exe")).size(), 1u) << folder;
    }
    EXPECT_FALSE(RequestFileExists());
}

// Without a program folder the product's requests 5 to 7 stay set while the run goes on; the
// file goes at the end all the same.
TEST_F(KorrivelMidRun, WithoutAnInstallFolderTheRequestStaysSetAndTheRunGoesOn) {
    // Without Pfad_N, [Steuer] finds no install folder, because the fixture sets no other
    // candidate value.
    plat::reg::HKEY key = 0;
    ASSERT_EQ(plat::reg::RegOpenKey(plat::reg::HKEY_LOCAL_MACHINE, kVelquor, &key), 0);
    ASSERT_EQ(plat::reg::RegDeleteValue(key, "Pfad_N"), 0);
    plat::reg::RegCloseKey(key);
    InstallProduct("C:\\Fendrisk\\");
    SetMachineValue(kFendrisk, "Pfad", "C:\\Fendrisk\\");
    // Only the sibling's installer takes a snapshot, so snapshot 1 is taken during pass 2 and
    // shows what pass 1 left behind.
    InstallSnapshotInstaller("C:\\Fendrisk\\");
    // NEW_DB_PFAD_N needs no install folder and is carried out and emptied. The three requests
    // that need a folder stay "1" in snapshot 1.
    Request(
        "[Steuer]\nNEW_DB_PFAD_N=C:\\N\\\nSETDBPATHRIGHTS=1\nINITAYUMNI4=1\n"
        "SETAYUMNI4RIGHTS=1\n[Fendrisk]\nINITAYUMNI4=1\n");

    const auto run = RunKorrivel();
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    ExpectSnapshot(1,
                   {{"Steuer", "NEW_DB_PFAD_N", ""},
                    {"Steuer", "SETDBPATHRIGHTS", "1"},
                    {"Steuer", "INITAYUMNI4", "1"},
                    {"Steuer", "SETAYUMNI4RIGHTS", "1"},
                    {"Fendrisk", "INITAYUMNI4", "1"}},
                   "waiting");
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), "C:\\N\\");
    // "..\Amyuni4\..." from PGMS reaches the package installer, so none of the three programs of
    // the missing install folder was started.
    for (const char* program :
         {"Sentrabel.exe", "Pramolith.exe", "..\\Amyuni4\\cdintf_Install.exe"})
        EXPECT_EQ(testsupport::ReadRecordedCalls(
                      Host(std::string("C:\\Programme\\Velquor\\PGMS\\") + program)),
                  "")
            << program;
    EXPECT_FALSE(RequestFileExists());
}

// The install folder of [Steuer] is the first value that is set among kVelquor's Pfad_N,
// kVelquor2003's Pfad, kVelquor's Pfad_J and kVelquor's Pfad; surrounding quotes are removed.
TEST_F(Korrivel, InstallFolderIsTheFirstOfPfadNOldPfadPfadJPfad) {
    struct Row {
        const char* name;
        // Each value is written before the run, so a row lists only the candidates it wants
        // present.
        std::vector<std::tuple<const char*, const char*, std::string>> values;  // key, name, value
        const char* section;
        const char* expected;  // the install folder whose Sentrabel starts
    };
    // In the sibling row, Fendrisk's Pfad wins over its Pfad_J and over the old key, so the
    // [Fendrisk] pass consults only its own Pfad.
    const Row rows[] = {
        {"Pfad_N",
         {{kVelquor, "Pfad_N", "C:\\N\\"}, {kVelquor2003, "Pfad", "C:\\Alt\\"}},
         "Steuer",
         "C:\\N\\"},
        {"old key's Pfad before Pfad_J",
         {{kVelquor2003, "Pfad", "C:\\Alt\\"}, {kVelquor, "Pfad_J", "C:\\J\\"}},
         "Steuer",
         "C:\\Alt\\"},
        {"Pfad_J",
         {{kVelquor, "Pfad_J", "C:\\J\\"}, {kVelquor, "Pfad", "C:\\P\\"}},
         "Steuer",
         "C:\\J\\"},
        {"Pfad", {{kVelquor, "Pfad", "C:\\P\\"}}, "Steuer", "C:\\P\\"},
        {"quotes removed", {{kVelquor, "Pfad_N", "\"C:\\N\\\""}}, "Steuer", "C:\\N\\"},
        {"sibling falls back to its own Pfad",
         {{kFendrisk, "Pfad_J", "C:\\J\\"},
          {kFendrisk, "Pfad", "C:\\P\\"},
          {kVelquor2003, "Pfad", "C:\\Alt\\"}},
         "Fendrisk",
         "C:\\P\\"},
    };
    for (const auto& row : rows) {
        // A fresh machine per row carries none of the fixture's values, so only row.values decide.
        testsupport::TestMachine fresh;
        // Every candidate folder has a recording Sentrabel, so starting the wrong one shows up as
        // a call in another folder.
        for (const char* folder : {"C:\\N\\", "C:\\Alt\\", "C:\\J\\", "C:\\P\\"})
            fresh.InstallFixture("record_args", std::string(folder) + "PGMS\\Sentrabel.exe");
        for (const auto& [key, name, value] : row.values) SetMachineValue(key, name, value);
        // SETDBPATHRIGHTS alone starts exactly the Sentrabel of the chosen install folder.
        fresh.WriteFile(kRequestFile, std::string("[") + row.section + "]\nSETDBPATHRIGHTS=1\n");
        RunInProcess();
        const std::string expected = std::string(row.expected) + "PGMS\\Sentrabel.exe";
        EXPECT_EQ(WaitForCalls(fresh.Host(expected)).size(), 1u) << row.name;
        for (const char* folder : {"C:\\N\\", "C:\\Alt\\", "C:\\J\\", "C:\\P\\"}) {
            const std::string other = std::string(folder) + "PGMS\\Sentrabel.exe";
            if (other != expected) {
                EXPECT_EQ(testsupport::ReadRecordedCalls(fresh.Host(other)), "")
                    << row.name << " " << other;
            }
        }
    }
}

// A failed copy fails the INITAYUMNI4 step. Every request after it is skipped, even those of the
// next pass, and the file is still deleted without a message box.
TEST_F(Korrivel, DriverFileThatCannotBeCopiedSkipsEverythingAfterItAndTheFileGoes) {
    struct Row {
        const char* name;
        std::function<void()> breakPackage;
        std::size_t copied;
    };
    // xmllite.dll is the last of the 16 files, so 15 get copied; with the whole folder gone, the
    // first copy fails and none arrive.
    const Row rows[] = {
        {"xmllite.dll missing",
         [&] { fs::remove(Host("C:\\Programme\\Velquor\\Amyuni4\\xmllite.dll")); }, 15},
        {"no Amyuni4 folder", [&] { fs::remove_all(Host("C:\\Programme\\Velquor\\Amyuni4")); }, 0},
    };
    for (const auto& row : rows) {
        // Emptying the target first makes the count refer to this run alone.
        fs::remove_all(Host(kDriverTarget));
        row.breakPackage();
        Request("[Steuer]\nINITAYUMNI4=1\nSETAYUMNI4RIGHTS=1\n[Fendrisk]\nNEW_DB_PFAD_N=C:\\F\\\n");
        const auto run = RunKorrivel();
        EXPECT_EQ(run.exitCode, 0) << row.name;
        EXPECT_EQ(DriverFilesCopied(), row.copied) << row.name;
        // The installer at the target never recorded a call, so it did not run.
        EXPECT_FALSE(fs::exists(Host(std::string(kDriverTarget) + "cdintf_Install.exe.calls")))
            << row.name;
        // The [Fendrisk] request after the failure was skipped.
        EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD_N"), std::nullopt) << row.name;
        EXPECT_FALSE(RequestFileExists()) << row.name;
        EXPECT_EQ(MessageBoxes(), "") << row.name;
    }
    // SETAYUMNI4RIGHTS follows the failed step in both rows, so Pramolith never started.
    EXPECT_EQ(testsupport::ReadRecordedCalls(Host("C:\\Programme\\Velquor\\PGMS\\Pramolith.exe")),
              "");
}

// The package as the installer expects to find it, in this order: after a file that cannot be
// copied, exactly the ones before it are in place and the installer does not run.
TEST_F(Korrivel, DriverFilesAreCopiedInTheirOrderUpToTheFirstThatFails) {
    // The copy order the tool keeps. A failure at index i leaves exactly files 0 to i-1 in place.
    const std::vector<std::string> order = {
        "acfpdf.drv",         "acfpdf.txt",        "acfpdfu.dll",   "acfpdfuamd64.dll",
        "acfpdfui.dll",       "acfpdfuiamd64.dll", "acpdfcrdb.dll", "acpdfcrext.dll",
        "amyuni.inf",         "atpdf400.cat",      "cdintf.dll",    "cdintf_Install.cmd",
        "cdintf_Install.exe", "cdintf_Remove.cmd", "Install.ini",   "xmllite.dll"};
    const std::string package = "C:\\Programme\\Velquor\\Amyuni4\\";
    struct Row {
        const char* name;
        std::size_t failing;    // index of the file that cannot be copied
        // When false, a folder is created at the target path of that file, so the copy into it
        // fails even though the package is whole.
        bool missingInPackage;  // else a folder of its name stands in the target's way
    };
    // Index 0 leaves no file; 8 leaves the first eight; 9 leaves nine, with atpdf400.cat blocked
    // by the folder.
    const Row rows[] = {
        {"first file missing", 0, true},
        {"amyuni.inf missing", 8, true},
        {"target of atpdf400.cat in the way", 9, false},
        {"xmllite.dll missing", 15, true},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        InstallProduct("C:\\Programme\\Velquor\\");
        if (row.missingInPackage) {
            fs::remove(Host(package + order[row.failing]));
        } else {
            fs::create_directories(Host(kDriverTarget + order[row.failing]));
        }
        // Called directly, a failed copy ends in a thrown plat::VbError rather than a message box.
        EXPECT_THROW(InstallPdfPrinterDriver("C:\\Programme\\Velquor\\"), plat::VbError)
            << row.name;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // The blocking folder occupies that name and is no regular file either way, so it is
            // left out of the check.
            if (i == row.failing && !row.missingInPackage) continue;
            EXPECT_EQ(fs::is_regular_file(Host(kDriverTarget + order[i])), i < row.failing)
                << row.name << ": " << order[i];
        }
        EXPECT_FALSE(fs::exists(Host(std::string(kDriverTarget) + "cdintf_Install.exe.calls")))
            << row.name;
    }
}

// The package goes below "CommonProgramFiles", else below "TMP", else to "\Velquor\Amyuni4\" on
// the current drive; the installer runs from there with the printer's and the maker's names.
TEST_F(Korrivel, DriverTargetFollowsCommonFilesThenTmpThenTheCurrentDrive) {
    // Empty values count as unset: the first row takes the common-files folder, the second TMP,
    // and the third the current drive's root.
    struct Row {
        const char* common;
        const char* tmp;
        const char* target;
    };
    const Row rows[] = {
        {"C:\\Gemeinsame Dateien", "C:\\Temp", "C:\\Gemeinsame Dateien\\Velquor\\Amyuni4\\"},
        {"", "C:\\Temp Ordner", "C:\\Temp Ordner\\Velquor\\Amyuni4\\"},
        {"", "", "C:\\Velquor\\Amyuni4\\"},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        InstallProduct("C:\\Programme\\Velquor\\");
        // The current drive is C:, so the last row's target is C:\Velquor\Amyuni4\.
        ASSERT_TRUE(plat::SetCurrentDirectory("C:\\"));
        ::setenv("CommonProgramFiles", row.common, 1);
        ::setenv("TMP", row.tmp, 1);
        ::setenv("KESTROVAN_MESSAGEBOX_LOG", (fresh.Root() / "messagebox.log").c_str(), 1);
        InstallPdfPrinterDriver("C:\\Programme\\Velquor\\");
        EXPECT_EQ(DriverFilesCopied(row.target), 16u) << row.target;
        EXPECT_EQ(WaitForCalls(Host(std::string(row.target) + "cdintf_Install.exe")),
                  std::vector<std::string>{"-s|Velquor PDF 4.0|-n|Kestrovan"})
            << row.target;
        // A successful install shows no message box, so no log is written.
        EXPECT_FALSE(fs::exists(fresh.Root() / "messagebox.log")) << row.target;
        // Unset again so later rows and tests do not inherit them.
        for (const char* name : {"CommonProgramFiles", "TMP", "KESTROVAN_MESSAGEBOX_LOG"})
            ::unsetenv(name);
    }
}

TEST_F(Korrivel, InstallerThatCannotStartIsShownOnceAndTheRequestsGoOn) {
    // A Windows program with no runner to start it; the common-files folder is unset, so the
    // package goes below the temporary folder.
    machine.WriteFile("C:\\Programme\\Velquor\\Amyuni4\\cdintf_Install.exe", "MZ\x90");
    // With CommonProgramFiles empty, the package goes below TMP, here a folder whose name contains
    // a space.
    Request("[Steuer]\nINITAYUMNI4=1\nSETAYUMNI4RIGHTS=1\n");
    const auto run = RunKorrivel({{"CommonProgramFiles", ""}, {"TMP", "C:\\Temp Ordner"}});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(DriverFilesCopied("C:\\Temp Ordner\\Velquor\\Amyuni4\\"), 16u);
    // The message is "program|type|text" and shows the full command line with each part quoted. It
    // is written once.
    EXPECT_EQ(MessageBoxes(),
              "Korrivel|0|Datei nicht gefunden (\"C:\\Temp "
              "Ordner\\Velquor\\Amyuni4\\cdintf_Install.exe\" "
              "-s \"Velquor PDF 4.0\" -n \"Kestrovan\")\n");
    // An installer that cannot start does not fail the step, so SETAYUMNI4RIGHTS still starts
    // Pramolith and the file is deleted.
    EXPECT_EQ(WaitForCalls(Host("C:\\Programme\\Velquor\\PGMS\\Pramolith.exe")).size(), 1u);
    EXPECT_FALSE(RequestFileExists());
}

// Under root, a request file owned by anyone but root is neither carried out nor deleted nor
// changed.
TEST_F(Korrivel, WithAdministratorRightsOnlyAFileOwnedByAdministratorsIsTaken) {
    const auto nobody = testsupport::Nobody();
    if (!testsupport::IsRoot() || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    const std::string content = "[Steuer]\nNEW_DB_PFAD_N=C:\\Daten\\\n";
    struct Row {
        const char* name;
        uid_t owner;
        bool taken;
    };
    const Row rows[] = {{"owned by another user", nobody->uid, false}, {"owned by root", 0, true}};
    for (const auto& row : rows) {
        Request(content);
        // Group 0 in both rows, so only the owner differs between them.
        ASSERT_EQ(::chown(Host(kRequestFile).c_str(), row.owner, 0), 0);
        const auto run = RunKorrivel();
        EXPECT_EQ(run.exitCode, 0) << row.name;
        EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N").has_value(), row.taken) << row.name;
        EXPECT_EQ(RequestFileExists(), !row.taken) << row.name;
        if (!row.taken) {
            EXPECT_EQ(machine.ReadFile(kRequestFile), content) << row.name;
        }
    }
}

// Run by a user on a machine of their own, the tool works with the user's rights: what it may do
// is done and emptied at once; a machine value it may not write (a key an administrator kept)
// stays requested, and the file stays for a run that may.
TEST_F(Korrivel, OnTheCallersOwnMachineARefusedMachineWriteKeepsTheRequest) {
    // Run by nobody on a machine given to nobody, the tool never calls pkexec. The sibling's key
    // is kept by root, so writing DB_PFAD_N there fails and ends the run early.
    const auto nobody = testsupport::Nobody();
    if (!testsupport::IsRoot() || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    Request(
        "[Steuer]\nSTARTADMINAPP=1\nSETDBPATHRIGHTS=1\n[Fendrisk]\nNEW_DB_PFAD_N=C:"
        "\\F\\\nSETAYUMNI4RIGHTS=1\n");
    const std::string path = testsupport::InstallFakePkexec(machine);
    testsupport::GiveMachineTo(machine, *nobody);
    plat::reg::HKEY key = 0;
    ASSERT_EQ(plat::reg::RegCreateKey(plat::reg::HKEY_LOCAL_MACHINE, kFendrisk, &key), 0);
    // The host file behind the key; chowning it to root makes its values unwritable for nobody.
    const auto kept = plat::reg::KeyStorePath(key);
    plat::reg::RegCloseKey(key);
    ASSERT_TRUE(kept);
    ASSERT_EQ(::chown(kept->c_str(), 0, 0), 0);

    // A fake pkexec is on PATH, so any call to it would be recorded.
    const auto run = RunKorrivel({{"PATH", path}}, *nobody);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(testsupport::FakePkexecCalls(machine), "");
    // The [Steuer] requests ran with nobody's rights: SETDBPATHRIGHTS started Sentrabel.
    EXPECT_EQ(WaitForCalls(Host("C:\\Programme\\Velquor\\PGMS\\Sentrabel.exe")).size(), 1u);
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD_N"), std::nullopt);
    ASSERT_TRUE(RequestFileExists());
    const std::string file = kRequestFile;
    struct Row {
        const char* section;
        const char* key;
        const char* value;
    };
    // Pass 1 is emptied. The refused write keeps NEW_DB_PFAD_N and the SETAYUMNI4RIGHTS after it,
    // and the file stays for a later run.
    const Row rows[] = {{"Steuer", "STARTADMINAPP", ""},
                        {"Steuer", "SETDBPATHRIGHTS", ""},
                        {"Fendrisk", "NEW_DB_PFAD_N", "C:\\F\\"},
                        {"Fendrisk", "SETAYUMNI4RIGHTS", "1"}};
    for (const auto& row : rows)
        EXPECT_EQ(plat::ini::ReadProfileString(row.section, row.key, "#fehlt#", file), row.value)
            << row.key;
}

// On a system-wide machine a user cannot write the machine's values: with requests waiting (an
// administrator's request file), the tool asks for administrator rights through pkexec, as the
// permission utilities do, and does nothing itself; without requests it asks for nothing.
TEST_F(Korrivel, OnASystemWideMachineRequestsAreCarriedOutOnlyWithAdministratorRights) {
    const auto nobody = testsupport::Nobody();
    if (!testsupport::IsRoot() || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    const std::string path = testsupport::InstallFakePkexec(machine);
    const std::string content = "[Steuer]\nNEW_DB_PFAD_N=C:\\Daten\\\nSETDBPATHRIGHTS=1\n";
    Request(content);

    // RECORD_EXIT makes the fake pkexec exit with 126, as when the user refuses. The tool then
    // exits with kExitNoElevation and carries out nothing itself.
    const auto run = RunKorrivel({{"PATH", path}, {"RECORD_EXIT", "126"}}, *nobody);
    EXPECT_EQ(run.exitCode, plat::security::kExitNoElevation);
    EXPECT_NE(run.errorOutput.find("Korrivel: this program needs administrator rights"),
              std::string::npos)
        << run.errorOutput;
    const std::string calls = testsupport::FakePkexecCalls(machine);
    // pkexec is asked to run the tool by its canonical path and is handed only the machine root;
    // the message box log setting is not passed on.
    EXPECT_NE(calls.find("|" + fs::canonical(testsupport::BinDir() / "Korrivel").string() +
                         "|--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string()),
              std::string::npos)
        << calls;
    EXPECT_EQ(calls.find("MESSAGEBOX_LOG"), std::string::npos) << calls;
    EXPECT_EQ(machine.ReadFile(kRequestFile), content);
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), std::nullopt);
    EXPECT_EQ(testsupport::ReadRecordedCalls(Host("C:\\Programme\\Velquor\\PGMS\\Sentrabel.exe")),
              "");

    fs::remove(Host(kRequestFile));
    // Removing the recorded calls lets the idle run below show that it asked nothing of pkexec.
    fs::remove(machine.Root() / "fakebin" / "pkexec.calls");
    const auto idle = RunKorrivel({{"PATH", path}}, *nobody);
    EXPECT_EQ(idle.exitCode, 0) << idle.errorOutput;
    // With no request file, there is nothing to elevate for: exit 0 and no pkexec call.
    EXPECT_EQ(testsupport::FakePkexecCalls(machine), "");
}

// Run by pkexec for a caller, the tool takes even the configured machine only when nobody but
// root can change it.
TEST_F(Korrivel, ElevatedRunRefusesTheCallersOwnMachine) {
    const auto nobody = testsupport::Nobody();
    if (!testsupport::IsRoot() || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    // The administrator configured the caller's machine as the system-wide one.
    testsupport::IsolatedAccounts accounts;
    if (!accounts.Ready()) GTEST_SKIP() << "no /etc of the test's own: " << accounts.Why();
    // The caller's machine is made the configured system root before being given to nobody, so the
    // refusal comes from ownership alone.
    accounts.ConfigureSystemRoot(machine.Root());
    const std::string content = "[Steuer]\nNEW_DB_PFAD_N=C:\\Daten\\\n";
    Request(content);
    testsupport::GiveMachineTo(machine, *nobody);
    // The test runs as root, and PKEXEC_UID marks this as a run on nobody's behalf, as pkexec
    // would start it.
    const auto run =
        testsupport::RunProgram(testsupport::BinDir() / "Korrivel",
                                {"--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string()},
                                {{"PKEXEC_UID", std::to_string(nobody->uid)}});
    EXPECT_EQ(run.exitCode, plat::security::kExitNoElevation);
    EXPECT_NE(run.errorOutput.find("can be changed by others"), std::string::npos)
        << run.errorOutput;
    // Refused before any step: the request file and the registry are as they were.
    EXPECT_EQ(machine.ReadFile(kRequestFile), content);
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), std::nullopt);
}

// Run by pkexec for a caller, the tool finds its folders where the machine has them, whatever
// the caller's environment names: a request file of root's in a folder that the caller names as
// the public one (an administrator's old one, say) is not carried out.
TEST_F(Korrivel, ElevatedRunTakesTheMachinesFoldersNotTheCallers) {
    const auto nobody = testsupport::Nobody();
    if (!testsupport::IsRoot() || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    testsupport::IsolatedAccounts accounts;
    if (!accounts.Ready()) GTEST_SKIP() << "no /etc of the test's own: " << accounts.Why();
    accounts.ConfigureSystemRoot(machine.Root());
    // The request at the machine's own public folder must be carried out.
    Request("[Steuer]\nNEW_DB_PFAD_N=C:\\Daten\\\n");
    // A root-owned request file in the folder the caller names through PUBLIC and the other
    // variables. It must stay untouched.
    const std::string old = "[Steuer]\nNEW_DB_PFAD_N=C:\\Fremd\\\n";
    machine.WriteFile("C:\\Alt\\korrivel.ini", old);
    // Every folder variable the caller passes points at C:\Alt, yet the elevated run looks up its
    // folders on the machine.
    const auto run =
        testsupport::RunProgram(testsupport::BinDir() / "Korrivel",
                                {"--kestrovan-env=KESTROVAN_ROOT=" + machine.Root().string()},
                                {{"PKEXEC_UID", std::to_string(nobody->uid)},
                                 {"PUBLIC", "C:\\Alt"},
                                 {"CommonProgramFiles", "C:\\Alt"},
                                 {"ProgramData", "C:\\Alt"},
                                 {"USERPROFILE", "C:\\Alt"}});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), "C:\\Daten\\");
    EXPECT_FALSE(RequestFileExists());
    EXPECT_EQ(machine.ReadFile("C:\\Alt\\korrivel.ini"), old);
}

// GetRequestIniPath takes PUBLIC plus korrivel.ini, adding a backslash only where missing. If
// PUBLIC is empty, it takes CommonProgramFiles plus velquor\korrivel.ini; if that is also empty,
// SystemDrive plus \korrivel.ini; and if all are empty, c:\korrivel.ini.
TEST(RequestIniPath, FollowsPublicThenCommonProgramFilesThenTheSystemDrive) {
    struct Row {
        std::optional<std::string> pub, common, systemDrive;
        const char* expected;
    };
    const Row rows[] = {
        {"C:\\Users\\Public", "C:\\CF", "C:", "C:\\Users\\Public\\korrivel.ini"},
        {"D:\\Oeffentlich\\", std::nullopt, std::nullopt, "D:\\Oeffentlich\\korrivel.ini"},
        {"", "C:\\Program Files (x86)\\Common Files",
         "C:", "C:\\Program Files (x86)\\Common Files\\velquor\\korrivel.ini"},
        {"", "", "D:", "D:\\korrivel.ini"},
        {"", "", "", "c:\\korrivel.ini"},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine machine;
        // nullopt leaves the variable unset; "" sets it empty, which the lookup also treats as
        // unset.
        auto set = [](const char* name, const std::optional<std::string>& v) {
            if (v) ::setenv(name, v->c_str(), 1);
        };
        set("PUBLIC", row.pub);
        set("CommonProgramFiles", row.common);
        set("SystemDrive", row.systemDrive);
        EXPECT_EQ(GetRequestIniPath(), row.expected);
        // Unset after each row so the next starts from unset variables.
        for (const char* name : {"PUBLIC", "CommonProgramFiles", "SystemDrive"}) ::unsetenv(name);
    }
}

// A missing file, a hidden file and a folder of that name are all ignored. Main leaves strRegKey
// empty, creates no machine key, and deletes nothing.
TEST_F(Korrivel, WithoutAVisibleRequestFileNothingIsTouched) {
    struct Row {
        const char* name;
        std::function<void()> prepare;
    };
    const Row rows[] = {
        {"no file", [] {}},
        {"hidden file",
         [&] {
             Request("[Steuer]\nNEW_DB_PFAD_N=C:\\X\\\n");
             ASSERT_EQ(
                 plat::files::SetFileAttributes(kRequestFile, plat::files::FILE_ATTRIBUTE_HIDDEN),
                 0);
         }},
        {"a folder of that name", [&] { fs::create_directories(Host(kRequestFile)); }},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        row.prepare();
        // Whatever was at the path must still be there, so the hidden file is ignored and not
        // deleted.
        const bool existed = fs::exists(Host(kRequestFile));
        RunInProcess();
        EXPECT_TRUE(strRegKey.empty()) << row.name;
        EXPECT_FALSE(fs::exists(fresh.Root() / "registry" / "machine" / "SOFTWARE")) << row.name;
        EXPECT_EQ(fs::exists(Host(kRequestFile)), existed) << row.name;
    }
}

// Whatever the file holds, the program does what the requests say and no more, and does not
// crash.
TEST_F(Korrivel, OddRequestFiles) {
    struct Expect {
        const char* key;
        const char* name;
        std::optional<std::string> value;
    };
    struct Row {
        const char* name;
        std::string content;
        std::vector<Expect> expected;
    };
    // The length is given explicitly because the text holds NULs that would otherwise end it after
    // the first byte.
    const std::string binary("\x00\xFF\xFE[Steuer\x00]\nNEW_DB_PFAD_N\x00=C:\\X\\\n\x01\x02", 27);
    const std::string v127(127, 'a');
    const std::string v300 = "C:\\" + std::string(297, 'b');
    // 35 × 3 umlauts make 105 characters, so the value has 3 + 105 + 2 = 110 characters but 215
    // bytes in UTF-8. It is not cut, so the limit of 127 counts characters, not bytes.
    std::string umlauts110 = "C:\\";
    for (int i = 0; i < 35; ++i) umlauts110 += "\u00C4\u00F6\u00FC";
    umlauts110 += "x\\";  // 3 + 105 + 2 characters, the last a backslash
    // Section and key names match without regard to case, the first of two equal keys counts,
    // values are cut to 127 characters, and a value from Windows-1252 is stored as the same
    // letters in UTF-8.
    const Row rows[] = {
        {"not text", binary, {{kVelquor, "DB_PFAD_N", std::nullopt}}},
        {"no sections",
         "NEW_DB_PFAD_N=C:\\X\\\nINITAYUMNI4=1\n",
         {{kVelquor, "DB_PFAD_N", std::nullopt}}},
        {"repeated key: the first counts",
         "[Steuer]\nNEW_DB_PFAD_N=C:\\Erst\\\nNEW_DB_PFAD_N=C:\\Zweit\\\n",
         {{kVelquor, "DB_PFAD_N", "C:\\Erst\\"}}},
        {"127 characters",
         "[Steuer]\nNEW_DB_PFAD_J=" + v127 + "\n",
         {{kVelquor, "DB_PFAD_J", v127}}},
        {"300 characters are cut to 127",
         "[Steuer]\nNEW_DB_PFAD_J=" + v300 + "\n",
         {{kVelquor, "DB_PFAD_J", v300.substr(0, 127)}}},
        {"a value that names no folder",
         "[steuer]\nnew_db_pfad=kein Ordner\n",
         {{kVelquor, "DB_PFAD", "kein Ordner"}}},
        {"set means exactly 1", "[Steuer]\nINITAYUMNI4=01\nSETAYUMNI4RIGHTS=yes\n", {}},
        {"only the sibling's section",
         "[Fendrisk]\nNEW_DB_PFAD_N=C:\\F\\\n",
         {{kFendrisk, "DB_PFAD_N", "C:\\F\\"}, {kVelquor, "DB_PFAD_N", std::nullopt}}},
        // As an installer on Windows writes it: ANSI, no byte-order mark.
        {"Windows-1252",
         "[Steuer]\nNEW_DB_PFAD_N=C:\\Z\xFCrich\\\n",
         {{kVelquor, "DB_PFAD_N", "C:\\Z\u00FCrich\\"}}},
        {"110 characters with umlauts are not cut",
         "[Steuer]\nNEW_DB_PFAD_J=" + umlauts110 + "\n",
         {{kVelquor, "DB_PFAD_J", umlauts110}}},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        InstallProduct("C:\\Programme\\Velquor\\");
        SetMachineValue(kVelquor, "Pfad_N", "C:\\Programme\\Velquor\\");
        fresh.WriteFile(kRequestFile, row.content);
        RunInProcess();
        for (const auto& e : row.expected)
            EXPECT_EQ(MachineValue(e.key, e.name), e.value) << row.name << ": " << e.name;
        // No row holds INITAYUMNI4 set to exactly 1 in a readable section, so no row copies the
        // package.
        EXPECT_EQ(DriverFilesCopied(), 0u) << row.name;
        // Whatever it holds, the file is deleted after the run.
        EXPECT_FALSE(fs::exists(Host(kRequestFile))) << row.name;
    }
}

// A folder request whose text did not come through the file intact (bytes that are no text in
// the file's encoding, a "?" where an ANSI writer lost a letter, a character no path holds) is
// not written to the registry with the damage in it: it fails like any other step, so the
// requests after it are skipped and the file goes.
TEST_F(Korrivel, AFolderThatDidNotComeThroughTheFileIntactIsNotCarriedOut) {
    using namespace std::string_literals;
    // A request of the second pass that is carried out only if pass 1 got through; its absence
    // shows that the failure skipped it.
    const std::string rest = "[Fendrisk]\r\nNEW_DB_PFAD=C:\\F\\\r\n";
    struct Row {
        const char* name;
        std::string content;
        std::optional<std::string> stored;  // DB_PFAD_N afterwards
    } rows[] = {
        {"a lone surrogate in a UTF-16 file",
         testsupport::Utf16leFile("[Steuer]\r\nNEW_DB_PFAD_N=C:\\") + "\x00\xD8"s +
             testsupport::Utf16le("\\\r\n" + rest),
         std::nullopt},
        {"a stray byte behind a UTF-8 byte-order mark",
         "\xEF\xBB\xBF[Steuer]\r\nNEW_DB_PFAD_N=C:\\Z\xFCrich\\\r\n" + rest, std::nullopt},
        {"letters an ANSI writer turned into \"?\"",
         "[Steuer]\r\nNEW_DB_PFAD_N=C:\\?\xF3"
         "d?\\\r\n" +
             rest,
         std::nullopt},
        {"a control character",
         "[Steuer]\r\nNEW_DB_PFAD_N=C:\\a\x01"
         "b\\\r\n" +
             rest,
         std::nullopt},
        {"a NUL", "[Steuer]\r\nNEW_DB_PFAD_N=C:\\a\0b\\\r\n"s + rest, std::nullopt},
        // Letters that Windows-1252 lacks are no damage where the file holds them.
        {"letters beyond Windows-1252 in a UTF-8 file",
         "[Steuer]\r\nNEW_DB_PFAD_N=C:\\\u0141\u00F3d\u017A\\\r\n" + rest,
         "C:\\\u0141\u00F3d\u017A\\"},
    };
    // Every damaged row leaves both DB_PFAD_N and the sibling's DB_PFAD unset and still deletes
    // the file; the last row stores both.
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        fresh.WriteFile(kRequestFile, row.content);
        RunInProcess();
        EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), row.stored) << row.name;
        EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD"),
                  row.stored ? std::optional<std::string>("C:\\F\\") : std::nullopt)
            << row.name;
        EXPECT_FALSE(fs::exists(fresh.Host(kRequestFile))) << row.name;
    }
}

// 200000 comment lines make the file large. Any reread per request would show up as extra
// openings.
TEST_F(Korrivel, TheRequestFileIsReadOncePerPass) {
    // A large request file, with a request in each section that is given and carried out.
    std::string content = "[Steuer]\r\nNEW_DB_PFAD_N=C:\\Daten\\\r\n";
    // Comment lines start with ';' and hold no request.
    for (int i = 0; i < 200000; ++i) content += "; " + std::to_string(i) + "\r\n";
    content += "[Fendrisk]\r\nNEW_DB_PFAD=C:\\Fendrisk\\\r\n";
    Request(content);
    // Every opening of the file is seen: one reading per pass, and one more for each request
    // that is emptied (the write rereads the file it changes).
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closings are watched too: the kernel merges an event into an identical one before it.
    ASSERT_GE(
        ::inotify_add_watch(watch, Host(kRequestFile).parent_path().c_str(), IN_OPEN | IN_CLOSE),
        0);
    RunInProcess();
    int opened = 0;
    // Aligned so each event header can be read in place.
    alignas(inotify_event) char buffer[1 << 16];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // Only openings of korrivel.ini count; other files in the watched folder carry other
            // names, and len > 0 means a name follows.
            if ((e->mask & IN_OPEN) && e->len > 0 && std::string_view(e->name) == "korrivel.ini")
                ++opened;
            // An event is its header plus len bytes of name, so the next one starts after both.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(MachineValue(kVelquor, "DB_PFAD_N"), "C:\\Daten\\");
    EXPECT_EQ(MachineValue(kFendrisk, "DB_PFAD"), "C:\\Fendrisk\\");
    EXPECT_FALSE(RequestFileExists());
    // One reading per pass and one write for each of the two requests that are emptied.
    EXPECT_EQ(opened, 2 + 2);
}

// The arguments are key, section, value and file. The missing folders C:\Neu\Tief are created, and
// an empty value keeps the key present as "", not removed.
TEST(WriteIniValue, CreatesTheFolderChainAndEmptiesAKeyInPlace) {
    testsupport::TestMachine machine;
    const std::string file = "C:\\Neu\\Tief\\korrivel.ini";
    WriteIniValue("SETDBPATHRIGHTS", "Steuer", "1", file);
    WriteIniValue("INITAYUMNI4", "Steuer", "1", file);
    WriteIniValue("SETDBPATHRIGHTS", "Steuer", "", file);
    EXPECT_EQ(plat::ini::ReadProfileString("Steuer", "SETDBPATHRIGHTS", "#fehlt#", file), "");
    EXPECT_EQ(plat::ini::ReadProfileString("Steuer", "INITAYUMNI4", "#fehlt#", file), "1");
}

}  // namespace
