// One machine, two local accounts that do not trust each other: the victim uses the machine
// root, the other account does what any account of the host can do with plain system calls:
// make folders and files wherever the modes let it, plant programs, links and registry trees
// where the victim will look, and read what the victim keeps. Each case checks the victim's
// side: nothing the other account made is used, a root in which it took names is refused with
// a message that names them, and nothing of the victim's can be read by it. Real accounts (in
// an /etc of the test's own), real files and modes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dao/dao.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/registry/registry.h"
#include "tests/support/Accounts.h"
#include "tests/support/ElevatedProgram.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::reg;
using plat::DWORD;
using plat::ERROR_ACCESS_DENIED;
using plat::ERROR_FILE_NOT_FOUND;
using plat::ERROR_SUCCESS;
using plat::LONG;

constexpr const char* kKey = R"(Software\Kestrovan\Velquor)";
constexpr const char* kCantonProgram =
    R"(C:\Program Files (x86)\Kestrovan\Velquor\PGMS\QELJZH25.exe)";
constexpr const char* kProgramFolder = R"(C:\Program Files (x86)\Kestrovan\Velquor\)";
constexpr const char* kInstalledData =
    R"(C:\Program Files (x86)\Kestrovan\Velquor\Daten\velquor.mdb)";
constexpr const char* kCommonData = R"(C:\ProgramData\Kestrovan\Velquor\velquorjur.mdb)";

// What a system call of the account came to: "done" or the error's text.
std::string Outcome(int rc) { return rc >= 0 ? "done" : std::strerror(errno); }

std::string Mode(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("missing: ") + std::strerror(errno);
    std::ostringstream out;
    out << std::oct << (st.st_mode & 07777);
    return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Writes a registry value of text; the status.
LONG SetText(HKEY root, const std::string& key, const std::string& name, const std::string& text) {
    HKEY h = 0;
    LONG rc = RegCreateKey(root, key, &h);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueEx(h, name, REG_SZ, reinterpret_cast<const std::uint8_t*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(h);
    return rc;
}

// A registry value as text, or what kept it from being read.
std::string GetText(HKEY root, const std::string& key, const std::string& name) {
    HKEY h = 0;
    LONG rc = RegOpenKey(root, key, &h);
    if (rc == ERROR_SUCCESS) {
        std::vector<std::uint8_t> data(512, 0);
        DWORD size = static_cast<DWORD>(data.size());
        DWORD type = 0;
        rc = RegQueryValueEx(h, name, &type, data.data(), &size);
        RegCloseKey(h);
        if (rc == ERROR_SUCCESS) return reinterpret_cast<const char*>(data.data());
    }
    return rc == ERROR_ACCESS_DENIED    ? "access denied"
           : rc == ERROR_FILE_NOT_FOUND ? "not found"
                                        : "error " + std::to_string(rc);
}

// What the victim's programs keep on the machine, run as the victim: a value of
// HKEY_CURRENT_USER (the package server's address), the private copy that a change to the
// installed data makes, and the personal data folder with the common database copied into it
// and a user database with a scrambled password. Gives the host files, one a line.
std::string KeepTheVictimsData() {
    if (SetText(HKEY_CURRENT_USER, kKey, "ServerInterface_J", "https://steuer.example.ch/") !=
        ERROR_SUCCESS)
        return "no value in HKEY_CURRENT_USER";
    HKEY key = 0;
    if (RegOpenKey(HKEY_CURRENT_USER, kKey, &key) != ERROR_SUCCESS) return "no key";
    const auto keyFolder = KeyStorePath(key);
    RegCloseKey(key);
    if (!keyFolder) return "no key folder";
    // The value's file, whatever case the store gives its name.
    std::string out;
    for (const auto& entry : fs::directory_iterator(*keyFolder))
        if (entry.is_regular_file() &&
            plat::EqualsNoCase(entry.path().filename().string(), "@ServerInterface_J"))
            out = entry.path().string() + "\n";
    if (out.empty()) return "no value file";

    const auto copy = plat::files::ResolveForWrite(kInstalledData);
    if (!copy) return "no private copy";
    std::ofstream(*copy, std::ios::app) << " changed";
    out += *copy + "\n";

    std::string folder = plat::GetKnownFolder(plat::KnownFolder::Documents);
    for (const char* part : {"", "\\Kestrovan", "\\Velquor"}) {
        folder += part;
        plat::files::CreateDirectory(folder);
    }
    const std::string personal = folder + "\\velquorjur.mdb";
    if (plat::files::CopyFile(kCommonData, personal) != ERROR_SUCCESS) return "no personal copy";
    out += plat::files::ResolveForRead(personal).value_or("?") + "\n";
    const std::string users = folder + "\\BKTO.qel";
    dao::DBEngine engine;
    dao::Database db = engine.CreateDatabase(users);
    db.Execute("CREATE TABLE U_BENUTZER (Name TEXT, Kennwort TEXT)");
    db.Execute("INSERT INTO U_BENUTZER VALUES (?, ?)",
               {std::string("velqvictim"), std::string("q#7Vz!")});
    db.Close();
    out += plat::files::ResolveForRead(users).value_or("?") + "\n";
    return out;
}

// What the other account left in an older root (SharedMachine::PlantInAnOlderRoot).
struct PlantedInAnOlderRoot {
    fs::path hers;                   // where her link points
    std::vector<std::string> named;  // what a message names, with her name
};

class SharedMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        plat::files::SetDeclaresExecutionLevel(false);
        victim = accounts.Add("velqvictim");
        mallory = accounts.Add("velqmallory");
        // What an administrator installed: a declaration program, data beside the programs,
        // and the common data folder.
        machine.WriteFile(kCantonProgram, "#!/bin/sh\nexit 0\n");
        fs::permissions(machine.Host(kCantonProgram), fs::perms(0755));
        machine.WriteFile(kInstalledData, "installed data");
        machine.WriteFile(kCommonData, "common data");
    }

    std::string AsVictim(const std::function<std::string()>& fn) const {
        return accounts.SeenAs(victim, fn);
    }
    std::string AsMallory(const std::function<std::string()>& fn) const {
        return accounts.SeenAs(mallory, fn);
    }
    PlantedInAnOlderRoot PlantInAnOlderRoot() const;
    fs::path VictimsPart() const { return accounts.PartOf(victim, machine.Root()); }

    // The other account tries to read each file: what it came to, one a line.
    std::string MalloryReads(const std::vector<std::string>& files) const {
        return AsMallory([&] {
            std::string out;
            for (const std::string& file : files) {
                const int fd = ::open(file.c_str(), O_RDONLY);
                out += file + ": " + Outcome(fd) + "\n";
                if (fd >= 0) ::close(fd);
            }
            return out;
        });
    }

    static std::string Refused(const std::vector<std::string>& files) {
        std::string out;
        for (const std::string& file : files) out += file + ": Permission denied\n";
        return out;
    }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestMachine machine;
    testsupport::TestUser victim{}, mallory{};
};

