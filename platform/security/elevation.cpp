// Asking for administrator rights: the program runs itself again through pkexec. The run as
// root works for somebody it does not trust, so it takes as little from them as it can: the
// machine root it works on is the one the administrator configured, its environment is cleaned
// of everything display-, Qt- or product-related, and what it has to say goes back to the
// caller's run as text on its standard output instead of a window of root's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/security/handback.h"
#include "platform/security/security.h"

extern char** environ;

namespace plat::security {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCarryPrefix = "--kestrovan-env=";
// The configured system-wide root is a path; a longer setting is not one.
constexpr std::size_t kMaxSettingSize = 4096;

std::string SelfPath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string ProgramName(const std::string& self, char** argv) {
    std::string name = fs::path(self).filename().string();
    if (name.empty() && argv && argv[0]) name = fs::path(argv[0]).filename().string();
    if (name.size() > 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return name;
}

[[noreturn]] void Refuse(const std::string& program, const std::string& why) {
    const std::string text = "needs administrator rights. " + why + " Nothing was changed.";
    // The program that started this one, when it reads a report, takes the reason from there.
    if (Reporting() && !RunsOnCallersBehalf())
        Report({"This program " + text, program, 0x10});
    else
        std::cerr << program << ": this program " << text << "\n";
    // From a run as root the caller's run shows it, as root shows no window of its own.
    if (RunsOnCallersBehalf()) HandBackToCaller({"This program " + text, program, 0x10});
    EndProgram(kExitNoElevation);
}

// Root's and writable by nobody else; with `sticky`, a folder that others may add to passes
// when they cannot rename what is root's in it. With an extended ACL the group bits are its
// mask, which limits every named entry too.
bool RootsAlone(const struct stat& st, bool sticky) {
    if (st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
           (sticky && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX));
}

// The words for a walk from "/" that `err` ended at the name `stoppedAt` of `path`; `cannotOpen`
// words an entry that cannot be opened (with the errno).
std::string WhyNotRoots(const fs::path& path, int err, std::size_t stoppedAt,
                        const std::function<std::string(const fs::path&, int)>& cannotOpen) {
    fs::path reached("/");
    if (stoppedAt != files::kTopOfWalk) {
        std::size_t i = 0;
        for (const auto& part : path.relative_path()) {
            if (part.empty() || part == ".") continue;
            reached /= part;
            if (i++ == stoppedAt) break;
        }
    }
    return err == ELOOP ? reached.string() + " is a link."
           : err == EPERM
               ? (stoppedAt == files::kTopOfWalk ? "/ can be changed by others."
                                                 : reached.string() + " is not root's alone.")
               : cannotOpen(reached, err);
}

// Opens the setting file at an absolute path one name at a time from "/", following no link,
// every folder on the way root's and closed to others, for reading; -1 with `why` set otherwise.
int OpenRootsAlone(const fs::path& path, std::string* why) {
    files::Walk how;
    how.judge = [](const files::Reached& r) { return RootsAlone(r.st, false) ? 0 : EPERM; };
    files::UniqueFd fd;
    std::size_t at = 0;
    if (const int err = files::WalkFromTop(path, how, &fd, nullptr, &at)) {
        *why = WhyNotRoots(path, err, at, [](const fs::path& reached, int error) {
            return error == EINVAL || error == EISDIR
                       ? reached.string() + " is no file that can be read."
                       : reached.string() + " cannot be opened: " + std::strerror(error) + ".";
        });
        return -1;
    }
    return fd.release();
}

// Everything of the caller's environment that could choose what the run as root shows, loads
// or works on. pkexec cleans the environment already; this holds whatever else started the run.
bool Untrusted(std::string_view name) {
    static constexpr std::string_view kPrefixes[] = {"KESTROVAN_", "QT_", "XDG_", "LD_"};
    static constexpr std::string_view kNames[] = {"DISPLAY",     "WAYLAND_DISPLAY",
                                                  "XAUTHORITY",  "VELQUOR_FIRST_PAINT_LOG",
                                                  "GTK_MODULES", "DBUS_SESSION_BUS_ADDRESS"};
    for (auto prefix : kPrefixes)
        if (name.substr(0, prefix.size()) == prefix) return true;
    for (auto n : kNames)
        if (name == n) return true;
    return false;
}

// The Windows variables go too: the folders the run works on (ProgramData, PUBLIC, the program
// files, the profile) are the machine's own, not ones the caller names.
void CleanEnvironment() {
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        const std::string name(entry.substr(0, entry.find('=')));
        if (Untrusted(name) || HasMachineDefault(name)) names.push_back(name);
    }
    for (const auto& name : names) ::unsetenv(name.c_str());
}

// The machine root a caller's run asked for (its absolute path on our command line).
std::optional<fs::path> AskedRoot(int argc, char** argv) {
    const std::string prefix = std::string(kCarryPrefix) + "KESTROVAN_ROOT=";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        if (arg.substr(0, prefix.size()) == prefix)
            return fs::path(arg.substr(prefix.size())).lexically_normal();
    }
    return std::nullopt;
}

