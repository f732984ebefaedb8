#pragma once
// Helpers for tests on real database files: a lock held by another process, and (DaoPages.h)
// damage done to one table's pages.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/DaoPages.h"
#include "tests/support/TestMachine.h"

extern char** environ;

namespace daotest {

namespace fs = std::filesystem;

// Another process that holds a database open with the locks that `sql` took, until destroyed.
class LockHolder {
  public:
    LockHolder(const fs::path& database, const std::string& sql) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], STDOUT_FILENO);
        std::string program = (testsupport::BinDir() / "dao_lock_holder").string();
        std::string path = database.string();
        std::vector<char*> argv{program.data(), path.data(), const_cast<char*>(sql.c_str()),
                                nullptr};
        int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        if (rc != 0) throw std::runtime_error("cannot start " + program);
        release_ = toChild[1];
        char buf[256];
        ssize_t n = ::read(fromChild[0], buf, sizeof buf);
        ::close(fromChild[0]);
        answer_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "E no answer";
    }
    ~LockHolder() {
        ::close(release_);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // "K\n" when the locks are held, else "E " and SQLite's message.
    const std::string& Answer() const { return answer_; }

  private:
    pid_t pid_ = 0;
    int release_ = -1;
    std::string answer_;
};

}  // namespace daotest

#include <gtest/gtest.h>

#include "platform/dao/dao.h"

namespace daotest {

// A machine of its own with a data folder C:\Data, and an engine that waits only briefly for
// locks held elsewhere.
class DaoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(machine.Host("C:\\Data"));
        engine.SetOption(dao::dbLockRetry, 2);
        engine.SetOption(dao::dbLockDelay, 10);
    }
    fs::path Host(std::string_view windowsPath) const { return machine.Host(windowsPath); }

    testsupport::TestMachine machine;
    dao::DBEngine engine;
};

// The Jet error number that a call raises, or 0 when it raises none.
template <typename F>
long JetError(F&& f) {
    try {
        f();
    } catch (const plat::VbError& e) {
        return e.Number();
    }
    return 0;
}

}  // namespace daotest
