#pragma once
// Running code and programs as another account, for the tests that check access lists by what
// an unprivileged user can and cannot do. Only root may switch accounts; callers skip otherwise.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// The unprivileged account the tests act as, and a group id that no file of the test belongs
// to, made a member of for the "authenticated users" checks.
struct TestUser {
    uid_t uid;
    gid_t gid;
};
inline std::optional<TestUser> Nobody() {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw || pw->pw_uid == 0) return std::nullopt;
    return TestUser{pw->pw_uid, pw->pw_gid};
}
inline constexpr gid_t kTestGroup = 47811;

inline bool IsRoot() { return ::geteuid() == 0; }

// A home folder of the account's own for the test's machine root (its data home holds the
// account's part of a system-wide root): <machine root>/homes/<uid>, made when missing.
inline std::filesystem::path UserHome(const TestUser& user) {
    const char* root = std::getenv("KESTROVAN_ROOT");
    std::filesystem::path base = root && *root ? std::filesystem::path(root) / "homes"
                                               : std::filesystem::temp_directory_path();
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    const std::filesystem::path home = base / ("home-" + std::to_string(user.uid));
    if (::mkdir(home.c_str(), 0700) == 0) (void)::chown(home.c_str(), user.uid, user.gid);
    return home;
}

// Switches the calling (forked) process to the account, with the given supplementary groups,
// for good.
inline bool DropRights(const TestUser& user, const std::vector<gid_t>& groups) {
    return ::setgroups(groups.size(), groups.data()) == 0 &&
           ::setresgid(user.gid, user.gid, user.gid) == 0 &&
           ::setresuid(user.uid, user.uid, user.uid) == 0;
}

// Switches the calling (forked) process to the account, with the given supplementary groups,
// and gives it a home, as a login would: `home`, or one of its own for the test's machine root
// (UserHome).
inline bool BecomeUser(const TestUser& user, const std::vector<gid_t>& groups,
                       const std::optional<std::filesystem::path>& home = std::nullopt) {
    const std::string folder = home ? home->string() : UserHome(user).string();
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/.local/share").c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
    return DropRights(user, groups);
}

// Runs `action` in a child process as the account; true when it returned true there.
inline bool AsUser(const TestUser& user, const std::vector<gid_t>& groups,
                   const std::function<bool()>& action) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = BecomeUser(user, groups) && action();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `fn` in a forked child and returns the text it returned there: what the child saw, for
// the test to check in its own process.
inline std::string SeenInChild(const std::function<std::string()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string out = fn();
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
    ::waitpid(pid, nullptr, 0);
    return out;
}

// As SeenInChild, with the child running as the account (BecomeUser).
inline std::string SeenAsUser(const TestUser& user, const std::function<std::string()>& fn,
                              const std::vector<gid_t>& groups = {},
                              const std::optional<std::filesystem::path>& home = std::nullopt) {
    return SeenInChild(
        [&] { return BecomeUser(user, groups, home) ? fn() : "cannot drop rights"; });
}

// A child process of the account that repeats `step` until the object goes (it is then killed
// and waited for): the other side of a race.
class RepeatingAs {
  public:
    RepeatingAs(const TestUser& user, const std::vector<gid_t>& groups,
                const std::function<void()>& step) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!BecomeUser(user, groups)) ::_exit(1);
            for (;;) step();
        }
    }
    ~RepeatingAs() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    RepeatingAs(const RepeatingAs&) = delete;
    RepeatingAs& operator=(const RepeatingAs&) = delete;

  private:
    pid_t pid_ = -1;
};