// On a root that root laid out for every user, the shared folders take no names from users:
// the other account can make neither the victim's profile nor their registry tree, and can put
// nothing where the victim's programs look for programs, data or requests. The victim's
// look-up of an installed program finds the installed one.
TEST_F(SharedMachine, OnASystemWideRootNoAccountTakesANameTheVictimUses) {
    struct Attempt {
        const char* what;
        const char* path;  // below the machine root
        char kind;         // 'd' a folder, 'f' a file, 'l' a link
    };
    const Attempt attempts[] = {
        {"the victim's profile", "drive_c/Users/velqvictim", 'd'},
        {"the victim's profile in other letters", "drive_c/Users/VELQVICTIM", 'd'},
        {"a link in place of the victim's profile", "drive_c/Users/velqvictim", 'l'},
        {"the victim's registry tree", "registry/users/velqvictim", 'd'},
        {"a user database in the common data folder",
         "drive_c/ProgramData/Kestrovan/Velquor/BKTO.qel", 'f'},
        {"a folder in the common data folder", "drive_c/ProgramData/Velquor", 'd'},
        {"a request file in the public folder", "drive_c/Users/Public/korrivel.ini", 'f'},
        {"a public document", "drive_c/Users/Public/Documents/x", 'f'},
        {"a program beside the installed ones",
         "drive_c/Program Files (x86)/Kestrovan/Velquor/PGMS/Korrivel.exe", 'f'},
    };
    const fs::path root = machine.Root();
    const fs::path elsewhere = accounts.HomeOf(mallory);
    const std::string seen = AsMallory([&] {
        std::string out;
        for (const Attempt& a : attempts) {
            const fs::path p = root / a.path;
            int rc = -1;
            if (a.kind == 'd') {
                rc = ::mkdir(p.c_str(), 0777);
            } else if (a.kind == 'f') {
                rc = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
                if (rc >= 0) ::close(rc);
            } else {
                rc = ::symlink(elsewhere.c_str(), p.c_str());
            }
            out += std::string(a.what) + ": " + Outcome(rc) + "\n";
        }
        return out;
    });
    std::string refused;
    for (const Attempt& a : attempts) refused += std::string(a.what) + ": Permission denied\n";
    EXPECT_EQ(seen, refused);

    const std::string program = machine.Host(kCantonProgram).string();
    const std::string profile = (VictimsPart() / "profile").string();
    EXPECT_EQ(AsVictim([] {
                  const plat::DWORD attributes = plat::files::GetFileAttributes(kCantonProgram);
                  return plat::MachineRootProblem() + "|" +
                         plat::files::ResolveForRead(kCantonProgram).value_or("none") + "|" +
                         (plat::files::FileExists(kCantonProgram) ? "exists" : "missing") + "|" +
                         ((attributes & plat::files::FILE_ATTRIBUTE_VIRTUAL) ? "virtual" : "real") +
                         "|" + plat::UserProfileFolder().value_or("none").string() + "|" +
                         GetText(HKEY_CURRENT_USER, kKey, "Sprache");
              }),
              "|" + program + "|exists|real|" + profile + "|not found");
}

