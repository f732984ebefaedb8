/*
 * Tests OpenFolder, OpenFolderBeneath, OpenFileBeneath, WriteNewFile and RemoveEntry on a test
 * machine whose C: paths map to host folders. Each test builds a tree holding a link to a file
 * outside the data folder, a dangling link, a link to a folder, a hard link to the outside file
 * and a pipe. It then compares a text log of every call's error number and file contents with an
 * expected log. The same log is produced again in a forked child whose seccomp filter hides
 * openat2 or unnamed files, so hosts with and without those calls must give identical results.
 * Each test ends by checking that the outside file still holds "secret".
 */
#include "platform/files/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::files;
using testsupport::ReadHostFile;

// Runs `fn` in a forked child whose kernel answers the system calls that `refuse` picks as
// missing (seccomp), and returns the text `fn` returned there: what a host without them sees.
std::string WithoutSyscalls(std::vector<sock_filter> refuse,
                            const std::function<std::string()>& fn) {
    // SeenInChild runs this in the forked child, so the filter binds only that child and not the
    // test process.
    return testsupport::SeenInChild([&] {
        // The program loads the call number into the accumulator, runs the caller's rules, and
        // finally allows any call they did not refuse.
        refuse.insert(refuse.begin(),
                      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        refuse.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        sock_fprog program{static_cast<unsigned short>(refuse.size()), refuse.data()};
        // NO_NEW_PRIVS must be set before an unprivileged process may install a filter; if either
        // step fails the child returns "no filter", which matches no expected log, so the test
        // fails instead of running unfiltered.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return std::string("no filter");
        return fn();
    });
}

// openat2 answers `err`: ENOSYS as on kernels before 5.6, EPERM as under container filters that
// refuse what they do not know (the accumulator holds the call's number).
std::vector<sock_filter> NoOpenat2(unsigned err) {
    // On openat2 fall through to returning err; on any other call skip one instruction, to the
    // allow that WithoutSyscalls appends.
    return {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err)};
}

// openat with O_TMPFILE answers EOPNOTSUPP, as on a file system without unnamed files.
std::vector<sock_filter> NoUnnamedFiles() {
    // O_TMPFILE includes O_DIRECTORY's bit, so only the remaining bit is tested; testing both
    // would also refuse plain directory opens.
    constexpr unsigned kTmpfileBit = O_TMPFILE & ~O_DIRECTORY;
    // Calls other than openat skip four instructions to the appended allow; for openat the flags
    // argument is loaded, and if the tmpfile bit is set the call fails with EOPNOTSUPP, otherwise
    // it is allowed.
    return {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 4),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
}

class BeneathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m.WriteFile(R"(C:\Data\Norvexa\NP\AG\_IMPORT.LOG)", "log");
        m.WriteFile(R"(C:\Outside\secret.txt)", "secret");
        const fs::path np = m.Host(R"(C:\Data\Norvexa\NP)");
        const fs::path secret = m.Host(R"(C:\Outside\secret.txt)");
        // link.log points outside the data folder, at the file each test checks is unchanged at
        // the end.
        fs::create_symlink(secret, np / "link.log");
        fs::create_symlink(np / "nowhere", np / "dangling.log");
        // NPlink is a folder link beside NP, so paths through it need a link at a folder step.
        fs::create_directory_symlink(np, np.parent_path() / "NPlink");
        // second.log is a second name of the outside file, without any link.
        fs::create_hard_link(secret, np / "second.log");
        // A FIFO; a plain blocking read open of it would wait for a writer.
        ASSERT_EQ(::mkfifo((np / "pipe.log").c_str(), 0666), 0);
    }
    fs::path Data() const { return m.Host(R"(C:\Data)"); }
    // Maps the C: paths to host folders; Host gives the host path of one.
    testsupport::TestMachine m;
};

