/*
 * Sets up throw-away local accounts for tests inside a private mount namespace of the test
 * process. The constructor, which needs root, mounts overlays over /etc and /usr/local whose
 * writes go to a scratch folder, so that useradd and the machine-root setting change only the
 * overlays. Add creates accounts with homes below that folder and records each home by uid;
 * HomeOf, PartOf, OpenHome and SeenAs look it up there. Free functions build a login-like
 * environment and group list, and run code or programs as an account. The destructor detaches the
 * overlays in reverse and deletes the scratch folder.
 */
#include "tests/support/Accounts.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "tests/support/TestMachine.h"

namespace testsupport {

namespace {
// Kept in mount order: the destructor unmounts the first shadowedCount_ entries from the back.
constexpr const char* kShadowed[] = {"/etc", "/usr/local"};
}  // namespace

// Each failing step sets why_ and returns with ready_ false, and the destructor still undoes the
// finished steps: scratch_ is set only after mkdtemp succeeds, and shadowedCount_ counts only
// mounted overlays.
IsolatedAccounts::IsolatedAccounts() {
    if (!IsRoot()) {
        why_ = "needs root";
        return;
    }
    std::string tmpl = (fs::temp_directory_path() / "velquor-accounts-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in tmpl's own buffer, so tmpl holds the created name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) {
        why_ = "no scratch folder";
        return;
    }
    scratch_ = tmpl;
    // mkdtemp creates the folder 0700; 0755 lets the test accounts get through it to their homes
    // below homes/.
    fs::permissions(scratch_, fs::perms(0755));
    fs::create_directories(scratch_ / "homes");
    fs::permissions(scratch_ / "homes", fs::perms(0755));
    // Making / recursively private keeps the overlay mounts below from propagating to the host's
    // namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = std::string("no mount namespace: ") + std::strerror(errno);
        return;
    }
    // The accounts and the configured root live in /etc; a system-wide install also puts the
    // users' command and menu entry below /usr/local. Both are overlays of the test's own.
    for (const char* shadowed : kShadowed) {
        // relative_path drops the leading slash, since appending an absolute path would replace
        // scratch_; /usr/local gives scratch/layers/usr/local.
        const fs::path layer = scratch_ / "layers" / fs::path(shadowed).relative_path();
        fs::create_directories(layer / "upper");
        fs::create_directories(layer / "work");
        const std::string options = std::string("lowerdir=") + shadowed +
                                    ",upperdir=" + (layer / "upper").string() +
                                    ",workdir=" + (layer / "work").string();
        // Reads fall through to the host's directory, while writes land in upper.
        if (::mount("overlay", shadowed, "overlay", 0, options.c_str()) != 0) {
            why_ = std::string("no overlay over ") + shadowed + ": " + std::strerror(errno);
            return;
        }
        ++shadowedCount_;
    }
    ready_ = true;
}

IsolatedAccounts::~IsolatedAccounts() {
    // MNT_DETACH detaches even while files below are still open.
    for (std::size_t i = shadowedCount_; i > 0; --i) ::umount2(kShadowed[i - 1], MNT_DETACH);
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    if (!scratch_.empty()) fs::remove_all(scratch_, ec);
}

TestUser IsolatedAccounts::Add(const std::string& name, const std::vector<std::string>& groups) {
    const fs::path home = scratch_ / "homes" / name;
    std::vector<std::string> args{"--create-home", "--home-dir", home.string(),
                                  "--shell",       "/bin/sh",    "--user-group"};
    std::string list;
    // Joins the names with commas, so {"a", "b"} gives "a,b".
    for (const auto& g : groups) list += (list.empty() ? "" : ",") + g;
    if (!list.empty()) {
        args.push_back("--groups");
        args.push_back(list);
    }
    args.push_back(name);
    // useradd writes its account entries into the overlaid /etc.
    const ProgramRun run = RunProgram("/usr/sbin/useradd", args);
    if (run.exitCode != 0)
        throw std::runtime_error("useradd " + name + " failed: " + run.errorOutput);
    // getpwnam returns static storage, so the ids are copied out at once.
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) throw std::runtime_error("no account " + name + " after useradd");
    // Right after creation the home is closed to the owner only; OpenHome opens it up when a test
    // wants that.
    TestUser user{pw->pw_uid, pw->pw_gid};
    ::chmod(home.c_str(), 0700);
    homes_[user.uid] = home;
    return user;
}

// at throws std::out_of_range for an account that Add did not make.
fs::path IsolatedAccounts::HomeOf(const TestUser& user) const { return homes_.at(user.uid); }

