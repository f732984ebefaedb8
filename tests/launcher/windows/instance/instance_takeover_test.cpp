// One launcher per user and machine root, with another local account that tries to take the
// guard over: it holds a lock and answers on a socket under the names that a launcher of the
// victim would look for in a folder every account can write, or plants a link there, before the
// victim starts. The victim's real Lumbrast (a real account, a system-wide machine root with a
// sample installation, offscreen) must not care: it starts and paints its first window, makes
// nothing where a link points and leaves nothing in shared folders; and its own guard still
// keeps a second launcher of the victim from running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Accounts.h"
#include "tests/support/ProgramStarts.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the launcher kept its lock and socket before they moved to a folder of the user's own:
// the session's run-time folder whatever it was, else /tmp; named by the user and the machine
// root.
std::string InstanceName(const std::string& user, const fs::path& root) {
    const QByteArray identity = QByteArray::fromStdString(user) + '\n' +
                                QByteArray::fromStdString(fs::weakly_canonical(root).string());
    return "velquor-lumbrast-" + QCryptographicHash::hash(identity, QCryptographicHash::Sha256)
                                     .toHex()
                                     .left(20)
                                     .toStdString();
}

enum class Squat {
    HeldLock,    // a lock file the victim may open, held, and a socket that answers
    OwnLock,     // a lock file the victim may not open, and a socket that answers
    LinkedLock,  // a link where the lock file would be
};

// The other account's process that squats on the launcher's names `base`.lock and
// `base`.socket, until the object ends it. A socket it listens on answers every request as a
// running launcher would.
class Squatter {
  public:
    Squatter(const testsupport::TestUser& user, const fs::path& base, Squat how,
             const fs::path& linkTarget) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(control_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(control_[1]);
            std::string outcome = "cannot become the account";
            int server = -1;
            if (testsupport::DropRights(user, {})) outcome = Take(base, how, linkTarget, &server);
            (void)!::write(ready[1], outcome.data(), outcome.size());
            ::close(ready[1]);
            Answer(server, control_[0]);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(control_[0]);
        char buf[256];
        ssize_t n;
        while ((n = ::read(ready[0], buf, sizeof buf)) > 0)
            outcome_.append(buf, static_cast<std::size_t>(n));
        ::close(ready[0]);
    }
    ~Squatter() {
        ::close(control_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;

    // "ready", or what kept the account from taking the names.
    const std::string& Outcome() const { return outcome_; }

  private:
    static std::string Take(const fs::path& base, Squat how, const fs::path& linkTarget,
                            int* server) {
        const std::string lock = base.string() + ".lock";
        if (how == Squat::LinkedLock) {
            return ::symlink(linkTarget.c_str(), lock.c_str()) == 0
                       ? "ready"
                       : std::string("no link: ") + std::strerror(errno);
        }
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || ::fchmod(fd, how == Squat::HeldLock ? 0666 : 0600) != 0 ||
            ::flock(fd, LOCK_EX) != 0)
            return std::string("no lock: ") + std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socket = base.string() + ".socket";
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        *server = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (*server < 0 ||
            ::bind(*server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(socket.c_str(), 0777) != 0 || ::listen(*server, 8) != 0)
            return std::string("no socket: ") + std::strerror(errno);
        return "ready";
    }

    // Answers "ok" to whoever connects until the control pipe closes.
    static void Answer(int server, int control) {
        for (;;) {
            pollfd fds[2] = {{control, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, server >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            if (server < 0 || !(fds[1].revents & POLLIN)) continue;
            const int peer = ::accept(server, nullptr, nullptr);
            if (peer < 0) continue;
            char request[64];
            pollfd in{peer, POLLIN, 0};
            if (::poll(&in, 1, 1000) > 0) (void)!::recv(peer, request, sizeof request, 0);
            (void)!::send(peer, "ok\n", 3, MSG_NOSIGNAL);
            ::close(peer);
        }
    }

    pid_t pid_ = -1;
    int control_[2] = {-1, -1};
    std::string outcome_;
};

class InstanceTakeover : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!accounts.Ready()) GTEST_SKIP() << accounts.Why();
        ::umask(022);
        victim = accounts.Add("velqvictim");
        mallory = accounts.Add("velqmallory");
        // The administrator's installation on the system-wide root, with the launcher's
        // pictures beside the sample's.
        const auto laid =
            testsupport::RunProgram(testsupport::BinDir() / "sample_installation", {});
        ASSERT_EQ(laid.exitCode, 0) << laid.errorOutput;
        testsupport::LayLauncherPictures(
            machine.Host(R"(C:\Program Files (x86)\Kestrovan\Velquor\QelBmps)"));
        name = InstanceName("velqvictim", machine.Root());
    }
    void TearDown() override {
        std::error_code ec;
        for (const char* suffix : {".lock", ".socket"})
            fs::remove(fs::path("/tmp") / (name + suffix), ec);
        for (const fs::path& dir : made) fs::remove_all(dir, ec);
    }

    // A folder of the test's own in /tmp, of `owner` with `mode`.
    fs::path Folder(uid_t owner, gid_t group, mode_t mode) {
        std::string tmpl = "/tmp/velquor-runtime-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return {};
        made.push_back(tmpl);
        if (::chown(tmpl.c_str(), owner, group) != 0 || ::chmod(tmpl.c_str(), mode) != 0) return {};
        return tmpl;
    }

    // One start of the victim's launcher that ends at its first painted window: its exit code
    // and the windows it painted.
    std::pair<int, std::string> StartToFirstWindow(
        const std::map<std::string, std::optional<std::string>>& env = {}) const {
        const fs::path home = accounts.HomeOf(victim);
        fs::remove(home / "paints.log");
        const int code = testsupport::AwaitExit(
            testsupport::StartLauncherAs(victim, home, machine.Root(), env), 60s);
        return {code, testsupport::LauncherPaints(home)};
    }

    // Entries of the victim in `folder` that carry the launcher's names.
    std::string VictimsEntries(const fs::path& folder) const {
        std::string found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            struct stat st {};
            if (entry.path().filename().string().rfind(name, 0) == 0 &&
                ::lstat(entry.path().c_str(), &st) == 0 && st.st_uid == victim.uid)
                found += entry.path().string() + "\n";
        }
        return found;
    }