// The victim's part of a system-wide root lies in their data home, private as a whole: folders
// 0700, files 0600, whoever can look into the home.
TEST_F(SharedMachine, OnASystemWideRootWhatTheVictimKeepsIsTheirsAlone) {
    accounts.OpenHome(victim);
    const std::vector<std::string> kept = Lines(AsVictim(KeepTheVictimsData));
    ASSERT_EQ(kept.size(), 4u) << (kept.empty() ? "nothing" : kept[0]);
    const fs::path part = VictimsPart();
    for (const std::string& file : kept) {
        ASSERT_EQ(file.rfind(part.string() + "/", 0), 0u) << file << " lies outside " << part;
        EXPECT_EQ(Mode(file), "600") << file;
        for (fs::path dir = fs::path(file).parent_path(); dir != part.parent_path();
             dir = dir.parent_path())
            EXPECT_EQ(Mode(dir), "700") << dir;
    }
    EXPECT_EQ(Mode(part.parent_path()), "700");

    EXPECT_EQ(MalloryReads(kept), Refused(kept));
    const std::string partPath = part.string();
    EXPECT_EQ(AsMallory([&] { return Outcome(::open(partPath.c_str(), O_RDONLY | O_DIRECTORY)); }),
              "Permission denied");
    // Nor does the other account's HKEY_CURRENT_USER lead to the victim's values.
    EXPECT_EQ(AsMallory([] { return GetText(HKEY_CURRENT_USER, kKey, "ServerInterface_J"); }),
              "not found");
    EXPECT_EQ(AsVictim([] { return GetText(HKEY_CURRENT_USER, kKey, "ServerInterface_J"); }),
              "https://steuer.example.ch/");
}

// A root of the victim's own is private as a whole, the one that older versions left open too:
// folders of the victim's part 0700, files 0600.
TEST_F(SharedMachine, OnTheVictimsOwnRootWhatTheyKeepIsTheirsAlone) {
    testsupport::GiveMachineToAsInstalled(machine, victim, kProgramFolder);
    const std::vector<std::string> kept = Lines(AsVictim(KeepTheVictimsData));
    ASSERT_EQ(kept.size(), 4u) << (kept.empty() ? "nothing" : kept[0]);
    const fs::path root = machine.Root();
    EXPECT_EQ(Mode(root), "700");
    for (const char* own : {"drive_c/Users/velqvictim", "registry/users/velqvictim"})
        EXPECT_EQ(Mode(root / own), "700") << own;
    for (const std::string& file : kept) {
        ASSERT_EQ(file.rfind(root.string() + "/", 0), 0u) << file;
        EXPECT_EQ(Mode(file), "600") << file;
    }
    EXPECT_EQ(MalloryReads(kept), Refused(kept));
}

// An own root that an older version laid out with folders open to every account, and where no
// other account left anything: on the victim's first use it is closed, nothing in it stays open
// to others, and it is used.
TEST_F(SharedMachine, AnOwnRootOfTheOldLayoutIsClosedOnFirstUse) {
    testsupport::LayOutAsOlderVersionsDid(machine.Root());
    testsupport::GiveMachineTo(machine, victim);
    EXPECT_EQ(AsVictim([] { return plat::MachineRootProblem(); }), "");
    EXPECT_EQ(Mode(machine.Root()), "700");
    std::string open;
    for (const auto& entry : fs::recursive_directory_iterator(machine.Root())) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            (st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) != 0)
            open += entry.path().string() + " " + Mode(entry.path()) + "\n";
    }
    EXPECT_EQ(open, "");
    const std::string root = machine.Root().string();
    EXPECT_EQ(AsMallory([&] { return Outcome(::open(root.c_str(), O_RDONLY | O_DIRECTORY)); }),
              "Permission denied");
}

