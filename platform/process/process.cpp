// Starting, waiting for and listing processes.
//
// Children that this library starts are remembered by pid. Whenever the library is asked about
// processes it reaps those that have ended (waitpid on exactly those pids, never on -1), so a
// program left running and ended later does not stay a zombie, and a child that some other part
// of the program started and waits for itself is never taken from it. Exit codes are kept.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/process/internal.h"

extern char** environ;

namespace plat::process {
namespace {

namespace fs = std::filesystem;

struct Child {
    bool ended = false;
    std::optional<int> exitCode;
};

std::mutex g_childMutex;
std::map<pid_t, Child> g_children;
EventPump g_pump = nullptr;

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Marks one remembered child as ended when waitpid says so. Call with the mutex held.
void ReapLocked(pid_t pid, Child& child, int options) {
    if (child.ended) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        child.ended = true;
        child.exitCode = DecodeStatus(status);
    } else if (r < 0 && errno == ECHILD) {
        child.ended = true;  // reaped elsewhere; the exit code is lost
    }
}

void ReapEnded() {
    std::lock_guard lock(g_childMutex);
    for (auto& [pid, child] : g_children) ReapLocked(pid, child, WNOHANG);
}

// Whether a remembered child is known; sets `ended` when it is.
bool KnownChild(pid_t pid, bool& ended) {
    std::lock_guard lock(g_childMutex);
    auto it = g_children.find(pid);
    if (it == g_children.end()) return false;
    ReapLocked(pid, it->second, WNOHANG);
    ended = it->second.ended;
    return true;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Process state letter from /proc/<pid>/stat ('Z' for a zombie), or 0 when it cannot be read.
char ProcState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

bool Alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    return ProcState(pid) != 'Z';
}

// Waits for the pidfd to become readable (the process ended); false on time-out.
bool PollPidfd(int fd, long timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(
                std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
        }
        int r = ::poll(&p, 1, wait);
        if (r > 0) return true;
        if (r == 0) {
            if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return true;  // nothing left to wait on
    }
}

// Without pidfds: look again every few milliseconds.
template <typename Ended>
bool PollUntil(Ended ended, long timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (ended()) return true;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

std::string Basename(std::string_view path) {
    auto sep = path.find_last_of("/\\");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool IsShell(std::string_view lowerName) {
    static constexpr std::string_view kShells[] = {"sh",  "bash", "dash",   "zsh",
                                                   "ksh", "mksh", "busybox"};
    return std::find(std::begin(kShells), std::end(kShells), lowerName) != std::end(kShells);
}

bool IsInterpreter(const std::string& exe) {
    static constexpr std::string_view kOthers[] = {
        "node",           "tclsh",           "lua", "php", "env", "wine", "wine64",
        "wine-preloader", "wine64-preloader"};
    std::string e = LowerCase(exe);
    if (IsShell(e) || std::find(std::begin(kOthers), std::end(kOthers), e) != std::end(kOthers))
        return true;
    if (e.starts_with("python") || e.starts_with("perl") || e.starts_with("ruby")) return true;
    if (const char* runner = std::getenv("KESTROVAN_WINDOWS_RUNNER"); runner && *runner)
        return e == LowerCase(Basename(runner));
    return false;
}

// The index of the script an interpreter runs, after `from`; nothing when it runs a command
// given on its command line ("sh -c ...", "python3 -m ...", "perl -e ...").
std::optional<std::size_t> ScriptArgument(const std::string& interpreter,
                                          const std::vector<std::string>& args, std::size_t from) {
    const bool shell = IsShell(LowerCase(interpreter));
    for (std::size_t i = from + 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") return i + 1 < args.size() ? std::optional(i + 1) : std::nullopt;
        if (a.empty() || a[0] != '-') return i;
        if (a == "-c" || (!shell && (a == "-m" || a == "-e"))) return std::nullopt;
        bool takesValue = shell ? (a == "-o" || a == "-O") : (a == "-W" || a == "-X" || a == "-I");
        if (takesValue) ++i;
    }
    return std::nullopt;
}

// A drive path (C:\...) or a UNC path (\\server\...): a host program never names itself so.
bool IsWindowsPath(std::string_view s) {
    const bool drive = s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) &&
                       s[1] == ':' && s[2] == '\\';
    return drive || s.starts_with("\\\\");
}

std::optional<std::string> ProcessFileName(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto readArgs = [&] {
        std::vector<std::string> args;
        std::ifstream in(dir + "/cmdline", std::ios::binary);
        std::string arg;
        while (std::getline(in, arg, '\0')) args.push_back(arg);
        return args;
    };
    std::vector<std::string> args = readArgs();
    std::string exe;
    char buf[4096];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string target(buf, static_cast<std::size_t>(n));
        if (target.ends_with(" (deleted)")) target.resize(target.size() - 10);
        exe = Basename(target);
    } else if (!args.empty() && !args[0].empty()) {
        exe = Basename(args[0]);  // another user's process: its command line still tells
    } else {
        return std::nullopt;  // a kernel thread, or gone
    }
    // A script runs as its interpreter; the toolhelp list would name the program, so take the
    // script's file name (through a chain such as a Windows runner started by a shell script).
    // A process in the middle of its start shows its new program before its arguments: look
    // again for a moment.
    for (int i = 0; i < 50 && args.empty() && n > 0 && IsInterpreter(exe); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        args = readArgs();
    }
    // The Windows runner rewrites its command line to the Windows program's path and arguments
    // ("C:\...\ExportVelquor.EXE /Kanton:CH"): the program is the first word, not an argument.
    if (IsInterpreter(exe) && !args.empty() && IsWindowsPath(args[0])) return Basename(args[0]);
    std::size_t at = 0;
    for (int depth = 0; depth < 4 && IsInterpreter(exe); ++depth) {
        auto script = ScriptArgument(exe, args, at);
        if (!script) break;
        exe = Basename(args[*script]);
        at = *script;
    }
    return exe;
}

bool IsRegularFile(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool HasExtension(std::string_view name) {
    std::string base = Basename(name);
    return base.find('.') != std::string::npos;
}

}  // namespace

std::optional<ProgramKind> ProgramKindOf(const fs::path& host, int& err) {
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    char head[4] = {};
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n >= 2 && head[0] == 'M' && head[1] == 'Z') return ProgramKind::Windows;
    if ((n >= 2 && head[0] == '#' && head[1] == '!') ||
        (n >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F'))
        return ProgramKind::Host;
    return ProgramKind::Other;
}

std::optional<fs::path> FindOnHostPath(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (::access(name.c_str(), X_OK) == 0 && IsRegularFile(name)) return fs::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && IsRegularFile(candidate)) return candidate;
    }
    return std::nullopt;
}

