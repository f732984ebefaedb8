// The hand-over stream between a user's run of the administration tool and its run as root. The
// run as root reads what a user sent, so every case here is one a user could send on purpose.
#include "launcher/core/handover/HandOver.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/machine/machine.h"
#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"
#include "tests/support/VirtualizedMachine.h"

namespace {

namespace fs = std::filesystem;

using testsupport::virtualized::kCopy;
using testsupport::virtualized::kData;

std::string File(const std::string& relative, const std::string& bytes) {
    return "FILE " + relative + "\t" + std::to_string(bytes.size()) + "\t1262304000000000000\n" +
           bytes;
}

class HandOverStream : public ::testing::Test {
  protected:
    // A writer whose reader stopped early gets an error, not the end of the test.
    HandOverStream() { ::signal(SIGPIPE, SIG_IGN); }

    // What the run as root takes from `stream`, the machine's data folders being kData.
    TakenHandOver Take(const std::string& stream) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            (void)!::write(fds[1], stream.data(), stream.size());
            ::close(fds[1]);
        });
        TakenHandOver taken = TakeHandOver(fds[0], [](std::string_view) { return kData; });
        writer.join();
        ::close(fds[0]);
        return taken;
    }

    testsupport::TestMachine machine;
};

TEST_F(HandOverStream, OnlyTheTargetTheRulesGiveIsTakenAndOnlyWithItsWholeCopy) {
    const std::string header = "VELQUOR-HANDOVER 1\n";
    const std::string asked =
        "REQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) + "\nREQUEST SETDBPATHRIGHTS\t1\n";
    const std::string tree = "TREE " + std::string(kCopy) + "\n" + "DIR Archiv\n" +
                             File("velquor.mdb", "the data") + File("Archiv\\alt.mdb", "old");
    struct Row {
        const char* name;
        std::string stream;
        bool takenOver;
        const char* refusal;  // part of the refusal; empty: none
    } rows[] = {
        {"the target of the machine's data folder", header + asked + tree + "END\n", true, ""},
        {"a target the rules do not give",
         header + "REQUEST NEW_DB_PFAD_N\tc:\\windows\\\nTREE c:\\windows\\\n" +
             File("velquor.mdb", "planted") + "END\n",
         false, "was not taken over"},
        {"a request a hand-over may not make",
         header + "REQUEST NEW_DB_PFAD\t" + kCopy + "\nREQUEST INITAYUMNI4\t1\nEND\n", false,
         "is not one a hand-over may make"},
        {"a path that leaves the copy",
         header + asked + "TREE " + kCopy + "\n" + File("..\\..\\velquor.mdb", "up") + "END\n",
         false, "could not be written whole"},
        {"no copy along", header + asked + "END\n", false, ""},
        {"a stream that ends early", header + asked + tree, false, "ended early"},
        {"a stream of something else", "GET / HTTP/1.0\n", false, "not understood"},
    };
    for (const auto& row : rows) {
        testsupport::TestMachine fresh;
        const TakenHandOver taken = Take(row.stream);
        if (row.takenOver) {
            EXPECT_EQ(taken.requests.size(), 2u) << row.name;
            EXPECT_EQ(taken.requests.count("NEW_DB_PFAD_N"), 1u) << row.name;
            EXPECT_EQ(taken.requests.count("SETDBPATHRIGHTS"), 1u) << row.name;
            ASSERT_EQ(taken.completedTargets.size(), 1u) << row.name;
            EXPECT_EQ(fresh.ReadFile(std::string(kCopy) + "velquor.mdb"), "the data");
            EXPECT_EQ(fresh.ReadFile(std::string(kCopy) + "Archiv\\alt.mdb"), "old");
            struct stat st {};
            ASSERT_EQ(::stat(fresh.Host(std::string(kCopy) + "velquor.mdb").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1262304000) << "the copy keeps its last-write time";
        } else {
            EXPECT_TRUE(taken.requests.empty()) << row.name;
            EXPECT_TRUE(taken.completedTargets.empty()) << row.name;
        }
        if (*row.refusal) {
            EXPECT_NE(taken.refusal.find(row.refusal), std::string::npos)
                << row.name << ": " << taken.refusal;
        } else {
            EXPECT_EQ(taken.refusal, "") << row.name;
        }
        EXPECT_FALSE(fs::exists(fresh.Host("C:\\Windows\\velquor.mdb"))) << row.name;
        EXPECT_FALSE(fs::exists(fresh.Host("C:\\ProgramData\\velquor.mdb"))) << row.name;
    }
}

// What stands in the target's place, whoever made it and whatever it holds, is replaced whole by
// root's own copy; a link in it is removed, never followed.
TEST_F(HandOverStream, WhatStandsInTheTargetsPlaceIsReplacedNeverFollowed) {
    const fs::path outside = machine.Root().string() + "-outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "secret") << "secret";
    const fs::path target = machine.Host(kCopy);
    fs::create_directories(target);
    fs::create_symlink(outside / "secret", target / "velquor.mdb");
    fs::create_directory_symlink(outside / "folder", target / "Archiv");
    std::ofstream(target / "planted.mdb") << "planted";
    // Left by another account, open to all, as an older version laid such folders out.
    if (const auto other = testsupport::Nobody()) {
        ASSERT_EQ(::chown(target.c_str(), other->uid, other->gid), 0);
        fs::permissions(target, fs::perms::all);
    }

    const TakenHandOver taken =
        Take("VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) + "\nTREE " +
             kCopy + "\n" + File("velquor.mdb", "the data") + "DIR Archiv\n" +
             File("Archiv\\alt.mdb", "old") + "END\n");
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(taken.requests.count("NEW_DB_PFAD_N"), 1u);
    EXPECT_FALSE(fs::is_symlink(target / "velquor.mdb"));
    EXPECT_FALSE(fs::is_symlink(target / "Archiv"));
    EXPECT_EQ(machine.ReadFile(std::string(kCopy) + "velquor.mdb"), "the data");
    EXPECT_FALSE(fs::exists(target / "planted.mdb"));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "root's own folder took its place";
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(testsupport::ReadHostFile(outside / "secret"), "secret");
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    EXPECT_EQ(testsupport::FolderEntries(target.parent_path()),
              std::vector<std::string>{target.filename().string()})
        << "nothing left beside the target";
    fs::remove_all(outside);
}

// A stream that costs more than the data folder it replaces, or that does not end in time, or
// that breaks off, is refused whole and leaves nothing on the disk: neither the target nor the
// folder its copy was being written into.
TEST_F(HandOverStream, AStreamOverItsLimitsLateOrCutLeavesNothing) {
    machine.WriteFile(std::string(kData) + "velquor.mdb", std::string(1000, 'd'));
    const std::string asked = "VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) +
                              "\nTREE " + kCopy + "\n";
    HandOverLimits small;
    small.perDataFolderByte = 4;
    small.allowance = 4096 * 4;
    small.deadline = std::chrono::milliseconds(300);
    HandOverLimits ceiling = small;
    ceiling.allowance = 1 << 20;
    ceiling.ceiling = 32768;
    struct Row {
        const char* name;
        std::string stream;
        bool keepOpen;  // the writer stays, silent
        HandOverLimits limits;
        const char* refusal;
    } rows[] = {
        {"one file far larger than the data folder",
         asked + File("velquor.mdb", std::string(100000, 'x')) + "END\n", false, small,
         "much larger"},
        {"many small files that add up",
         [&] {
             std::string stream = asked;
             for (int i = 0; i < 40; ++i) stream += File("f" + std::to_string(i), "x");
             return stream + "END\n";
         }(),
         false, small, "much larger"},
        {"past the fixed ceiling", asked + File("velquor.mdb", std::string(40000, 'x')) + "END\n",
         false, ceiling, "much larger"},
        {"a stream that stops half-way and holds on",
         asked + "FILE velquor.mdb\t3000\t0\n" + std::string(1000, 'x'), true, small,
         "did not arrive in time"},
        {"a stream that stops between files", asked + File("velquor.mdb", "the data"), true, small,
         "did not arrive in time"},
        {"a stream cut in a file", asked + "FILE velquor.mdb\t3000\t0\n" + std::string(10, 'x'),
         false, small, "ended early"},
    };
    const fs::path parent = machine.Host(kCopy).parent_path();
    for (const Row& row : rows) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            (void)!::write(fds[1], row.stream.data(), row.stream.size());
            if (!row.keepOpen) ::close(fds[1]);
        });
        const TakenHandOver taken = TakeHandOver(
            fds[0], [](std::string_view) { return std::string(kData); }, row.limits);
        ::close(fds[0]);  // a writer still at it stops on the closed pipe
        writer.join();
        if (row.keepOpen) ::close(fds[1]);
        EXPECT_TRUE(taken.requests.empty()) << row.name;
        EXPECT_TRUE(taken.completedTargets.empty()) << row.name;
        EXPECT_NE(taken.refusal.find(row.refusal), std::string::npos)
            << row.name << ": " << taken.refusal;
        EXPECT_NE(taken.refusal.find("nothing of it was taken over"), std::string::npos)
            << row.name;
        EXPECT_TRUE(!fs::exists(parent) || fs::is_empty(parent))
            << row.name << ": " << testsupport::FolderEntries(parent).size() << " entries left";
    }
}

