#pragma once
// Tests that play several local accounts against each other: real accounts made with useradd,
// the system-wide machine root configured as an administrator configures it, and pkexec as a
// setuid-root stand-in. The accounts and the setting live in an /etc of the test's own (an
// overlay over the host's /etc in a mount namespace of the test process, which the programs
// it starts share): nothing of the host's /etc is changed, and nothing needs cleaning up.
#include <sys/types.h>

#include <filesystem>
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
    std::map<uid_t, fs::path> homes_;
};

// Starts a program as the account (no shell), with a login-like environment: HOME, the data
// home, USER and LOGNAME of the account, PATH as given, and `env` on top; waits for it.
ProgramRun RunAs(const TestUser& user, const fs::path& home, const fs::path& program,
                 const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 const std::string& input = {});

}  // namespace testsupport