// What each open of the table gives: the error, and for a file its contents. The same with and
// without openat2.
TEST_F(BeneathTest, OpensFollowNoLinkAtAnyStepAndCheckWhatTheyOpened) {
    struct Row {
        const char* path;
        bool folder;
        const char* expected;
    };
    // The rows cover lower-case names, "." and doubled separators, links at the last step and at a
    // folder step, a dangling link, the hard link, the pipe, a folder opened as a file, a missing
    // file, a file used as a folder, a path climbing out through "..", and folder opens.
    const Row rows[] = {
        {R"(norvexa\np\ag\_import.log)", false, "log"},
        {R"(Norvexa\.\NP\AG\\_IMPORT.LOG)", false, "log"},
        {R"(Norvexa\NPlink\AG\_IMPORT.LOG)", false, "error 40"},
        {R"(Norvexa\NP\link.log)", false, "error 40"},
        {R"(Norvexa\NP\dangling.log)", false, "error 40"},
        {R"(Norvexa\NP\second.log)", false, "error 31"},
        {R"(Norvexa\NP\pipe.log)", false, "error 22"},
        {R"(Norvexa\NP\AG)", false, "error 21"},
        {R"(Norvexa\NP\missing.log)", false, "error 2"},
        {R"(Norvexa\NP\AG\_IMPORT.LOG\x)", false, "error 20"},
        {R"(Norvexa\..\..\Outside\secret.txt)", false, "error 18"},
        {R"(norvexa\np\ag)", true, "folder"},
        {R"(Norvexa\NPlink)", true, "error 40"},
        {R"(Norvexa\NPlink\AG)", true, "error 40"},
        {R"(Norvexa\NP\AG\_IMPORT.LOG)", true, "error 20"},
    };
    // The log holds error numbers as text, so the ELOOP and EMLINK values it expects are pinned
    // here.
    ASSERT_EQ(ELOOP, 40);
    ASSERT_EQ(EMLINK, 31);
    auto openAll = [&] {
        std::string seen;
        UniqueFd data;
        // c:\DATA finds C:\Data; names are matched without regard to case, as the lower-case rows
        // also show.
        if (const int err = OpenFolder(R"(c:\DATA)", &data)) return "data " + std::to_string(err);
        for (const auto& row : rows) {
            UniqueFd opened;
            const int err = row.folder ? OpenFolderBeneath(data.get(), row.path, &opened)
                                       : OpenFileBeneath(data.get(), row.path, &opened);
            std::string got = "error " + std::to_string(err);
            if (!err && row.folder) got = "folder";
            if (!err && !row.folder) {
                // Sixteen bytes hold every expected content; a failed read is logged as "unread"
                // so the log still covers every row.
                char buf[16];
                const ssize_t n = ::read(opened.get(), buf, sizeof buf);
                got = n < 0 ? "unread" : std::string(buf, static_cast<std::size_t>(n));
            }
            seen += std::string(row.path) + " -> " + got + "\n";
        }
        return seen;
    };
    std::string expected;
    for (const auto& row : rows) expected += std::string(row.path) + " -> " + row.expected + "\n";
    EXPECT_EQ(openAll(), expected);
    // ENOSYS and EPERM are two different ways of refusing openat2, and each must give the same
    // log.
    for (const int err : {ENOSYS, EPERM}) {
        EXPECT_EQ(WithoutSyscalls(NoOpenat2(static_cast<unsigned>(err)),
                                  [&] {
                                      open_how how{};
                                      // Probes the filter: if openat2 still answers, the extra
                                      // line makes the comparison fail.
                                      const bool refused = ::syscall(SYS_openat2, AT_FDCWD, ".",
                                                                     &how, sizeof how) < 0 &&
                                                           errno == err;
                                      return (refused ? "" : "openat2 still there\n") + openAll();
                                  }),
                  expected)
            << "openat2 refused with " << err;
    }
    EXPECT_EQ(ReadHostFile(m.Host(R"(C:\Outside\secret.txt)")), "secret");
}

