/*
 * Makes and removes host accounts with useradd and userdel, trying again while the account files
 * are locked, and runs code as another account in forked children: SeenAs hands back the child's
 * text through a pipe, and RepeatingAs keeps a child repeating a step until the object is
 * destroyed.
 */
#include "tests/support/LocalAccounts.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace testsupport {

namespace {

// Atomic, so accounts made on different threads of one process get different suffixes.
std::atomic<int> g_made{0};

// useradd and userdel take the lock of the account files; another test's run may hold it for a
// moment, so a refusal is tried again a few times.
ProgramRun AccountTool(const char* tool, const std::vector<std::string>& args) {
    ProgramRun run;
    for (int attempt = 0; attempt < 20; ++attempt) {
        run = RunProgram(tool, args);
        // Stops at success or at any failure whose error text lacks "lock"; at most 20 tries 250
        // ms apart, and the last run is returned.
        if (run.exitCode == 0 || run.errorOutput.find("lock") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return run;
}

}  // namespace

LocalAccount::LocalAccount(std::string_view role)
    : name_("vq" + std::string(role.substr(0, 6)) + std::to_string(::getpid()) + "x" +
            std::to_string(g_made++)) {
    // Without root, no account is made and made_ stays false.
    if (!IsRoot()) {
        why_ = "needs root to make accounts";
        return;
    }
    // No home folder, a group of its own, no login.
    const ProgramRun run =
        AccountTool("/usr/sbin/useradd", {"-M", "-U", "-s", "/usr/sbin/nologin", name_});
    if (run.exitCode != 0) {
        why_ = "useradd " + name_ + " failed: " + run.errorOutput;
        return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
        why_ = "no entry for " + name_ + " after useradd";
        return;
    }
    user_ = {pw->pw_uid, pw->pw_gid};
    made_ = true;
}

LocalAccount::~LocalAccount() {
    // Only an account this object made is removed; userdel's outcome is ignored.
    if (made_) AccountTool("/usr/sbin/userdel", {name_});
}

std::string SeenAs(const TestUser& user, const std::vector<gid_t>& groups,
                   const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = BecomeUser(user, groups) ? fn() : "cannot become the account";
        // Loops over partial writes.
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

RepeatingAs::RepeatingAs(const TestUser& user, const std::vector<gid_t>& groups,
                         const std::function<void()>& step) {
    pid_ = ::fork();
    if (pid_ == 0) {
        if (!BecomeUser(user, groups)) ::_exit(1);
        for (;;) step();
    }
}

RepeatingAs::~RepeatingAs() {
    // A failed fork leaves -1, and there is no child to kill.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace testsupport