fs::path IsolatedAccounts::PartOf(const TestUser& user, const fs::path& root) const {
    return plat::UserPartFolder(HomeOf(user) / ".local" / "share", root);
}

void IsolatedAccounts::OpenHome(const TestUser& user) const {
    const fs::path home = HomeOf(user);
    fs::create_directories(home / ".local" / "share");
    for (const fs::path& dir : {home, home / ".local", home / ".local" / "share"}) {
        // ASSERT_EQ returns from this void function on failure, so the folders after it keep their
        // modes.
        ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
        fs::permissions(dir, fs::perms(0755));
    }
}

std::string IsolatedAccounts::SeenAs(const TestUser& user,
                                     const std::function<std::string()>& fn) const {
    return testsupport::SeenAs(user, HomeOf(user), fn);
}

void IsolatedAccounts::ConfigureSystemRoot(const fs::path& root) const {
    fs::create_directories("/etc/kestrovan");
    fs::permissions("/etc/kestrovan", fs::perms(0755));
    // Truncates, so each call replaces the root named before.
    std::ofstream("/etc/kestrovan/machine-root", std::ios::trunc) << root.string() << "\n";
    fs::permissions("/etc/kestrovan/machine-root", fs::perms(0644));
}

std::string IsolatedAccounts::InstallPkexec() const {
    const fs::path bin = scratch_ / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms(0755));
    // Copied into the scratch folder so that it can be owned by root and made setuid without
    // touching the build's file.
    fs::copy_file(BinDir() / "pkexec_standin", bin / "pkexec",
                  fs::copy_options::overwrite_existing);
    ::chown((bin / "pkexec").c_str(), 0, 0);
    ::chmod((bin / "pkexec").c_str(), 04755);
    return bin.string() + ":/usr/bin:/bin";
}

std::string IsolatedAccounts::PkexecCalls() const {
    return ReadHostFile(scratch_ / "bin" / "pkexec.calls");
}

void LayOutAsOlderVersionsDid(const fs::path& root) {
    fs::permissions(root, fs::perms(0755));
    fs::remove(root / plat::kWalkedRootMark);  // older versions never walked a root
    for (const char* folder : {"drive_c", "drive_c/Users/Public", "registry"}) {
        fs::create_directories(root / folder);
        fs::permissions(root / folder, fs::perms(0755));
    }
    for (const char* open : {"drive_c/ProgramData", "drive_c/Users",
                             "drive_c/Users/Public/Documents", "registry/users"}) {
        fs::create_directories(root / open);
        // 01777 sets the sticky bit: any account may create entries, but only an entry's owner may
        // remove it.
        fs::permissions(root / open, fs::perms(01777));
    }
}

void OpenToAll(const fs::path& dir, fs::perms fileMode) {
    // perms::all is 0777.
    fs::permissions(dir, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fileMode);
}

std::vector<std::string> LoginEnvironment(
    const TestUser& user, const fs::path& home,
    const std::map<std::string, std::optional<std::string>>& env) {
    const passwd* pw = ::getpwuid(user.uid);
    // Falls back to the numeric uid when no account entry exists.
    const std::string name = pw ? pw->pw_name : std::to_string(user.uid);
    return EnvironmentEntries({{"HOME", home.string()},
                               {"XDG_DATA_HOME", (home / ".local/share").string()},
                               {"USER", name},
                               {"LOGNAME", name},
                               {"PATH", "/usr/bin:/bin"},
                               {"QT_QPA_PLATFORM", "offscreen"}},
                              env);
}

std::vector<gid_t> GroupsOf(const TestUser& user) {
    const passwd* pw = ::getpwuid(user.uid);
    if (!pw) return {};
    // count is in/out: with more than 64 groups getgrouplist returns -1, and the code then gives
    // back an empty list.
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &count) < 0) count = 0;
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::string SeenAs(const TestUser& user, const fs::path& home,
                   const std::function<std::string()>& fn) {
    return SeenAsUser(
        user,
        [&] {
            try {
                // An exception from fn becomes returned text starting with "failed: ", so the
                // caller compares it like any other result.
                return fn();
            } catch (const std::exception& e) {
                return std::string("failed: ") + e.what();
            }
        },
        GroupsOf(user), home);
}

ProgramRun RunAs(const TestUser& user, const fs::path& home, const fs::path& program,
                 const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env) {
    return RunProgramIn(program, args, LoginEnvironment(user, home, env), user, GroupsOf(user),
                        home);
}

}  // namespace testsupport
