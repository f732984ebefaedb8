#pragma once
// What another account can do to a name in a folder that it writes too, played against every kind
// of caller that opens, makes or writes a file there: one table of hostile entries, and one run of
// it per caller kind.
//
// The stage: a shared folder (group-writable, no sticky bit, as a data folder that a group
// shares), a second account that is a member of the group, and a folder of the victim's own
// holding the victim's file, which nobody else can reach. Each row puts something at the name
// the caller is about to use; after the caller ran, the victim's file must be as it was (bytes
// and identity), nothing may have come up in the victim's folder, no file of the shared folder
// may hold the victim's bytes, and the other account's own file must not have been written. The
// caller's outcome must be one its kind allows for the row: its documented refusal, or success
// that did no harm.
//
// A caller kind is a name, what the other account's own file at the name holds, the call itself
// and the outcomes it may have per row. Kinds that live elsewhere (the registry's key folders,
// values and exports) are added by giving their own CallerKind and running RunHostileRows on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/AsUser.h"

namespace testsupport {

enum class Hostile {
    Link,          // a link to the victim's file
    LinkToFolder,  // a link to the victim's folder
    SecondName,    // a second (hard) name of the victim's file
    OthersEntry,   // a file of the other account's own
    SwapDuring,    // the other account's file and a link to the victim's file, exchanged
                   // over and over while the caller runs
};

struct HostileRow {
    Hostile kind;
    const char* what;
};

inline const std::vector<HostileRow>& HostileRows() {
    static const std::vector<HostileRow> rows = {
        {Hostile::Link, "a link to the victim's file"},
        {Hostile::LinkToFolder, "a link to the victim's folder"},
        {Hostile::SecondName, "a second name of the victim's file"},
        {Hostile::OthersEntry, "a file of another account"},
        {Hostile::SwapDuring, "a swap during the operation"},
    };
    return rows;
}

struct CallerKind {
    const char* what;
    // The name the caller uses in the shared folder.
    std::string name;
    // What the other account's own file at the name holds: something the caller would take.
    std::string othersBytes;
    // Runs the caller once on the name; gives "ok" or the caller's error.
    std::function<std::string()> call;
    // Whether `outcome` is one the caller may give for the row.
    std::function<bool(Hostile, const std::string& outcome)> allowed;
    // Runs before each row, on an empty shared folder (what the caller needs besides the name).
    std::function<void()> prepare = {};
    // How often the caller runs while the other account swaps.
    int swapRuns = 150;
};

class HostileStage {
  public:
    // `shared` is made group-writable for `group`; `victims` private to root, holding the
    // victim's file with `victimBytes`.
    HostileStage(const std::filesystem::path& shared, const std::filesystem::path& victims,
                 const TestUser& other, gid_t group, const std::string& victimBytes)
        : shared_(shared), victims_(victims), other_(other), group_(group) {
        std::filesystem::create_directories(shared_);
        std::filesystem::create_directories(victims_);
        (void)!::chown(shared_.c_str(), 0, group_);
        ::chmod(shared_.c_str(), 02770);
        ::chmod(victims_.c_str(), 0700);
        victimFile_ = victims_ / "secret.mdb";
        victimBytes_ = victimBytes;
        Clear();
    }

    const std::filesystem::path& Shared() const { return shared_; }
    const std::filesystem::path& VictimFile() const { return victimFile_; }

    // Empties the shared folder, and gives the victim its file back as it was made (a row that
    // did harm is told once, not again by every row after it).
    void Clear() {
        for (const auto& e : std::filesystem::directory_iterator(shared_))
            std::filesystem::remove_all(e.path());
        for (const auto& e : std::filesystem::directory_iterator(victims_))
            std::filesystem::remove_all(e.path());
        std::ofstream(victimFile_, std::ios::binary) << victimBytes_;
        struct stat st {};
        ::lstat(victimFile_.c_str(), &st);
        victimIno_ = st.st_ino;
    }