// A process of the account that does `before` at once and then waits, holding whatever `before`
// opened, until Finish() lets it do `after`; Finish() gives back what `after` returned there.
// What one side sets up for the other (a descriptor, say) lives in variables both capture.
class HeldAs {
  public:
    HeldAs(const TestUser& user, const std::vector<gid_t>& groups,
           const std::optional<std::filesystem::path>& home, const std::function<void()>& before,
           const std::function<std::string()>& after) {
        int ready[2], go[2], out[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(out[0]);
            if (!BecomeUser(user, groups, home)) ::_exit(1);
            before();
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
            const std::string text = after();
            for (std::size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ::close(out[1]);
        go_ = go[1];
        out_ = out[0];
        char c = 0;
        ready_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~HeldAs() { (void)Finish(); }
    HeldAs(const HeldAs&) = delete;
    HeldAs& operator=(const HeldAs&) = delete;

    // Whether `before` has been done and the process waits.
    bool Ready() const { return ready_; }

    std::string Finish() {
        if (pid_ <= 0) return "no process";
        if (go_ >= 0) {
            const char c = 'g';
            (void)!::write(go_, &c, 1);
            ::close(go_);
            go_ = -1;
        }
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return text;
    }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
    int out_ = -1;
    bool ready_ = false;
};

// Creates (or replaces) a file with a little content: the "can this user write here" probe.
inline bool CanWriteFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    const bool ok = ::write(fd, "x", 1) == 1;
    ::close(fd);
    return ok;
}

// A program's exit code from its wait status; 128 + the signal that ended it, as a shell gives it.
inline int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ProgramRun {
    int exitCode = -1;
    std::string errorOutput;
    std::string output;  // what it wrote to standard output
};

// `vars` with `env` on top (nothing for a value removes the variable), as "NAME=value" entries
// for a program's start.
inline std::vector<std::string> EnvironmentEntries(
    std::map<std::string, std::string> vars,
    const std::map<std::string, std::optional<std::string>>& env) {
    for (const auto& [k, v] : env) {
        if (v) {
            vars[k] = *v;
        } else {
            vars.erase(k);
        }
    }
    std::vector<std::string> entries;
    for (const auto& [k, v] : vars) entries.push_back(k + "=" + v);
    return entries;
}

// The test's environment plus `env`.
inline std::vector<std::string> EnvironmentWith(
    const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return EnvironmentEntries(std::move(vars), env);
}

// Starts a program (no shell) with exactly `environment`, optionally as the account with the
// supplementary `groups` and in the folder `folder`, and waits for it.
inline ProgramRun RunProgramIn(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::vector<std::string> environment, std::optional<TestUser> user,
                               const std::vector<gid_t>& groups,
                               const std::optional<std::filesystem::path>& folder = {}) {
    std::vector<char*> envp;
    for (auto& s : environment) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStrings{program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    char errName[] = "/tmp/velquor-stderr-XXXXXX";
    const int errFd = ::mkstemp(errName);
    char outName[] = "/tmp/velquor-stdout-XXXXXX";
    const int outFd = ::mkstemp(outName);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errFd, 2);
        ::dup2(outFd, 1);
        if (user && !DropRights(*user, groups)) ::_exit(250);
        if (folder && ::chdir(folder->c_str()) != 0) ::_exit(252);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(251);
    }
    ::close(errFd);
    ::close(outFd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProgramRun run;
    run.exitCode = ExitCodeOf(status);
    auto slurp = [](const char* name) {
        std::ifstream in(name);
        std::ostringstream ss;
        ss << in.rdbuf();
        ::unlink(name);
        return ss.str();
    };
    run.errorOutput = slurp(errName);
    run.output = slurp(outName);
    return run;
}

// Starts a program (no shell) with the test's environment plus `env` (nothing for a value
// removes the variable), optionally as another account, and waits for it.
inline ProgramRun RunProgram(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const std::map<std::string, std::optional<std::string>>& env = {},
                             std::optional<TestUser> user = std::nullopt,
                             const std::vector<gid_t>& groups = {}) {
    std::map<std::string, std::optional<std::string>> withHome = env;
    if (user) {
        const std::string home = UserHome(*user).string();
        withHome.emplace("HOME", home);
        withHome.emplace("XDG_DATA_HOME", home + "/.local/share");
        withHome.emplace("XDG_RUNTIME_DIR", std::nullopt);
    }
    return RunProgramIn(program, args, EnvironmentWith(withHome), user, groups);
}

}  // namespace testsupport