    testsupport::IsolatedAccounts accounts;
    testsupport::TestMachine machine;
    testsupport::TestUser victim{}, mallory{};
    std::string name;
    std::vector<fs::path> made;
};

// Another account squats on the names that the victim's launcher once used in /tmp, or in a
// run-time folder that the victim's session names but that is not the victim's alone. The
// victim's launcher starts all the same.
TEST_F(InstanceTakeover, NamesThatOthersCanTakeAreNeverTheLaunchersGuard) {
    struct Case {
        const char* what;
        char folder;  // 't' /tmp, 'm' a folder of the other account, 'w' one all may write
        Squat how;
    };
    const Case cases[] = {
        {"a held lock and an answering socket in /tmp", 't', Squat::HeldLock},
        {"a lock the victim may not open and an answering socket in /tmp", 't', Squat::OwnLock},
        {"a link in place of the lock file in /tmp", 't', Squat::LinkedLock},
        {"a held lock and an answering socket in a run-time folder of the other account", 'm',
         Squat::HeldLock},
        {"a held lock and an answering socket in a run-time folder that all may write", 'w',
         Squat::HeldLock},
    };
    const fs::path target = accounts.HomeOf(victim) / "made-through-a-link";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path folder = "/tmp";
        std::map<std::string, std::optional<std::string>> env;
        if (c.folder != 't') {
            folder = c.folder == 'm' ? Folder(mallory.uid, mallory.gid, 0755) : Folder(0, 0, 01777);
            ASSERT_FALSE(folder.empty());
            env["XDG_RUNTIME_DIR"] = folder.string();
        }
        {
            Squatter squatter(mallory, folder / name, c.how, target);
            ASSERT_EQ(squatter.Outcome(), "ready");
            const auto [code, paints] = StartToFirstWindow(env);
            EXPECT_EQ(code, 0);
            EXPECT_NE(paints.find(" Anmeldung"), std::string::npos)
                << "no login window: " << paints;
            EXPECT_EQ(testsupport::LauncherBoxes(accounts.HomeOf(victim)), "");
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "made where the link points";
        EXPECT_EQ(VictimsEntries(folder), "");
        EXPECT_EQ(VictimsEntries("/tmp"), "");
        std::error_code ec;
        for (const char* suffix : {".lock", ".socket"}) fs::remove(folder / (name + suffix), ec);
        fs::remove(target, ec);
    }
}

// The guard itself, in the folder of the victim's own: a second start of the victim's launcher
// finds the first one running and ends without a window of its own.
TEST_F(InstanceTakeover, TheVictimsOwnGuardStillFindsTheRunningLauncher) {
    // The first launcher paints nowhere: only the second one's windows are looked for.
    const pid_t first =
        testsupport::StartLauncherAs(victim, accounts.HomeOf(victim), machine.Root(),
                                     {{"VELQUOR_FIRST_PAINT_LOG", std::nullopt}});
    ASSERT_GT(first, 0);
    // Running is what holds the lock in the victim's run-time folder of the root.
    const fs::path run = accounts.PartOf(victim, machine.Root()) / "run";
    const fs::path lock = run / (name + ".lock");
    bool held = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !held && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
        const int fd = ::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
    }
    ASSERT_TRUE(held) << "the first launcher holds no lock in " << run;

    const auto [code, paints] = StartToFirstWindow();
    ::kill(-first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(paints, "") << "a second launcher showed a window";
    EXPECT_EQ(VictimsEntries("/tmp"), "");
}

}  // namespace