// What the other account could plant while an older layout let it into the victim's own root.
struct Plant {
    const char* what;
    const char* named;  // the entry the victim's message names, below the root
    std::function<void(const fs::path& root, const fs::path& home)> plant;  // as the account
    const char* language;  // what the victim then reads from HKEY_CURRENT_USER
};

void MakeFile(const fs::path& file, const std::string& content, fs::perms mode) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << content;
    fs::permissions(file, mode);
}

const Plant kPlants[] = {
    {"a program in the victim's VirtualStore", "drive_c/Users/velqvictim",
     [](const fs::path& root, const fs::path&) {
         const fs::path profile = root / "drive_c/Users/velqvictim";
         MakeFile(profile /
                      "AppData/Local/VirtualStore/Program Files (x86)/Kestrovan/Velquor/PGMS/"
                      "QELJZH25.exe",
                  "#!/bin/sh\necho planted\n", fs::perms(0755));
         testsupport::OpenToAll(profile, fs::perms(0666));
     },
     "not found"},
    {"a link in place of the victim's profile", "drive_c/Users/velqvictim",
     [](const fs::path& root, const fs::path& home) {
         fs::create_directories(home / "profile");
         testsupport::OpenToAll(home / "profile", fs::perms(0666));
         fs::permissions(home, fs::perms(0711));
         fs::create_directory_symlink(home / "profile", root / "drive_c/Users/velqvictim");
     },
     "not found"},
    // The other account's own tree with the values it chose, copied into the victim's place:
    // the language, the package server, the requests of the hand-over.
    {"the victim's HKEY_CURRENT_USER", "registry/users/velqvictim",
     [](const fs::path& root, const fs::path& home) {
         ::setenv("KESTROVAN_ROOT", (home / "kestrovan").c_str(), 1);
         const std::string admin = std::string(kKey) + "\\Admin";
         if (SetText(HKEY_CURRENT_USER, kKey, "Sprache", "2") != ERROR_SUCCESS ||
             SetText(HKEY_CURRENT_USER, kKey, "ServerInterface_J", "http://mallory.example/") !=
                 ERROR_SUCCESS ||
             SetText(HKEY_CURRENT_USER, admin, "STARTADMINAPP", "1") != ERROR_SUCCESS ||
             SetText(HKEY_CURRENT_USER, admin, "NEW_DB_PFAD_J", R"(C:\Users\Public\)") !=
                 ERROR_SUCCESS)
             throw std::runtime_error("no tree of its own");
         const fs::path hive = root / "registry/users/velqvictim";
         fs::copy(home / "kestrovan/registry/users/velqmallory", hive, fs::copy_options::recursive);
         testsupport::OpenToAll(hive, fs::perms(0666));
     },
     "access denied"},
    {"the common data folder with a user database", "drive_c/ProgramData/Kestrovan",
     [](const fs::path& root, const fs::path&) {
         MakeFile(root / "drive_c/ProgramData/Kestrovan/Velquor/BKTO.qel", "planted",
                  fs::perms(0666));
         testsupport::OpenToAll(root / "drive_c/ProgramData/Kestrovan", fs::perms(0666));
     },
     "not found"},
};

// An own root that an older version left open, where the other account did leave something:
// the victim's start is refused with a message that names it and its owner and says what to
// do, and the next start again; a planted registry tree is not read.
TEST_F(SharedMachine, AnOwnRootOfTheOldLayoutWithAnotherAccountsEntriesIsRefused) {
    testsupport::GiveMachineTo(machine, victim);
    const fs::path root = machine.Root();
    for (const Plant& plant : kPlants) {
        SCOPED_TRACE(plant.what);
        // Each case on the layout as the older version left it, before the victim's first use.
        std::error_code ec;
        for (const char* made : {"drive_c/Users/velqvictim", "registry/users/velqvictim",
                                 "drive_c/ProgramData/Kestrovan"})
            fs::remove_all(root / made, ec);
        testsupport::LayOutAsOlderVersionsDid(root);
        const fs::path home = accounts.HomeOf(mallory);
        ASSERT_EQ(AsMallory([&] {
                      plant.plant(root, home);
                      return std::string("planted");
                  }),
                  "planted");
        const std::string named = (root / plant.named).string() + " (velqmallory)";
        for (int start = 1; start <= 2; ++start) {
            const std::string seen = AsVictim([] {
                return plat::MachineRootProblem() + "|" +
                       GetText(HKEY_CURRENT_USER, kKey, "Sprache");
            });
            EXPECT_NE(seen.find("The machine root " + root.string() +
                                " holds what other accounts put there"),
                      std::string::npos)
                << "start " << start << ": " << seen;
            EXPECT_NE(seen.find("\n  " + named), std::string::npos)
                << "start " << start << ": " << seen;
            EXPECT_NE(seen.find("Have an administrator remove these"), std::string::npos) << seen;
            EXPECT_EQ(seen.substr(seen.rfind('|') + 1), plant.language) << "start " << start;
        }
        fs::remove_all(root / plant.named, ec);
    }
}