int SpawnHost(const std::string& program, const std::vector<std::string>& argv,
              const std::optional<fs::path>& cwd, pid_t& pid, int standardError) {
    auto resolved = FindOnHostPath(program);
    if (!resolved) {
        bool there = program.find('/') != std::string::npos && ::access(program.c_str(), F_OK) == 0;
        return there ? EACCES : ENOENT;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    if (standardError >= 0) posix_spawn_file_actions_adddup2(&actions, standardError, 2);
    sigset_t mask, defaults;
    sigemptyset(&mask);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own process group: a started program lives on its own, as on Windows, and is not
    // hit by a terminal's Ctrl+C meant for the launcher.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // glibc's posix_spawn reports a failed chdir or exec as its result, so a program that
    // cannot start is an error here and never a child that exits with 127.
    int rc = ::posix_spawn(&pid, resolved->c_str(), &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc == 0) {
        std::lock_guard lock(g_childMutex);
        g_children[pid] = Child{};
    }
    return rc;
}

FoundProgram FindProgram(std::string_view name) {
    FoundProgram found;
    if (name.empty()) {
        found.error = ERROR_FILE_NOT_FOUND;
        return found;
    }
    auto tryName = [&](const std::string& windowsPath) {
        std::vector<std::string> names = {windowsPath};
        if (!HasExtension(windowsPath)) names.push_back(windowsPath + ".exe");
        for (const auto& n : names) {
            // A program sees its own VirtualStore copies here too, as in every other open.
            auto host = plat::files::ResolveForRead(n);
            if (host && IsRegularFile(*host)) {
                found.host = *host;
                return true;
            }
        }
        return false;
    };
    bool hasFolder = name.find_first_of("\\/:") != std::string_view::npos;
    if (hasFolder) {
        if (tryName(std::string(name))) return found;
        auto host = ToHostPath(name);
        struct stat st;
        bool folderThere =
            host && ::stat(host->parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        found.error = folderThere ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return found;
    }
    // As Windows looks: the current folder, the system folders, then the search path.
    std::string windows = GetEnvironmentVariable("SystemRoot").value_or("C:\\Windows");
    for (const std::string& dir : {GetCurrentDirectory(), windows + "\\System32", windows}) {
        if (tryName(dir + "\\" + std::string(name))) return found;
    }
    std::string n(name);
    if (auto host = FindOnHostPath(n)) {
        found.host = *host;
        return found;
    }
    if (!HasExtension(n)) {
        if (auto host = FindOnHostPath(n + ".exe")) {
            found.host = *host;
            return found;
        }
    }
    found.error = ERROR_FILE_NOT_FOUND;
    return found;
}

StartResult StartHostProgram(const fs::path& host, const std::vector<std::string>& args,
                             const std::optional<fs::path>& cwd, int standardError) {
    StartResult result;
    int err = 0;
    const auto kind = ProgramKindOf(host, err);
    if (!kind) {
        result.error = Win32FromErrno(err);
        return result;
    }
    std::vector<std::string> argv;
    std::string program;
    const bool viaRunner = *kind == ProgramKind::Windows;
    if (viaRunner) {
        const char* runner = std::getenv("KESTROVAN_WINDOWS_RUNNER");
        if (!runner || !*runner) {
            result.error = ERROR_BAD_EXE_FORMAT;
            return result;
        }
        program = runner;
        argv = {program, host.string()};
    } else if (*kind == ProgramKind::Host) {
        program = host.string();
        argv = {program};
    } else {
        result.error = ERROR_BAD_EXE_FORMAT;
        return result;
    }
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    int rc = SpawnHost(program, argv, cwd, pid, standardError);
    if (rc != 0) {
        // A runner that is named but not there is no runner at all.
        result.error = viaRunner && rc == ENOENT ? ERROR_BAD_EXE_FORMAT : Win32FromErrno(rc);
        if (rc == ENOEXEC) result.error = ERROR_BAD_EXE_FORMAT;
        return result;
    }
    result.pid = static_cast<std::uint32_t>(pid);
    return result;
}

StartResult CreateProcess(std::string_view commandLine, std::string_view workingFolder,
                          int standardError) {
    ReapEnded();
    StartResult result;
    auto args = SplitCommandLine(commandLine);
    if (args.empty() || args[0].empty()) {
        result.error = ERROR_FILE_NOT_FOUND;
        return result;
    }
    std::optional<fs::path> cwd;
    if (!workingFolder.empty()) {
        auto host = ToHostPath(workingFolder);
        struct stat st;
        if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            result.error = ERROR_DIRECTORY;  // the working folder is not there
            return result;
        }
        cwd = *host;
    }
    auto found = FindProgram(args[0]);
    if (found.error != ERROR_SUCCESS) {
        result.error = found.error;
        return result;
    }
    args.erase(args.begin());
    return StartHostProgram(found.host, args, cwd, standardError);
}

bool WaitForProcess(std::uint32_t pid, long timeoutMs) {
    if (pid == 0) return true;
    const pid_t p = static_cast<pid_t>(pid);
    bool ended = false;
    if (KnownChild(p, ended)) {
        if (ended) return true;
        if (timeoutMs < 0) {
            int status = 0;
            pid_t r;
            do {
                r = ::waitpid(p, &status, 0);
            } while (r < 0 && errno == EINTR);
            std::lock_guard lock(g_childMutex);
            Child& c = g_children[p];
            if (!c.ended) {
                c.ended = true;
                if (r == p) c.exitCode = DecodeStatus(status);
            }
            return true;
        }
        int fd = PidfdOpen(p);
        if (fd >= 0) {
            bool done = PollPidfd(fd, timeoutMs);
            ::close(fd);
            if (!done) return false;
            bool now = false;
            KnownChild(p, now);
            return true;
        }
        return PollUntil(
            [&] {
                bool now = false;
                KnownChild(p, now);
                return now;
            },
            timeoutMs);
    }
    int fd = PidfdOpen(p);
    if (fd >= 0) {
        bool done = PollPidfd(fd, timeoutMs);
        ::close(fd);
        return done;
    }
    if (errno == ESRCH) return true;
    return PollUntil([&] { return !Alive(p); }, timeoutMs);
}

std::optional<int> ExitCode(std::uint32_t pid) {
    std::lock_guard lock(g_childMutex);
    auto it = g_children.find(static_cast<pid_t>(pid));
    if (it == g_children.end()) return std::nullopt;
    ReapLocked(it->first, it->second, WNOHANG);
    return it->second.ended ? it->second.exitCode : std::nullopt;
}

bool ProcessExists(std::uint32_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFFu) return false;
    bool ended = false;
    if (KnownChild(static_cast<pid_t>(pid), ended)) return !ended;
    return Alive(static_cast<pid_t>(pid));
}

std::vector<ProcessEntry> ListProcesses() {
    ReapEnded();
    std::vector<ProcessEntry> list;
    DIR* d = ::opendir("/proc");
    if (!d) return list;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid == 0) continue;
        auto name = ProcessFileName(static_cast<pid_t>(pid));
        if (!name) continue;
        list.push_back(ProcessEntry{static_cast<std::uint32_t>(pid), std::move(*name)});
    }
    ::closedir(d);
    std::sort(list.begin(), list.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return list;
}

void SetEventPump(EventPump pump) { g_pump = pump; }

void PumpEvents() {
    if (g_pump) g_pump();
}

}  // namespace plat::process
