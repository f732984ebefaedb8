#pragma once
// Tests that play several local accounts against each other: real accounts made with useradd,
// the system-wide machine root configured as an administrator configures it, and pkexec as a
// setuid-root stand-in. The accounts and the setting live in an /etc of the test's own, and what
// a system-wide install puts below /usr/local in a /usr/local of its own (overlays over the
// host's in a mount namespace of the test process, which the programs it starts share): nothing
// of the host's is changed, and nothing needs cleaning up.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/AsUser.h"

namespace testsupport {

namespace fs = std::filesystem;

class IsolatedAccounts {
  public:
    // Sets up the test's own /etc. Check Ready() (and skip) before use: it needs root and a
    // kernel that lets the test make a mount namespace and an overlay.
    IsolatedAccounts();
    ~IsolatedAccounts();
    IsolatedAccounts(const IsolatedAccounts&) = delete;
    IsolatedAccounts& operator=(const IsolatedAccounts&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Why() const { return why_; }

    // A new account with a home folder of its own (below the scratch folder), member of
    // `groups` (names) besides its own group.
    TestUser Add(const std::string& name, const std::vector<std::string>& groups = {});
    fs::path HomeOf(const TestUser& user) const;
    // The account's part of the system-wide machine root `root`, below its data home.
    fs::path PartOf(const TestUser& user, const fs::path& root) const;
    // Makes the account's home and data home (home/.local/share) its own and open to every
    // account to read, as many systems make homes: what keeps the others out of the account's
    // things is then their own folders.
    void OpenHome(const TestUser& user) const;
    // Runs `fn` in a forked child as the account, with its home (testsupport::SeenAs).
    std::string SeenAs(const TestUser& user, const std::function<std::string()>& fn) const;

    // Writes the administrator's setting naming the system-wide machine root.
    void ConfigureSystemRoot(const fs::path& root) const;

    // Installs the pkexec stand-in setuid root; gives a PATH that finds it first.
    std::string InstallPkexec() const;
    // The calls the stand-in recorded: "<caller uid>|<program>|<arguments...>" a line.
    std::string PkexecCalls() const;

  private:
    bool ready_ = false;
    std::string why_;
    fs::path scratch_;
    std::size_t shadowedCount_ = 0;  // overlays mounted, in the order of the list
    std::map<uid_t, fs::path> homes_;
};

// Gives a machine root the modes that older versions laid it out with: the root, drive_c, the
// public profile and the registry 0755, and the
// users' folder, the common data folder, the public documents and the users' registry folder
// open to every account (1777, as /tmp), so that any account could take names there first, and
// no administrator's run has walked it.
void LayOutAsOlderVersionsDid(const fs::path& root);

// Opens everything below `dir` to every account, its files with `fileMode`: what another
// account wants its victim to use or write into.
void OpenToAll(const fs::path& dir, fs::perms fileMode);

// A login-like environment for the account: HOME, the data home, USER and LOGNAME, a PATH,
// the offscreen Qt platform, and `env` on top (nothing for a value removes the variable).
std::vector<std::string> LoginEnvironment(
    const TestUser& user, const fs::path& home,
    const std::map<std::string, std::optional<std::string>>& env);
// The account's supplementary groups, as a login gives them.
std::vector<gid_t> GroupsOf(const TestUser& user);

// Runs `fn` in a forked child as the account, with its home, data home and groups as a login
// gives them; gives back the text it returned there.
std::string SeenAs(const TestUser& user, const fs::path& home,
                   const std::function<std::string()>& fn);

// Starts a program as the account (no shell) in its LoginEnvironment and home folder; waits for
// it.
ProgramRun RunAs(const TestUser& user, const fs::path& home, const fs::path& program,
                 const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {});

}  // namespace testsupport