// A run as root for a caller: the configured root or nothing.
void TakeConfiguredRoot(const std::string& program, int argc, char** argv) {
    CleanEnvironment();
    // The caller's umask came along through pkexec: what root makes on the shared root (machine
    // values, a data folder) must be readable by every user, as an administrator's own run
    // makes it.
    ::umask(022);
    std::string why;
    const auto root = ConfiguredSystemRoot(&why);
    if (!root) Refuse(program, why);
    const auto asked = AskedRoot(argc, argv);
    if (asked && *asked != *root)
        Refuse(program, "It was asked to work on the machine root " + asked->string() +
                            ", but the one the administrator configured is " + root->string() +
                            ".");
    ::setenv("KESTROVAN_ROOT", root->c_str(), 1);
    // No window of root's is ever shown: what the run has to say goes back to the caller.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    KeepMachineAsItIs();
    if (!OnlyAdministratorsCanChange(*root, &why))
        Refuse(program, "Its machine root " + root->string() +
                            " can be changed by others than the administrators: " + why);
    if (const std::string problem = MachineRootProblem(false); !problem.empty())
        Refuse(program, problem);
}

}  // namespace

std::optional<fs::path> ConfiguredSystemRoot(std::string* why) {
    std::string reason;
    auto fail = [&](std::string text) -> std::optional<fs::path> {
        if (why)
            *why = "No system-wide machine root is configured for runs on a user's behalf (" +
                   std::string(kSystemRootSetting) + "): " + text;
        return std::nullopt;
    };
    const int fd = OpenRootsAlone(kSystemRootSetting, &reason);
    if (fd < 0) return fail(reason);
    std::string text(kMaxSettingSize + 1, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < text.size() && (n = ::read(fd, text.data() + got, text.size() - got));) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > kMaxSettingSize) return fail("it is longer than a path.");
    text.resize(got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    const fs::path root = fs::path(text).lexically_normal();
    if (!root.is_absolute() || !root.has_relative_path() || text.find('\n') != std::string::npos)
        return fail("it holds no absolute path of a folder.");
    return root.has_filename() ? root : root.parent_path();
}

bool OnlyAdministratorsCanChange(const std::filesystem::path& root, std::string* why) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    const std::filesystem::path path = root.lexically_normal();
    if (!path.is_absolute() || !path.has_relative_path())
        return fail(path.string() + " is no folder below /.");
    // The root folder and the machine hive must be root's alone; the folders above it only
    // must not let anybody else swap it.
    const fs::path hive = path / "registry" / "machine";
    std::size_t rootLevel = 0;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".") ++rootLevel;
    --rootLevel;
    files::Walk how;
    how.access = O_PATH;
    how.folder = true;
    how.judge = [rootLevel](const files::Reached& r) {
        const bool above = r.index == files::kTopOfWalk || r.index < rootLevel;
        return S_ISDIR(r.st.st_mode) && RootsAlone(r.st, above) ? 0 : EPERM;
    };
    files::UniqueFd fd;
    std::size_t at = 0;
    if (const int err = files::WalkFromTop(hive, how, &fd, nullptr, &at))
        return fail(WhyNotRoots(hive, err, at, [](const fs::path& reached, int error) {
            return error == ENOENT
                       ? reached.string() + " is not there: the machine root is not laid out."
                       : reached.string() + " cannot be checked: " + std::strerror(error) + ".";
        }));
    return true;
}