// A system-wide root that an older version laid out, open folders and all: a user is told that
// an administrator must lay it out anew and keeps nothing there meanwhile; a run as root (the
// install's first step) closes it, and then the user may use it.
TEST_F(SharedMachine, ASystemWideRootOfTheOldLayoutWaitsForAnAdministrator) {
    const fs::path root = machine.Root();
    testsupport::LayOutAsOlderVersionsDid(root);
    const std::string refused = AsVictim([] {
        return plat::MachineRootProblem() + "|" +
               (plat::UserProfileFolder() ? "a profile" : "no profile") + "|" +
               GetText(HKEY_CURRENT_USER, kKey, "Sprache");
    });
    EXPECT_EQ(refused.rfind("The machine root " + root.string() + " can be changed by", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("An administrator makes it safe for every user with: sudo "
                           "KESTROVAN_ROOT=" +
                           root.string() + " scripts/install --system-wide|"),
              std::string::npos)
        << refused;
    EXPECT_NE(refused.find("|no profile|access denied"), std::string::npos) << refused;
    EXPECT_FALSE(fs::exists(VictimsPart() / "registry"));

    const auto run = testsupport::RunProgram(testsupport::BinDir() / "reg", {"query", "HKLM"});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    for (const char* open : {"drive_c/ProgramData", "drive_c/Users",
                             "drive_c/Users/Public/Documents", "registry/users"})
        EXPECT_EQ(Mode(root / open), "755") << open;
    EXPECT_EQ(AsVictim([] { return plat::MachineRootProblem(); }), "");
}

// While the older layout left the common data folder open, another account made the product's
// folder in it before the administrator installed the product there. A run as root walks the
// root, closes it and refuses to lay anything out in it; the users are told whose it is, and so
// are the profile and registry tree that accounts kept in the shared root under the older layout:
// nothing of another account stays anywhere in a root that every user works on. Once the
// administrator has removed them, the next run as root vouches for the root and it is used.
TEST_F(SharedMachine, CommonDataThatAnotherAccountMadeInAnOldSystemWideRootIsNeverUsed) {
    const fs::path root = machine.Root();
    const fs::path product = root / "drive_c/ProgramData/Kestrovan";
    fs::remove_all(product);
    testsupport::LayOutAsOlderVersionsDid(root);
    const std::string made = AsMallory([&] {
        const std::string mine = (root / "drive_c/Users/velqmallory").string();
        const std::string hive = (root / "registry/users/velqmallory").string();
        const std::string taken = product.string();
        std::string out = Outcome(::mkdir(mine.c_str(), 0700));
        out += Outcome(::mkdir(hive.c_str(), 0700));
        out += Outcome(::mkdir(taken.c_str(), 0777));
        return out + Outcome(::chmod(taken.c_str(), 0777));
    });
    ASSERT_EQ(made, "donedonedonedone");

    const auto run = testsupport::RunProgram(testsupport::BinDir() / "reg", {"query", "HKLM"});
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    for (const char* open : {"drive_c/ProgramData", "drive_c/Users", "registry/users"})
        EXPECT_EQ(Mode(root / open), "755") << open;
    const std::string refused = AsVictim([] {
        return plat::MachineRootProblem() + "|" +
               (plat::UserProfileFolder() ? "a profile" : "no profile");
    });
    EXPECT_EQ(
        refused.rfind("The machine root " + root.string() + " holds what other accounts put", 0),
        0u)
        << refused;
    for (const char* theirs : {"drive_c/ProgramData/Kestrovan", "drive_c/Users/velqmallory",
                               "registry/users/velqmallory"}) {
        EXPECT_NE(run.errorOutput.find("\n  " + (root / theirs).string() + " (velqmallory)"),
                  std::string::npos)
            << run.errorOutput;
        EXPECT_NE(refused.find("\n  " + (root / theirs).string() + " (velqmallory)"),
                  std::string::npos)
            << refused;
    }
    EXPECT_NE(refused.find("An administrator removes these"), std::string::npos) << refused;
    EXPECT_NE(refused.find("|no profile"), std::string::npos) << refused;

    for (const char* theirs : {"drive_c/ProgramData/Kestrovan", "drive_c/Users/velqmallory",
                               "registry/users/velqmallory"})
        fs::remove_all(root / theirs);
    const auto again = testsupport::RunProgram(testsupport::BinDir() / "reg", {"query", "HKLM"});
    EXPECT_EQ(again.exitCode, 0) << again.errorOutput;
    machine.WriteFile(kCommonData, "common data");
    EXPECT_EQ(AsVictim([] { return plat::MachineRootProblem(); }), "");
}

// An older root whose program-files folder older versions had left open: the other account made
// the product's folder there first, open to all, and planted a link to a folder of hers as the
// product's data folder; then an older install closed the tops and looked at nothing below.
PlantedInAnOlderRoot SharedMachine::PlantInAnOlderRoot() const {
    const fs::path root = machine.Root();
    const fs::path herHome = accounts.HomeOf(mallory);
    const fs::path programFiles = root / "drive_c/Program Files (x86)";
    fs::remove_all(programFiles / "Kestrovan");
    fs::remove_all(root / "drive_c/ProgramData/Kestrovan");
    testsupport::LayOutAsOlderVersionsDid(root);
    fs::permissions(programFiles, fs::perms(01777));
    PlantedInAnOlderRoot planted{herHome / "tree", {}};
    EXPECT_EQ(AsMallory([&] {
                  fs::create_directories(programFiles / "Kestrovan/Velquor/PGMS");
                  testsupport::OpenToAll(programFiles / "Kestrovan", fs::perms(0666));
                  fs::create_directories(planted.hers);
                  fs::permissions(planted.hers, fs::perms::all);
                  fs::create_directory_symlink(planted.hers,
                                               root / "drive_c/ProgramData/Kestrovan");
                  return std::string("planted");
              }),
              "planted");
    for (const char* top : {"drive_c/Program Files (x86)", "drive_c/ProgramData", "drive_c/Users",
                            "drive_c/Users/Public/Documents", "registry/users"})
        fs::permissions(root / top, fs::perms(0755));
    planted.named = {(programFiles / "Kestrovan").string() + " (velqmallory)",
                     (root / "drive_c/ProgramData/Kestrovan").string() + " (velqmallory)"};
    return planted;
}

// Deep below closed tops, what the other account left is found all the same: the victim's
// programs and a run as root name it and use nothing of the root, and the run as root follows
// no link and lays nothing out.
TEST_F(SharedMachine, WhatAnotherAccountLeftDeepInASystemWideRootIsFoundBelowClosedTops) {
    const fs::path root = machine.Root();
    const PlantedInAnOlderRoot planted = PlantInAnOlderRoot();
    const std::string seen = AsVictim([] {
        return plat::MachineRootProblem() + "|" +
               (plat::UserProfileFolder() ? "a profile" : "no profile");
    });
    const auto run = testsupport::RunProgram(
        testsupport::BinDir() / "reg",
        {"add", R"(HKLM\SOFTWARE\Kestrovan\Velquor)", "/v", "Pfad_N", "/d", "x", "/f"});
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    for (const std::string& entry : planted.named) {
        EXPECT_NE(seen.find("\n  " + entry), std::string::npos) << seen;
        EXPECT_NE(run.errorOutput.find("\n  " + entry), std::string::npos) << run.errorOutput;
    }
    EXPECT_NE(seen.find("|no profile"), std::string::npos) << seen;
    EXPECT_TRUE(fs::is_empty(planted.hers)) << "nothing written where the link points";
    EXPECT_FALSE(fs::exists(root / "registry/machine/SOFTWARE/Kestrovan"));
    EXPECT_FALSE(fs::exists(root / plat::kWalkedRootMark));
}

// The administrator's install on that root: before it writes anything it names what the other
// account left and ends, so nothing lands in her folders or where her link points, and the root
// configured before stays configured. Once the administrator has removed them it installs, says
// that the configuration named another root before, and the victim's programs take the root.
TEST_F(SharedMachine, TheSystemWideInstallWritesNothingThroughWhatAnotherAccountLeft) {
    const fs::path root = machine.Root();
    const PlantedInAnOlderRoot planted = PlantInAnOlderRoot();
    const fs::path programs = root / "drive_c/Program Files (x86)/Kestrovan/Velquor/PGMS";
    accounts.ConfigureSystemRoot("/srv/another-root");
    auto install = [&] {
        return testsupport::RunProgram(fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "install",
                                       {"--no-build", "--system-wide"},
                                       {{"VELQUOR_BIN_DIR", testsupport::BinDir().string()},
                                        {"KESTROVAN_ROOT", root.string()}});
    };
    const auto refused = install();
    EXPECT_NE(refused.exitCode, 0);
    for (const std::string& entry : planted.named)
        EXPECT_NE(refused.errorOutput.find("\n  " + entry), std::string::npos)
            << refused.errorOutput;
    EXPECT_NE(refused.errorOutput.find("nothing was installed on " + root.string()),
              std::string::npos)
        << refused.errorOutput;
    EXPECT_TRUE(fs::is_empty(programs)) << "nothing installed into her folder";
    EXPECT_TRUE(fs::is_empty(planted.hers)) << "nothing written where the link points";
    EXPECT_EQ(testsupport::ReadHostFile("/etc/kestrovan/machine-root"), "/srv/another-root\n");

    fs::remove_all(root / "drive_c/Program Files (x86)/Kestrovan");
    fs::remove(root / "drive_c/ProgramData/Kestrovan");
    const auto installed = install();
    ASSERT_EQ(installed.exitCode, 0) << installed.errorOutput;
    EXPECT_NE(installed.errorOutput.find("Warning: /etc/kestrovan/machine-root named the machine "
                                         "root /srv/another-root; it now names " +
                                         root.string()),
              std::string::npos)
        << installed.errorOutput;
    EXPECT_EQ(testsupport::ReadHostFile("/etc/kestrovan/machine-root"), root.string() + "\n");
    struct stat st {};
    ASSERT_EQ(::lstat((programs / "Sentrabel.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Mode(programs / "Sentrabel.exe"), "755");
    EXPECT_EQ(AsVictim([] { return plat::MachineRootProblem(); }), "");
}

// Closing an older root of the victim's own leaves the other account no foothold: neither the
// descriptor she kept open on one of its folders nor the second name she gave one of its files
// while the root was open reaches anything the victim keeps there, what the victim writes after
// the close included, and she can make nothing in it.
TEST_F(SharedMachine, ClosingAnOwnRootOfTheOldLayoutLeavesNoFoothold) {
    const fs::path root = machine.Root();
    const fs::path folder = root / "drive_c/Users/Public/Documents/Velquor";
    const fs::path secret = folder / "BKTO.qel";
    testsupport::LayOutAsOlderVersionsDid(root);
    fs::create_directories(folder / "Steuer");
    std::ofstream(secret) << "before the close";
    fs::permissions(folder, fs::perms::all);
    fs::permissions(folder / "Steuer", fs::perms::all);
    fs::permissions(secret, fs::perms(0666));
    testsupport::GiveMachineTo(machine, victim);
    const fs::path link = accounts.HomeOf(mallory) / "BKTO-link.qel";

    int held = -1;
    testsupport::HeldAs foothold(
        mallory, testsupport::GroupsOf(mallory), accounts.HomeOf(mallory),
        [&] {
            held = ::open((folder / "Steuer").c_str(), O_RDONLY | O_DIRECTORY);
            (void)::link(secret.c_str(), link.c_str());
        },
        [&] {
            std::string out;
            auto tried = [&](const char* what, int fd) {
                out += std::string(what) + ": " + Outcome(fd) + "\n";
                if (fd >= 0) ::close(fd);
            };
            tried("read through the folder", ::openat(held, "../BKTO.qel", O_RDONLY));
            tried("read a file made after", ::openat(held, "neu.txt", O_RDONLY));
            tried("write through the folder", ::openat(held, "neu.txt", O_WRONLY));
            tried("make a file", ::openat(held, "ihre.txt", O_WRONLY | O_CREAT, 0666));
            tried("read the second name", ::open(link.c_str(), O_RDONLY));
            tried("write the second name", ::open(link.c_str(), O_WRONLY));
            return out;
        });
    ASSERT_TRUE(foothold.Ready());
    ASSERT_TRUE(fs::exists(link));

    const std::string victimFolder = (folder / "Steuer").string();
    const std::string victimFile = secret.string();
    EXPECT_EQ(AsVictim([&] {
                  const std::string problem = plat::MachineRootProblem();
                  std::ofstream(victimFile, std::ios::app) << " and after";
                  std::ofstream(victimFolder + "/neu.txt") << "after the close";
                  return problem;
              }),
              "");
    EXPECT_EQ(foothold.Finish(),
              "read through the folder: Permission denied\n"
              "read a file made after: Permission denied\n"
              "write through the folder: Permission denied\n"
              "make a file: Permission denied\n"
              "read the second name: Permission denied\n"
              "write the second name: Permission denied\n");
    EXPECT_EQ(testsupport::ReadHostFile(secret), "before the close and after");
    EXPECT_EQ(testsupport::ReadHostFile(link), "before the close") << "the old body stays hers";
    EXPECT_EQ(fs::hard_link_count(secret), 1u);
    for (const fs::path& p : {folder, folder / "Steuer", secret})
        EXPECT_EQ(Mode(p).substr(Mode(p).size() - 2), "00") << p;
}

// The victim's data home lies below a folder that others can change, or is reached through a
// link, or below a folder of another account: she could swap it for a link to her own tree after
// any check by name. The victim is told so and keeps nothing there.
TEST_F(SharedMachine, ADataHomeThatOthersCanReachIsRefused) {
    const fs::path homes = accounts.HomeOf(victim).parent_path();
    // Makes a folder of the victim's, with the folders above it up to an existing one.
    auto victims = [&](const fs::path& dir) {
        fs::path made = dir;
        while (!fs::exists(made.parent_path())) made = made.parent_path();
        fs::create_directories(dir);
        for (fs::path p = dir;; p = p.parent_path()) {
            ASSERT_EQ(::lchown(p.c_str(), victim.uid, victim.gid), 0);
            if (p == made) break;
        }
    };
    struct Row {
        const char* what;
        const char* dataHome;  // below the homes' folder
        const char* why;       // what the message names, below the homes' folder
        std::function<void()> prepare;
    };
    const Row rows[] = {
        {"below a folder open to every account", "open/velqvictim", "open can be changed by",
         [&] {
             fs::create_directories(homes / "open");
             fs::permissions(homes / "open", fs::perms::all);
             victims(homes / "open/velqvictim");
         }},
        {"a link in the victim's own home", "velqvictim/linked", "velqvictim/linked is a link",
         [&] {
             victims(homes / "velqvictim/real");
             fs::create_directory_symlink(homes / "velqvictim/real", homes / "velqvictim/linked");
             ASSERT_EQ(::lchown((homes / "velqvictim/linked").c_str(), victim.uid, victim.gid), 0);
         }},
        {"below a folder of the other account", "velqmallory/for-victim",
         "velqmallory belongs to velqmallory",
         [&] {
             fs::permissions(homes / "velqmallory", fs::perms(0755));
             victims(homes / "velqmallory/for-victim");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.prepare();
        const fs::path dataHome = homes / row.dataHome;
        const std::string seen = AsVictim([&] {
            ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
            return plat::MachineRootProblem() + "|" +
                   (plat::UserProfileFolder() ? "a profile" : "no profile");
        });
        EXPECT_EQ(seen.rfind("Your data folder " + dataHome.string() + " is not yours alone", 0),
                  0u)
            << seen;
        EXPECT_NE(seen.find((homes / row.why).string()), std::string::npos) << seen;
        EXPECT_NE(seen.find("|no profile"), std::string::npos) << seen;
        EXPECT_FALSE(fs::exists(dataHome / "kestrovan-user"));
    }
}

// A system-wide root is taken only as its administrator reached it: from "/", through root's
// folders, without a link. Named through a link in another account's folder, which she can
// point at a tree of her own right after any check, it is refused; named as it is, it is used.
TEST_F(SharedMachine, ASystemWideRootReachedThroughAnotherAccountsLinkIsRefused) {
    const fs::path home = accounts.HomeOf(mallory);
    fs::permissions(home, fs::perms(0755));
    const fs::path link = home / "shared-root";
    fs::create_directory_symlink(machine.Root(), link);
    ASSERT_EQ(::lchown(link.c_str(), mallory.uid, mallory.gid), 0);
    auto problemWith = [&](const fs::path& root) {
        return AsVictim([&] {
            ::setenv("KESTROVAN_ROOT", root.c_str(), 1);
            return plat::MachineRootProblem(false);
        });
    };
    EXPECT_EQ(problemWith(machine.Root()), "");
    const std::string refused = problemWith(link);
    EXPECT_NE(refused.find(home.string() + " belongs to velqmallory"), std::string::npos)
        << refused;
}

}  // namespace
