#include "tests/support/TestMachine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/roots.h"

extern char** environ;

namespace testsupport {
namespace {

// Settings of the machine that a developer's or CI's environment might carry; a test starts
// without them, and without the Windows variables (plat::HasMachineDefault).
const char* const kSettings[] = {"KESTROVAN_OPENER", "KESTROVAN_WINDOWS_RUNNER",
                                 "KESTROVAN_MESSAGEBOX_LOG"};

}  // namespace

TestMachine::TestMachine() {
    std::string tmpl = (fs::temp_directory_path() / "velquor-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of tmpl itself, and fails when no folder can be made.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary machine root");
    root_ = tmpl;
    // Other users (the tests that drop to an unprivileged account) must reach the machine.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The names are collected first and unset afterwards, because unsetenv changes environ while
    // the loop would still be walking it.
    std::vector<std::string> windows;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry = *e;
        const std::string name(entry.substr(0, entry.find('=')));
        if (plat::HasMachineDefault(name)) windows.push_back(name);
    }
    for (const std::string& v : windows) ::unsetenv(v.c_str());
    for (const char* v : kSettings) ::unsetenv(v);
    ::setenv("KESTROVAN_ROOT", root_.c_str(), 1);
    plat::MachineRoot();
    savedCwd_ = fs::current_path().string();
    // The thrown ProgramEnded carries the exit code, so a test can catch it and check the code.
    plat::SetEndProgramHandler([](int code) { throw ProgramEnded{code}; });
}

TestMachine::~TestMachine() {
    plat::SetEndProgramHandler({});
    std::error_code ec;
    // The working folder is restored before the root is removed, and errors are swallowed so the
    // destructor never throws.
    fs::current_path(savedCwd_, ec);
    fs::remove_all(root_, ec);
    ::unsetenv("KESTROVAN_ROOT");
}

fs::path TestMachine::Host(std::string_view windowsPath) const {
    auto host = plat::ToHostPath(windowsPath);
    // A Windows path that ToHostPath cannot map throws, instead of returning an empty path.
    if (!host) throw std::runtime_error("no host path for " + std::string(windowsPath));
    return *host;
}

void TestMachine::WriteFile(std::string_view windowsPath, std::string_view content) const {
    fs::path host = Host(windowsPath);
    fs::create_directories(host.parent_path());
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + host.string());
}

std::string TestMachine::ReadFile(std::string_view windowsPath) const {
    return ReadHostFile(Host(windowsPath));
}

void TestMachine::InstallFixture(std::string_view fixtureName, std::string_view windowsPath) const {
    fs::path host = Host(windowsPath);
    fs::create_directories(host.parent_path());
    fs::copy_file(FixturesDir() / fixtureName, host, fs::copy_options::overwrite_existing);
    // The mode gives other users read and execute rights, so tests that run the fixture as an
    // unprivileged account can start it.
    fs::permissions(host, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

fs::path FixturesDir() { return VELQUOR_FIXTURES_DIR; }

fs::path BinDir() {
    // A non-empty VELQUOR_BIN_DIR overrides the build-time folder, and an empty one counts as
    // unset.
    if (const char* dir = std::getenv("VELQUOR_BIN_DIR"); dir && *dir) return dir;
    return VELQUOR_BIN_DIR;
}

std::string ReadHostFile(const fs::path& hostPath) {
    std::ifstream in(hostPath, std::ios::binary);
    std::ostringstream ss;
    // When the file cannot be opened, nothing is copied and the result is empty.
    ss << in.rdbuf();
    return ss.str();
}

void LayLauncherPictures(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(VELQUOR_LAUNCHER_PICTURES_DIR))
        fs::copy_file(entry.path(), folder / entry.path().filename(),
                      fs::copy_options::overwrite_existing);
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    // The names are sorted, so the result does not depend on the order in which the directory is
    // read.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadRecordedCalls(const fs::path& hostProgramPath) {
    return ReadHostFile(hostProgramPath.string() + ".calls");
}

std::string AwaitRecordedCalls(const fs::path& hostProgramPath, std::size_t calls) {
    // The stand-ins run on their own: give them time, but never wait without end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::string recorded = ReadRecordedCalls(hostProgramPath);
        const auto whole =
            static_cast<std::size_t>(std::count(recorded.begin(), recorded.end(), '\n'));
        // A log counts as done only when it ends in a newline, so a half-written line is never
        // returned. For example, with calls = 2, "a|x\nb|y" waits, but "a|x\nb|y\n" returns. After
        // twenty seconds, whatever has been recorded is returned.
        if ((whole >= calls && (recorded.empty() || recorded.back() == '\n')) ||
            std::chrono::steady_clock::now() > deadline)
            return recorded;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace testsupport
