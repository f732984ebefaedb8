// The login as a user meets it on a real X server: the real launcher on the sample
// installation, another program's window beside it, and keys and focus changes from xdotool.
// A user who types the name, goes to the other program and comes back finds the focus where it
// was left: Tab, the password and Return open the selection window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AsUser.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 30s;

// A program on the search path; empty when there is none.
fs::path FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Starts a program (no shell) with `env` as its whole environment; its standard output goes to
// `outFd` and its standard error to `errFd` (-1: /dev/null), and `passFd`, when given, is its
// file descriptor 3. -1 when it could not be started.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int outFd = -1, int errFd = -1, int passFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings = env;
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// A program the test started and ends again, by its id, when the object goes.
class Child {
  public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { End(); }

    pid_t Pid() const { return pid_; }
    bool Started() const { return pid_ > 0; }
    // True while the program has not ended.
    bool Running() {
        if (pid_ <= 0 || ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
        return !ended_;
    }
    void End() {
        if (!Running()) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        while (Running() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
        if (Running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            ended_ = true;
        }
    }

  private:
    pid_t pid_;
    bool ended_ = false;
};

// Waits until `ready` gives a value or the patience runs out.
template <class T>
std::optional<T> AwaitValue(const std::function<std::optional<T>()>& ready,
                            std::chrono::milliseconds patience = kPatience) {
    const auto deadline = Clock::now() + patience;
    for (;;) {
        if (auto value = ready()) return value;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(50ms);
    }
}

class LoginOnX : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "xmessage"}) {
            tools_[tool] = FindProgram(tool);
            if (tools_[tool].empty())
                GTEST_SKIP() << "needs " << tool << " (scripts/setup-deps installs it)";
        }
        const auto laid = testsupport::RunProgram(
            fs::path(VELQUOR_SOURCE_DIR) / "scripts" / "sample-installation", {},
            {{"VELQUOR_BIN_DIR", testsupport::BinDir().string()}});
        ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
        ASSERT_TRUE(StartXServer());
        env_ = testsupport::EnvironmentWith({{"DISPLAY", display_},
                                             {"QT_QPA_PLATFORM", "xcb"},
                                             {"KESTROVAN_MESSAGEBOX_LOG", Log("messages")},
                                             {"VELQUOR_FIRST_PAINT_LOG", std::nullopt}});
    }

    std::string Log(const std::string& name) const {
        return (machine.Root() / (name + ".log")).string();
    }

    // An X server of its own on a free display, which it names itself when it is ready.
    bool StartXServer() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return false;
        xServer_ = std::make_unique<Child>(Spawn(
            {tools_["Xvfb"], "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
            testsupport::EnvironmentWith({}), -1, -1, ready[1]));
        ::close(ready[1]);
        std::string number;
        const auto deadline = Clock::now() + kPatience;
        while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd pfd{ready[0], POLLIN, 0};
            if (::poll(&pfd, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(ready[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(ready[0]);
        if (number.find('\n') == std::string::npos) return false;
        display_ = ":" + number.substr(0, number.find('\n'));
        return true;
    }

    // Runs xdotool on the test's display; its standard output, or nothing when it failed.
    std::optional<std::string> Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), tools_["xdotool"]);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t pid = Spawn(args, env_, out[1]);
        ::close(out[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return std::nullopt;
        return text;
    }
    void Do(const std::vector<std::string>& args) {
        std::string call;
        for (const auto& a : args) call += a + " ";
        ASSERT_TRUE(Xdotool(args)) << "xdotool " << call;
    }

    // The visible windows whose name matches `pattern`, of the process `pid` when given.
    std::vector<std::string> Windows(const std::string& pattern, pid_t pid = -1) {
        // The pattern comes last: xdotool reads no option after it.
        std::vector<std::string> args{"search", "--all", "--onlyvisible"};
        if (pid > 0) {
            args.push_back("--pid");
            args.push_back(std::to_string(pid));
        }
        args.push_back("--name");
        args.push_back(pattern);
        std::vector<std::string> ids;
        std::istringstream lines(Xdotool(args).value_or(""));
        for (std::string id; std::getline(lines, id);)
            if (!id.empty()) ids.push_back(id);
        return ids;
    }
    std::string WindowName(const std::string& id) {
        std::string name = Xdotool({"getwindowname", id}).value_or("?");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }
    // Waits for one visible window of that name.
    std::string AwaitWindow(const std::string& pattern, pid_t pid = -1) {
        return AwaitValue<std::string>([&]() -> std::optional<std::string> {
                   auto ids = Windows(pattern, pid);
                   if (ids.empty()) return std::nullopt;
                   return ids.front();
               })
            .value_or("");
    }

    testsupport::TestMachine machine;
    std::map<std::string, std::string> tools_;
    std::unique_ptr<Child> xServer_;
    std::string display_;
    std::vector<std::string> env_;
};

TEST_F(LoginOnX, ComingBackFromAnotherProgramLeavesTheFocusWhereTheUserLeftIt) {
    Child other(
        Spawn({tools_["xmessage"], "-title", "Anderes Programm", "Ein anderes Programm"}, env_));
    ASSERT_TRUE(other.Started());
    const std::string otherWindow = AwaitWindow("^Anderes Programm$");
    ASSERT_FALSE(otherWindow.empty()) << "the other program's window did not come";

    const int errFd =
        ::open(Log("launcher-stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Child launcher(Spawn({(testsupport::BinDir() / "Lumbrast").string()}, env_, -1, errFd));
    ::close(errFd);
    ASSERT_TRUE(launcher.Started());
    const std::string login = AwaitWindow("^Anmeldung$", launcher.Pid());
    ASSERT_FALSE(login.empty()) << testsupport::ReadHostFile(Log("launcher-stderr"));

    // The sample's user, typed into the name field, which has the focus at the first showing.
    Do({"windowfocus", "--sync", login});
    Do({"type", "--delay", "20", "Muster"});

    // Over to the other program and back. The user stays there a moment: the X platform of Qt
    // does not count an absence shorter than 400 ms as the window losing the activation.
    Do({"windowfocus", "--sync", otherWindow});
    std::this_thread::sleep_for(1s);
    Do({"windowfocus", "--sync", login});

    Do({"key", "Tab"});
    Do({"type", "--delay", "20", "velquor"});
    Do({"key", "Return"});

    // The next window of the launcher: the selection window, with the login gone; a message
    // over the login (a password typed past its field) would be the fault.
    const auto next = AwaitValue<std::string>([&]() -> std::optional<std::string> {
        if (!launcher.Running()) return std::string("(the launcher ended)");
        for (const std::string& id : Windows(".*", launcher.Pid()))
            if (id != login) return id;
        return std::nullopt;
    });
    ASSERT_TRUE(next) << "no window followed the login";
    EXPECT_EQ(WindowName(*next), "Velquor - Steuererklärung");
    EXPECT_TRUE(Windows("^Anmeldung$", launcher.Pid()).empty()) << "the login is still open";
    EXPECT_EQ(testsupport::ReadHostFile(Log("messages")), "");
}

}  // namespace
