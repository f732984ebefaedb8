// Asking for administrator rights: the program runs itself again through pkexec.
#include <spawn.h>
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

// What pkexec's clean environment would lose and the programs need: the machine they work
// on, the group that stands for the authenticated users, the message-box record of a test,
// and the display for a message box.
constexpr const char* kCarried[] = {"KESTROVAN_AUTHENTICATED_GROUP",
                                    "KESTROVAN_MESSAGEBOX_LOG",
                                    "DISPLAY",
                                    "WAYLAND_DISPLAY",
                                    "XAUTHORITY",
                                    "QT_QPA_PLATFORM"};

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

// Running as root after pkexec: the settings the first run carried become our environment.
void TakeCarriedSettings(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        if (arg.substr(0, kCarryPrefix.size()) != kCarryPrefix) continue;
        arg.remove_prefix(kCarryPrefix.size());
        auto eq = arg.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string name(arg.substr(0, eq));
        bool known = name == "KESTROVAN_ROOT";
        for (const char* c : kCarried) known = known || name == c;
        if (known) ::setenv(name.c_str(), std::string(arg.substr(eq + 1)).c_str(), 1);
    }
}

}  // namespace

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
    if (IsAdministratorsMember()) {
        if (std::getenv("PKEXEC_UID")) TakeCarriedSettings(argc, argv);
        return;
    }
    const std::string self = SelfPath();
    const std::string program = ProgramName(self, argv);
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