bool CallerOwnsMachineRoot() {
    struct stat st {};
    return ::lstat(MachineRoot().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

std::vector<std::string> ElevationArguments(const std::string& program,
                                            std::span<char* const> originalArgs) {
    // The machine root travels in full, for the run as root to compare with the configured
    // one; nothing else of the caller's does.
    std::vector<std::string> args{"pkexec", program};
    args.push_back(std::string(kCarryPrefix) + "KESTROVAN_ROOT=" + MachineRootPath().string());
    for (char* a : originalArgs)
        if (a) args.emplace_back(a);
    return args;
}

namespace {

// Root's own run, or a run as root on a caller's behalf: whether it may go on is decided here,
// before anything is read or laid out.
void CheckRunAsRoot(const std::string& program, int argc, char** argv) {
    if (RunsOnCallersBehalf()) {
        TakeConfiguredRoot(program, argc, argv);
        return;
    }
    // Root's own run: its own settings, on a root that only root can change. Checked before
    // anything is laid out or read there: root must not make or change folders where a user
    // could have prepared links.
    const std::filesystem::path root = MachineRootPath();
    if (std::string why; !OnlyAdministratorsCanChange(root, &why))
        Refuse(program, "Its machine root " + root.string() +
                            " can be changed by others than the administrators: " + why);
}

// The run through pkexec: its process and the pipes to its standard input and output.
struct ElevatedRun {
    pid_t pid = 0;
    int input = -1;   // its standard input, to write to
    int output = -1;  // its standard output, to read from
};

ElevatedRun StartThroughPkexec(const std::string& program, const std::string& self, int argc,
                               char** argv) {
    std::span<char* const> original(argv ? argv + (argc > 0 ? 1 : 0) : nullptr,
                                    argv && argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    std::vector<std::string> args = ElevationArguments(self, original);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        Refuse(program, std::string("No pipe to pkexec: ") + std::strerror(errno) + ".");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ElevatedRun run;
    const int rc = ::posix_spawnp(&run.pid, "pkexec", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc == ENOENT) Refuse(program, "pkexec, through which it asks for them, is not installed.");
    if (rc != 0)
        Refuse(program, std::string("pkexec cannot be started: ") + std::strerror(rc) + ".");
    run.input = in[1];
    run.output = out[0];
    return run;
}

// Writes `input` to the run on a thread of its own while the output is read, so that neither
// side waits on a full pipe; without input the run's standard input is closed at once.
std::thread FeedInput(int fd, const InputWriter& input) {
    if (!input) {
        ::close(fd);
        return {};
    }
    // A run that ends before it read everything breaks the pipe: that ends the writing, not
    // this program.
    ::signal(SIGPIPE, SIG_IGN);
    return std::thread([fd, &input] {
        input(fd);
        ::close(fd);
    });
}

// What the run writes to its standard output, read until every process of the run has closed
// it, or until a program it left running keeps it a while after the run ended. `status`
// receives the run's wait status once it has ended.
std::string CollectOutput(const std::string& program, ElevatedRun& run, int* status) {
    std::string output;
    bool ended = false;
    auto lastOutput = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[1] = {{run.output, POLLIN, 0}};
        const int n = ::poll(fds, 1, 100);
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            const ssize_t got = ::read(run.output, buf, sizeof buf);
            if (got == 0) break;  // every process of the run has closed it
            if (got > 0) {
                output.append(buf, static_cast<std::size_t>(got));
                lastOutput = std::chrono::steady_clock::now();
            }
        }
        if (!ended) {
            if (::waitpid(run.pid, status, WNOHANG) == run.pid) ended = true;
        } else if (std::chrono::steady_clock::now() - lastOutput > std::chrono::seconds(5)) {
            break;  // a program it left running keeps the pipe; its say is over
        }
    }
    ::close(run.output);
    run.output = -1;
    while (!ended) {
        if (::waitpid(run.pid, status, 0) == run.pid)
            ended = true;
        else if (errno != EINTR)
            Refuse(program, "The run through pkexec was lost.");
    }
    return output;
}

// Hands the run's output to the caller's run and ends with the run's exit code.
[[noreturn]] void EndAsTheRunEnded(const std::string& program, int status,
                                   const std::string& output, const HandBack& handBack) {
    const int code = WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                     : WIFEXITED(status) ? WEXITSTATUS(status)
                                         : kExitNoElevation;
    if (handBack) {
        handBack(output, code);
    } else {
        PrintHandedBack(output);
    }
    if (WIFSIGNALED(status)) EndProgram(code);
    // pkexec answers 126 when the request was dismissed or not authorised, 127 when it could
    // not ask; our programs themselves never end with these codes.
    if (code == 126 || code == 127) Refuse(program, "They were refused or could not be asked for.");
    EndProgram(code);
}

}  // namespace

void RequireAdministrator(int argc, char** argv, const InputWriter& input,
                          const HandBack& handBack) {
    const std::string self = SelfPath();
    const std::string program = ProgramName(self, argv);
    if (IsAdministratorsMember()) return CheckRunAsRoot(program, argc, argv);
    // A root that others changed, or that is not the caller's to use, is not worked on at all.
    if (const std::string problem = MachineRootProblem(false); !problem.empty())
        Refuse(program, problem);
    // A machine root of the caller's own: every right the program needs is theirs already.
    if (CallerOwnsMachineRoot()) return;
    // A run that pkexec started and that still is not root must not ask again, or it would
    // ask for ever.
    if (std::getenv("PKEXEC_UID")) Refuse(program, "pkexec did not give them.");
    if (self.empty()) Refuse(program, "Its own file cannot be found to ask for them.");

    ElevatedRun run = StartThroughPkexec(program, self, argc, argv);
    std::thread writer = FeedInput(run.input, input);
    int status = 0;
    const std::string output = CollectOutput(program, run, &status);
    // A run that ended without reading all of it gets no more: the pipe is broken.
    if (writer.joinable()) writer.join();
    EndAsTheRunEnded(program, status, output, handBack);
}

}  // namespace plat::security
