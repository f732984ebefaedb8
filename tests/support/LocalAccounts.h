#pragma once
// Accounts of the host made for one test, for the tests in which one user attacks another: each
// is made with useradd and removed with userdel when the object goes. Names carry the process id
// and a count, so tests that run at the same time never meet. Only root can make accounts.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/AsUser.h"

namespace testsupport {

class LocalAccount {
  public:
    // `role` (a few letters) goes into the name, so a leftover account tells whose it was.
    explicit LocalAccount(std::string_view role);
    ~LocalAccount();
    LocalAccount(const LocalAccount&) = delete;
    LocalAccount& operator=(const LocalAccount&) = delete;

    // False when the account could not be made (not root, or useradd failed); `Why` says why.
    bool Made() const { return made_; }
    const std::string& Why() const { return why_; }
    const std::string& Name() const { return name_; }
    const TestUser& User() const { return user_; }

  private:
    std::string name_;
    std::string why_;
    TestUser user_{};
    bool made_ = false;
};

// Runs `fn` in a forked child as the account with the supplementary groups and returns the text
// it returned there.
std::string SeenAs(const TestUser& user, const std::vector<gid_t>& groups,
                   const std::function<std::string()>& fn);

// A child process of the account that repeats `step` until the object goes (it is then killed
// and waited for): the other side of a race.
class RepeatingAs {
  public:
    RepeatingAs(const TestUser& user, const std::vector<gid_t>& groups,
                const std::function<void()>& step);
    ~RepeatingAs();
    RepeatingAs(const RepeatingAs&) = delete;
    RepeatingAs& operator=(const RepeatingAs&) = delete;

  private:
    pid_t pid_ = -1;
};

}  // namespace testsupport