// Root's reserved blocks are no room for a user's copy: a copy that would leave the users no
// room is refused before it fills the disk, and leaves nothing. A small file system of its own,
// mounted in a mount namespace of a child process so that nothing outside the test sees it.
TEST_F(HandOverStream, ACopyThatWouldFillTheDiskIsRefusedAndLeavesNothing) {
    machine.WriteFile(std::string(kData) + "velquor.mdb", std::string(4 << 20, 'd'));
    const fs::path mountPoint = machine.Host(R"(C:\ProgramData)");
    fs::create_directories(mountPoint);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=4m,mode=755") != 0)
            ::_exit(77);
        std::string stream = "VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) +
                             "\nTREE " + kCopy + "\n";
        for (int i = 0; i < 19; ++i)
            stream += File("f" + std::to_string(i) + ".mdb", std::string(1 << 20, 'x'));
        stream += "END\n";
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        std::thread writer([&] {
            (void)!::write(fds[1], stream.data(), stream.size());
            ::close(fds[1]);
        });
        const TakenHandOver taken =
            TakeHandOver(fds[0], [](std::string_view) { return std::string(kData); });
        ::close(fds[0]);
        writer.join();
        const bool refused =
            taken.requests.empty() && taken.refusal.find("does not fit") != std::string::npos;
        std::error_code ec;
        const bool empty = fs::is_empty(mountPoint, ec);
        ::_exit(!refused ? 1 : !empty ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no right to mount a small file system here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the copy was taken, 2: something was left";
}

// A target that is somebody's data in force is never written over, whichever kind of person's
// it is; a target below a folder that others can change is refused, as another account could
// swap the copy for her own folder there.
TEST_F(HandOverStream, LiveDataAndTargetsOthersCanReachAreRefused) {
    const auto other = testsupport::Nobody();
    if (!other) GTEST_SKIP() << "no second account";
    machine.WriteFile(std::string(kCopy) + "velquorJur.mdb", "the juridical persons' live data");
    const TakenHandOver live = TakeHandOver(
        [&] {
            int fds[2];
            (void)!::pipe(fds);
            const std::string stream = "VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" +
                                       std::string(kCopy) + "\nTREE " + kCopy + "\n" +
                                       File("velquorJur.mdb", "overwritten") + "END\n";
            (void)!::write(fds[1], stream.data(), stream.size());
            ::close(fds[1]);
            return fds[0];
        }(),
        [](std::string_view letter) { return std::string(letter == "J" ? kCopy : kData); });
    EXPECT_TRUE(live.requests.empty());
    EXPECT_NE(live.refusal.find("data folder in use"), std::string::npos) << live.refusal;
    EXPECT_EQ(machine.ReadFile(std::string(kCopy) + "velquorJur.mdb"),
              "the juridical persons' live data");

    // The folder above the target opened to others: another account made the target first.
    fs::remove_all(machine.Host(kCopy));
    const fs::path parent = machine.Host(kCopy).parent_path();
    for (fs::path p = parent; p != machine.Root().parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(parent, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(testsupport::SeenAsUser(*other,
                                      [&] {
                                          fs::create_directories(machine.Host(kCopy));
                                          fs::permissions(machine.Host(kCopy), fs::perms::all);
                                          return std::string("made");
                                      }),
              "made");
    const TakenHandOver reached =
        Take("VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) + "\nTREE " +
             kCopy + "\n" + File("velquor.mdb", "the data") + "END\n");
    EXPECT_TRUE(reached.requests.empty());
    EXPECT_NE(reached.refusal.find("is not root's alone"), std::string::npos) << reached.refusal;
    EXPECT_TRUE(fs::is_empty(machine.Host(kCopy))) << "nothing written into her folder";
}

// The copy is root's: its group has what the machine's data folder gives its group (its owning
// group, its mode and the list it hands down), every other account nothing.
TEST_F(HandOverStream, TheCopyGivesTheDataFoldersGroupItsRightsAndOthersNothing) {
    machine.WriteFile(std::string(kData) + "velquor.mdb", "installed");
    const fs::path data = machine.Host(kData);
    ASSERT_EQ(::chown(data.c_str(), 0, testsupport::kTestGroup), 0);
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read |
                              fs::perms::others_exec);
    const TakenHandOver taken =
        Take("VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) + "\nTREE " +
             kCopy + "\nDIR Archiv\n" + File("velquor.mdb", "the data") +
             File("Archiv\\alt.mdb", "old") + "END\n");
    ASSERT_EQ(taken.refusal, "");
    for (const char* entry : {"", "Archiv", "velquor.mdb", "Archiv/alt.mdb"}) {
        struct stat st {};
        ASSERT_EQ(::stat((machine.Host(kCopy) / entry).c_str(), &st), 0) << entry;
        EXPECT_EQ(st.st_uid, 0u) << entry;
        EXPECT_EQ(st.st_gid, testsupport::kTestGroup) << entry;
        EXPECT_EQ(st.st_mode & S_IRWXO, 0u) << entry << ": others get nothing";
        EXPECT_EQ(st.st_mode & (S_IRGRP | S_IWGRP), static_cast<mode_t>(S_IRGRP | S_IWGRP))
            << entry << ": the group as in the data folder";
    }
}

// A data folder opened by an access list (as the permission utility opens it): the copy's group
// entries come from that list and what it hands down, "other" gets nothing even where the list
// gives it something.
TEST_F(HandOverStream, TheCopyTakesTheGroupEntriesOfTheDataFoldersList) {
    machine.WriteFile(std::string(kData) + "velquor.mdb", "installed");
    const fs::path data = machine.Host(kData);
    const std::string entries =
        "u::rwx,g::r-x,g:" + std::to_string(testsupport::kTestGroup) + ":rwx,m::rwx,o::r-x";
    acl_t list = acl_from_text(entries.c_str());
    ASSERT_TRUE(list);
    ASSERT_EQ(acl_set_file(data.c_str(), ACL_TYPE_ACCESS, list), 0);
    ASSERT_EQ(acl_set_file(data.c_str(), ACL_TYPE_DEFAULT, list), 0);
    acl_free(list);
    const TakenHandOver taken =
        Take("VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) + "\nTREE " +
             kCopy + "\n" + File("velquor.mdb", "the data") + "END\n");
    ASSERT_EQ(taken.refusal, "");
    const std::string group = ":" + std::to_string(testsupport::kTestGroup) + ":";
    for (const auto& [entry, type, wanted] :
         {std::tuple{"", ACL_TYPE_ACCESS, "rwx"}, std::tuple{"", ACL_TYPE_DEFAULT, "rwx"},
          std::tuple{"velquor.mdb", ACL_TYPE_ACCESS, "rw-"}}) {
        acl_t got = acl_get_file((machine.Host(kCopy) / entry).c_str(), type);
        ASSERT_TRUE(got) << entry;
        char* text = acl_to_any_text(got, nullptr, ',', TEXT_NUMERIC_IDS);
        const std::string seen = text;
        acl_free(text);
        acl_free(got);
        EXPECT_NE(seen.find("group" + group + wanted), std::string::npos) << entry << ": " << seen;
        EXPECT_NE(seen.find("other::---"), std::string::npos) << entry << ": " << seen;
    }
}

// The user's side sends the staged copy as it is, and nothing but folders and plain files.
TEST_F(HandOverStream, WhatAUserStagedArrivesWholeAndALinkInItStopsTheHandOver) {
    const auto staging = HandOverStagingFolder(kCopy);
    ASSERT_TRUE(staging);
    machine.WriteFile(*staging + "velquor.mdb", "staged data");
    machine.WriteFile(*staging + "Sub\\velquorJur.mdb", std::string(200000, 'j'));
    HandOverRequests requests;
    requests.values = {{"NEW_DB_PFAD_J", kCopy}, {"SETDBPATHRIGHTS", "1"}};
    requests.targets = {kCopy};

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    bool written = false;
    std::thread writer([&] {
        written = WriteHandOver(fds[1], requests);
        ::close(fds[1]);
    });
    const TakenHandOver taken = TakeHandOver(fds[0], [](std::string_view) { return kData; });
    writer.join();
    ::close(fds[0]);
    EXPECT_TRUE(written);
    EXPECT_EQ(taken.refusal, "");
    EXPECT_EQ(taken.requests.count("NEW_DB_PFAD_J"), 1u);
    EXPECT_EQ(machine.ReadFile(std::string(kCopy) + "velquor.mdb"), "staged data");
    EXPECT_EQ(machine.ReadFile(std::string(kCopy) + "Sub\\velquorJur.mdb"),
              std::string(200000, 'j'));

    fs::create_symlink("/etc/hostname", machine.Host(*staging + "link.mdb"));
    const int devnull = ::open("/dev/null", O_WRONLY);
    EXPECT_FALSE(WriteHandOver(devnull, requests));
    ::close(devnull);
}

}  // namespace