// A new file takes its name only when it is whole, replacing a file or a link (never what the
// link points to) and leaving a folder alone; a failed one leaves nothing behind. The same on a
// file system without unnamed files, where a temporary name left by a dead writer is cleared.
TEST_F(BeneathTest, NewFilesTakeTheirNameWhenWholeAndLeaveNothingWhenTheyFail) {
    const fs::path np = m.Host(R"(C:\Data\Norvexa\NP)");
    auto run = [&] {
        std::string seen;
        UniqueFd folder;
        if (const int err = OpenFolder(R"(C:\Data\Norvexa\NP)", &folder))
            return "folder " + std::to_string(err);
        // The callback writes text and then returns fail, so a nonzero fail reports an error after
        // the content has been written.
        auto write = [&](const char* name, const char* text, int fail = 0) {
            return WriteNewFile(folder.get(), name, 0640, [&](int fd) {
                if (::write(fd, text, std::strlen(text)) < 0) return errno;
                return fail;
            });
        };
        // Logs the result and the host file's contents; a file that does not exist logs as empty
        // text.
        auto note = [&](const char* what, int err, const fs::path& file) {
            seen +=
                std::string(what) + ": " + std::to_string(err) + " " + ReadHostFile(file) + "\n";
        };
        note("new", write("neu.log", "neu"), np / "neu.log");
        // _import.log is written in lower case, so the upper-case write below must find it without
        // regard to case and replace it.
        std::ofstream(np / "_import.log") << "alt";
        note("over a file", write("_IMPORT.LOG", "ersetzt"), np / "_import.log");
        // The link itself is replaced by a regular file; the outside file it pointed to keeps
        // "secret".
        note("over a link", write("link.log", "statt Link"), np / "link.log");
        ::mkdir((np / "Gesamt").c_str(), 0777);
        // Gesamt is a folder, so the write fails with 21 and nothing appears inside it.
        note("over a folder", write("gesamt", "nie"), np / "Gesamt" / "x");
        // The callback writes "halb" and then reports EIO (5); the file keeps "ersetzt" and the
        // new text never takes the name.
        note("failing", write("_import.log", "halb", EIO), np / "_import.log");
        // DANGLING.LOG finds dangling.log, and the link itself is removed; a folder is refused
        // with the same 21 as the write over it.
        note("removing a link", RemoveEntry(folder.get(), "DANGLING.LOG"), np / "dangling.log");
        note("removing a folder", RemoveEntry(folder.get(), "gesamt"), np / "Gesamt" / "x");
        return seen;
    };
    const std::string expected =
        "new: 0 neu\n"
        "over a file: 0 ersetzt\n"
        "over a link: 0 statt Link\n"
        "over a folder: 21 \n"
        "failing: 5 ersetzt\n"
        "removing a link: 0 \n"
        "removing a folder: 21 \n";
    // No temporary name is left, dangling.log is gone, and Gesamt is still there.
    const std::vector<std::string> after = {"AG",      "Gesamt",   "_import.log", "link.log",
                                            "neu.log", "pipe.log", "second.log"};
    EXPECT_EQ(run(), expected);
    EXPECT_EQ(testsupport::FolderEntries(np), after);
    // symlink_status looks at link.log itself, not at a target: it must now be a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(np / "link.log")));
    EXPECT_EQ(ReadHostFile(m.Host(R"(C:\Outside\secret.txt)")), "secret");

    // Again where the file system has no unnamed files; a dead writer's temporary goes.
    fs::remove_all(m.Host(R"(C:\Data\Norvexa)"));
    // The tree is rebuilt because run expects the starting state it had the first time.
    SetUp();
    // A child that exits at once leaves a process id that no longer runs, the id of a dead writer.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // A temporary left under the dead child's id; the listing check below expects it to be gone
    // after run.
    std::ofstream(np / (".~neu.log." + std::to_string(dead) + ".0123456789abcdef")) << "halb";
    EXPECT_EQ(WithoutSyscalls(NoUnnamedFiles(),
                              [&] {
                                  // Probes the filter: if an O_TMPFILE open does not fail with
                                  // EOPNOTSUPP, the extra line makes the comparison fail.
                                  const bool refused =
                                      ::open(np.c_str(), O_TMPFILE | O_RDWR, 0600) < 0 &&
                                      errno == EOPNOTSUPP;
                                  return (refused ? "" : "unnamed files still there\n") + run();
                              }),
              expected);
    EXPECT_EQ(testsupport::FolderEntries(np), after);
    // The second run must not write through link.log either.
    EXPECT_EQ(ReadHostFile(m.Host(R"(C:\Outside\secret.txt)")), "secret");
}

}  // namespace