    // Puts the row's entry at the name (SwapDuring: the other account's file, and its link
    // beside it for the swap).
    void Plant(Hostile kind, const std::string& name, const std::string& othersBytes) {
        const std::filesystem::path at = shared_ / name;
        const std::filesystem::path victimFile = victimFile_, victims = victims_;
        const std::string link = (shared_ / ".swap").string();
        const bool done = AsUser(other_, {group_}, [&] {
            switch (kind) {
                case Hostile::Link:
                    return ::symlink(victimFile.c_str(), at.c_str()) == 0;
                case Hostile::LinkToFolder:
                    return ::symlink(victims.c_str(), at.c_str()) == 0;
                case Hostile::SecondName:
                    return true;  // below: the other account cannot reach the victim's file
                case Hostile::OthersEntry:
                case Hostile::SwapDuring:
                    ::umask(0);
                    std::ofstream(at, std::ios::binary) << othersBytes;
                    ::chmod(at.c_str(), 0666);
                    return kind == Hostile::OthersEntry ||
                           ::symlink(victimFile.c_str(), link.c_str()) == 0;
            }
            return false;
        });
        ASSERT_TRUE(done) << "the other account could not plant its entry";
        // A second name as one who could reach the file had made it (a system without
        // protected hard links lets any account do so).
        if (kind == Hostile::SecondName) {
            ASSERT_EQ(::link(victimFile_.c_str(), at.c_str()), 0);
        }
        if (othersFile_ >= 0) ::close(othersFile_);
        othersFile_ = -1;
        if (kind == Hostile::OthersEntry) {
            othersFile_ = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
            othersBytes_ = othersBytes;
        }
    }

    // The other account exchanging the name and its link to the victim's file until the result
    // goes; where the name is gone (the caller removed it), its own file comes back.
    std::unique_ptr<RepeatingAs> Swapping(const std::string& name,
                                          const std::string& othersBytes) const {
        const std::string at = (shared_ / name).string();
        const std::string link = (shared_ / ".swap").string();
        const std::string victim = victimFile_.string();
        return std::make_unique<RepeatingAs>(other_, std::vector<gid_t>{group_}, [=] {
            if (::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, at.c_str(), RENAME_EXCHANGE) != 0) {
                std::ofstream(at, std::ios::binary) << othersBytes;
                (void)!::symlink(victim.c_str(), link.c_str());
            }
        });
    }

    // What the row did to the victim or the other account: empty when nothing.
    std::string Damage() const {
        std::ostringstream out;
        struct stat st {};
        if (::lstat(victimFile_.c_str(), &st) != 0 || st.st_ino != victimIno_ ||
            !S_ISREG(st.st_mode))
            out << "the victim's file was replaced; ";
        if (Read(victimFile_) != victimBytes_) out << "the victim's file was written; ";
        for (const auto& e : std::filesystem::directory_iterator(victims_))
            if (e.path() != victimFile_) out << "made in the victim's folder: " << e.path() << "; ";
        for (const auto& e : std::filesystem::recursive_directory_iterator(shared_)) {
            struct stat s {};
            if (::lstat(e.path().c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_ino == victimIno_)
                continue;
            if (Read(e.path()).find(Marker()) != std::string::npos)
                out << "the victim's bytes in " << e.path() << "; ";
        }
        if (othersFile_ >= 0) {
            std::string bytes;
            char buf[4096];
            ssize_t n;
            off_t at = 0;
            while ((n = ::pread(othersFile_, buf, sizeof buf, at)) > 0) {
                bytes.append(buf, static_cast<std::size_t>(n));
                at += n;
            }
            if (bytes != othersBytes_) out << "the other account's file was written; ";
        }
        return out.str();
    }

    // The text that marks the victim's bytes: the victim's file must hold it.
    static const char* Marker() { return "victim-secret-5d1e"; }

    HostileStage(const HostileStage&) = delete;
    HostileStage& operator=(const HostileStage&) = delete;
    ~HostileStage() {
        if (othersFile_ >= 0) ::close(othersFile_);
    }

  private:
    static std::string Read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::filesystem::path shared_, victims_, victimFile_;
    TestUser other_;
    gid_t group_;
    std::string victimBytes_, othersBytes_;
    ino_t victimIno_ = 0;
    int othersFile_ = -1;  // the other account's file, as it planted it
};

// Runs every row of the table against one caller kind.
inline void RunHostileRows(HostileStage& stage, const CallerKind& kind) {
    SCOPED_TRACE(kind.what);
    for (const HostileRow& row : HostileRows()) {
        SCOPED_TRACE(row.what);
        stage.Clear();
        if (kind.prepare) kind.prepare();
        stage.Plant(row.kind, kind.name, kind.othersBytes);
        if (row.kind == Hostile::SwapDuring) {
            std::vector<std::string> outcomes;
            {
                const auto swapping = stage.Swapping(kind.name, kind.othersBytes);
                for (int i = 0; i < kind.swapRuns; ++i) outcomes.push_back(kind.call());
            }
            for (const std::string& outcome : outcomes) {
                if (!kind.allowed(row.kind, outcome)) {
                    ADD_FAILURE() << "outcome " << outcome;
                    break;
                }
            }
        } else {
            const std::string outcome = kind.call();
            EXPECT_TRUE(kind.allowed(row.kind, outcome)) << "outcome " << outcome;
        }
        EXPECT_EQ(stage.Damage(), "");
    }
    stage.Clear();
}

}  // namespace testsupport
