// The hand-over stream between a user's run of the administration tool and its run as root. The
// run as root reads what a user sent, so every case here is one a user could send on purpose.
#include "launcher/core/virtualization/HandOver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/machine/machine.h"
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

// The target may be a folder others can write already (opened to the group by an earlier
// repair): what they put there is replaced or refused, never followed.
TEST_F(HandOverStream, LinksInTheTargetAreNeverFollowed) {
    const fs::path outside = machine.Root().string() + "-outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "secret") << "secret";
    const fs::path target = machine.Host(kCopy);
    fs::create_directories(target);
    fs::create_symlink(outside / "secret", target / "velquor.mdb");
    fs::create_directory_symlink(outside / "folder", target / "Archiv");

    const TakenHandOver taken =
        Take("VELQUOR-HANDOVER 1\nREQUEST NEW_DB_PFAD_N\t" + std::string(kCopy) + "\nTREE " +
             kCopy + "\n" + File("velquor.mdb", "the data") + "DIR Archiv\n" +
             File("Archiv\\alt.mdb", "old") + "END\n");
    EXPECT_TRUE(taken.requests.empty()) << "the copy did not arrive whole";
    EXPECT_FALSE(fs::is_symlink(target / "velquor.mdb")) << "the link was replaced, not followed";
    EXPECT_EQ(testsupport::ReadHostFile(outside / "secret"), "secret");
    EXPECT_TRUE(fs::is_empty(outside / "folder"));
    fs::remove_all(outside);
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
