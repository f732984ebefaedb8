// Asking for administrator rights: the program runs itself again through pkexec.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "platform/machine/machine.h"
#include "platform/security/security.h"

extern char** environ;

namespace plat::security {

namespace {

constexpr std::string_view kCarryPrefix = "--kestrovan-env=";

// What pkexec's clean environment would lose and the programs need besides the machine root:
// the display for a message box. Nothing else of the caller's crosses over: the group that
// stands for the authenticated users, the message-box record of a test, the opener and the
// Windows runner would each let the caller choose what root opens, writes or starts.
constexpr const char* kCarried[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"};

bool Carried(std::string_view name) {
    if (name == "KESTROVAN_ROOT") return true;
    for (const char* c : kCarried)
        if (name == c) return true;
    return false;
}

std::string SelfPath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string ProgramName(const std::string& self, char** argv) {
    std::string name = std::filesystem::path(self).filename().string();
    if (name.empty() && argv && argv[0]) name = std::filesystem::path(argv[0]).filename().string();
    if (name.size() > 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".exe"))
        name.resize(name.size() - 4);
    return name;
}

[[noreturn]] void Refuse(const std::string& program, const std::string& why) {
    std::cerr << program << ": this program needs administrator rights. " << why
              << " Nothing was changed.\n";
    EndProgram(kExitNoElevation);
}

// Running as root after pkexec: none of our settings stays but those the first run carried.
// pkexec's environment is clean; whatever else named them was not put there by pkexec.
void TakeCarriedSettings(int argc, char** argv) {
    std::vector<std::string> ours;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        if (entry.substr(0, 10) == "KESTROVAN_")
            ours.emplace_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : ours) ::unsetenv(name.c_str());
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        if (arg.substr(0, kCarryPrefix.size()) != kCarryPrefix) continue;
        arg.remove_prefix(kCarryPrefix.size());
        auto eq = arg.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string name(arg.substr(0, eq));
        if (Carried(name)) ::setenv(name.c_str(), std::string(arg.substr(eq + 1)).c_str(), 1);
    }
}

// The folder `fd` refers to is root's and writable by nobody else; `sticky` lets a folder
// that others may add to pass, as long as they cannot rename what is root's in it. `shared`
// tells whether others may add to it.
bool RootsAlone(int fd, bool sticky, bool* shared) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // With an extended ACL the group bits are its mask, which limits every named entry too.
    *shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !*shared || (sticky && (st.st_mode & S_ISVTX));
}

}  // namespace

bool OnlyAdministratorsCanChange(const std::filesystem::path& root, std::string* why) {
    auto fail = [why](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    const std::filesystem::path path = root.lexically_normal();
    if (!path.is_absolute() || !path.has_relative_path())
        return fail(path.string() + " is no folder below /.");
    bool shared = false;
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || !RootsAlone(fd, true, &shared)) {
        if (fd >= 0) ::close(fd);
        return fail("/ can be changed by others.");
    }
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") names.push_back(part.string());
    }
    // The root folder and the machine hive must be root's alone; the folders above it only
    // must not let anybody else swap it.
    names.push_back("registry");
    names.push_back("machine");
    const std::size_t rootLevel = names.size() - 3;
    std::filesystem::path reached("/");
    bool ok = true;
    std::string failure;
    for (std::size_t i = 0; i < names.size(); ++i) {
        reached /= names[i];
        const int next = ::openat(fd, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(fd);
        fd = next;
        if (fd < 0) {
            // Not made yet: root will make it, where nobody else can put it there first.
            if (error == ENOENT && !shared) break;
            ok = false;
            failure = error == ENOENT
                          ? reached.string() + " is not there, and others could make it first."
                          : reached.string() + " cannot be checked: " + std::strerror(error) + ".";
            break;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
            ok = false;
            failure = reached.string() + " is a link.";
            break;
        }
        if (!RootsAlone(fd, i < rootLevel, &shared)) {
            ok = false;
            failure = reached.string() + " is not root's alone.";
            break;
        }
    }
    if (fd >= 0) ::close(fd);
    return ok ? true : fail(std::move(failure));
}

bool CallerOwnsMachineRoot() {
    struct stat st {};
    return ::lstat(MachineRoot().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid();
}

std::vector<std::string> ElevationArguments(const std::string& program,
                                            std::span<char* const> originalArgs) {
    std::vector<std::string> args{"pkexec", program};
    // The machine root is always passed in full: the default one lies below the home folder,
    // which is root's own after pkexec.
    args.push_back(std::string(kCarryPrefix) + "KESTROVAN_ROOT=" + MachineRoot().string());
    for (const char* name : kCarried)
        if (const char* v = std::getenv(name))
            args.push_back(std::string(kCarryPrefix) + name + "=" + v);
    for (char* a : originalArgs)
        if (a) args.emplace_back(a);
    return args;
}

void RequireAdministrator(int argc, char** argv) {
    const std::string self = SelfPath();
    const std::string program = ProgramName(self, argv);
    if (IsAdministratorsMember()) {
        if (std::getenv("PKEXEC_UID")) TakeCarriedSettings(argc, argv);
        // Checked before anything is laid out or read there: root must not make or change
        // folders where a user could have prepared links.
        const std::filesystem::path root = MachineRootPath();
        if (std::string why; !OnlyAdministratorsCanChange(root, &why))
            Refuse(program, "Its machine root " + root.string() +
                                " can be changed by others than the administrators: " + why);
        return;
    }
    // A machine root of the caller's own: every right the program needs is theirs already.
    if (CallerOwnsMachineRoot()) return;
    // A run that pkexec started and that still is not root must not ask again, or it would
    // ask for ever.
    if (std::getenv("PKEXEC_UID")) Refuse(program, "pkexec did not give them.");
    if (self.empty()) Refuse(program, "Its own file cannot be found to ask for them.");

    std::span<char* const> original(argv ? argv + (argc > 0 ? 1 : 0) : nullptr,
                                    argv && argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
    std::vector<std::string> args = ElevationArguments(self, original);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, raw.data(), environ);
    if (rc == ENOENT) Refuse(program, "pkexec, through which it asks for them, is not installed.");
    if (rc != 0)
        Refuse(program, std::string("pkexec cannot be started: ") + std::strerror(rc) + ".");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) Refuse(program, "The run through pkexec was lost.");
    }
    if (WIFSIGNALED(status)) EndProgram(128 + WTERMSIG(status));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kExitNoElevation;
    // pkexec answers 126 when the request was dismissed or not authorised, 127 when it could
    // not ask; our programs themselves never end with these codes.
    if (code == 126 || code == 127) Refuse(program, "They were refused or could not be asked for.");
    EndProgram(code);
}

}  // namespace plat::security
