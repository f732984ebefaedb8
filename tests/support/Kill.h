#pragma once
// Killing a process with SIGKILL at a chosen moment of its work, for the tests of what a killed
// writer leaves behind; and running code in a process of its own, as the next program would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace testsupport {

// Runs `prepare` in a forked child and then `work` over and over, and kills the child with
// SIGKILL `delay` after `prepare` has returned there. True when the child was killed at work;
// false when it ended on its own (its preparation failed, say).
inline bool KillDuringWork(std::chrono::microseconds delay, const std::function<bool()>& prepare,
                           const std::function<void()>& work) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(ready[0]);
        if (!prepare()) ::_exit(1);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        for (;;) work();
    }
    ::close(ready[1]);
    char c = 0;
    const bool began = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (began) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return began && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Runs `fn` in a forked child and returns its exit code (fn's return value), or 200 + the signal
// that ended it.
inline int InChild(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;  // what escaped as an exception
        try {
            rc = fn();
        } catch (...) {
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

// Two writers as a sweep of leftovers sees them: a process id that no process holds any more,
// and one of a process that runs until this ends it.
class DeadAndLiveWriters {
  public:
    DeadAndLiveWriters() {
        dead_ = ::fork();
        if (dead_ == 0) ::_exit(0);
        ::waitpid(dead_, nullptr, 0);
        live_ = ::fork();
        if (live_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~DeadAndLiveWriters() {
        ::kill(live_, SIGKILL);
        ::waitpid(live_, nullptr, 0);
    }
    DeadAndLiveWriters(const DeadAndLiveWriters&) = delete;
    DeadAndLiveWriters& operator=(const DeadAndLiveWriters&) = delete;

    std::string Dead() const { return std::to_string(dead_); }
    std::string Live() const { return std::to_string(live_); }

  private:
    pid_t dead_ = 0;
    pid_t live_ = 0;
};

}  // namespace testsupport
