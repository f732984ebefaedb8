#include "platform/files/floor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/ini/ini.h"
#include "tests/support/AsUser.h"
#include "tests/support/Kill.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using plat::files::UniqueFd;
using plat::files::Walk;
using plat::files::WalkBelow;

UniqueFd OpenDir(const fs::path& p) {
    return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void Put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// Gives `folder` an inherited access list that shares it with `group` (read and write), as the
// permission utility opens a data folder: u::rwx g::r-x g:<group>:rwx m::rwx o::---.
bool ShareByDefault(const fs::path& folder, gid_t group) {
    struct Entry {
        std::uint16_t tag, perm;
        std::uint32_t id;
    };
    constexpr std::uint32_t kNoId = 0xFFFFFFFF;
    const Entry entries[] = {
        {0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x08, 7, group}, {0x10, 7, kNoId}, {0x20, 0, kNoId}};
    std::string xattr(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(xattr.data(), &version, 4);
    for (const Entry& e : entries) {
        char raw[8];
        std::memcpy(raw, &e.tag, 2);
        std::memcpy(raw + 2, &e.perm, 2);
        std::memcpy(raw + 4, &e.id, 4);
        xattr.append(raw, 8);
    }
    return ::setxattr(folder.c_str(), "system.posix_acl_default", xattr.data(), xattr.size(), 0) ==
           0;
}

// The access list's mask of a file that carries one, as its group bits show it.
mode_t MaskOf(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return (st.st_mode >> 3) & 7;
}

class FloorTest : public ::testing::Test {
  protected:
    testsupport::TestMachine m;
    fs::path dir = m.Host(R"(C:\floor)");
    void SetUp() override { fs::create_directories(dir); }
};

// Whatever another account can plant in a shared folder stops the walk at that name, with the
// error that tells what it found; nothing is made in its place.
TEST_F(FloorTest, TheWalkRefusesWhatOthersCanPlantOnTheWay) {
    fs::create_directories(dir / "real");
    Put(dir / "real" / "file", "x");
    fs::create_symlink(dir / "real" / "file", dir / "link");
    fs::create_directory_symlink(dir / "real", dir / "folderlink");
    fs::create_hard_link(dir / "real" / "file", dir / "second");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const bool root = testsupport::IsRoot();
    if (root) {
        Put(dir / "theirs", "x");
        ASSERT_EQ(::chown((dir / "theirs").c_str(), 4321, 4321), 0);
    }
    struct Case {
        const char* what;
        std::vector<std::string> names;
        bool make;
        int error;
    } cases[] = {
        {"a link as the last name", {"link"}, false, ELOOP},
        {"a link as the last name, asked to make it", {"link"}, true, ELOOP},
        {"a link to a folder on the way", {"folderlink", "file"}, false, ELOOP},
        {"a link to a folder on the way, asked to make", {"folderlink", "new"}, true, ELOOP},
        {"a second name of a file", {"second"}, false, EMLINK},
        {"a pipe", {"pipe"}, false, EINVAL},
        {"a folder for a file", {"real"}, false, EISDIR},
        {"a step out", {"..", "floor", "real", "file"}, false, EINVAL},
        {"an entry of another owner", {"theirs"}, false, EPERM},
    };
    for (const Case& c : cases) {
        if (!root && std::string(c.what).find("owner") != std::string::npos) continue;
        const UniqueFd folder = OpenDir(dir);
        Walk how;
        how.access = O_RDWR;
        how.singleName = true;
        how.makeFile = c.make;
        how.makeFolders = c.make;
        how.judge = plat::files::OwnedAlone(::geteuid());
        UniqueFd out;
        EXPECT_EQ(WalkBelow(folder.get(), c.names, how, &out), c.error) << c.what;
        EXPECT_FALSE(out) << c.what;
    }
    EXPECT_FALSE(fs::exists(dir / "real" / "new")) << "nothing was made through the link";
}

// Another account swaps a folder on the way for a link to a folder of the victim's, over and
// over, while the victim walks to a file below it and makes it: nothing is ever made, opened or
// changed through the link.
TEST_F(FloorTest, ASwapDuringTheWalkNeverLeadsItThroughTheLink) {
    fs::create_directories(dir / "victims");
    fs::permissions(dir, fs::perms::all);
    const auto other = testsupport::Nobody();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        if (testsupport::IsRoot() && other && !testsupport::DropRights(*other, {})) ::_exit(1);
        const fs::path shared = dir / "shared", aside = dir / "aside";
        ::mkdir(shared.c_str(), 0777);
        (void)!::write(ready[1], "r", 1);
        // Each state stands a little while, so that the walk meets the real folder and the link
        // alike, and not only the moments between them.
        for (;;) {
            ::rename(shared.c_str(), aside.c_str());
            (void)!::symlink((dir / "victims").c_str(), shared.c_str());
            ::usleep(100);
            ::unlink(shared.c_str());
            ::rename(aside.c_str(), shared.c_str());
            ::usleep(100);
        }
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    const UniqueFd folder = OpenDir(dir);
    Walk how;
    how.access = O_WRONLY;
    how.makeFile = true;
    int opened = 0, refused = 0;
    for (int i = 0; i < 200000 && (opened < 20 || refused < 20); ++i) {
        UniqueFd out;
        if (WalkBelow(folder.get(), {"shared", "data.mdb"}, how, &out) == 0) {
            ++opened;
            (void)!::write(out.get(), "x", 1);
        } else {
            ++refused;
        }
    }
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    EXPECT_TRUE(fs::is_empty(dir / "victims")) << "something was made through the link";
    EXPECT_GT(opened, 0) << "the walk reached the real folder at times";
    EXPECT_GT(refused, 0) << "the walk met the link at times";
}

// What the walk makes is private where no inherited list says otherwise, and gets exactly what
// the list gives where one does: the creator's mode bits never cut the list's mask.
TEST_F(FloorTest, WhatTheFloorMakesGetsTheFolderListsRightsElsePrivate) {
    fs::create_directories(dir / "private");
    fs::create_directories(dir / "shared");
    ASSERT_TRUE(ShareByDefault(dir / "shared", testsupport::kTestGroup));
    Put(dir / "source", "copied");
    ::chmod((dir / "source").c_str(), 0644);
    auto walkMake = [](const fs::path& folder, const std::vector<std::string>& names) {
        const UniqueFd at = OpenDir(folder);
        Walk how;
        how.access = O_WRONLY;
        how.makeFolders = true;
        how.makeFile = true;
        UniqueFd out;
        return WalkBelow(at.get(), names, how, &out);
    };
    auto writeWhole = [](const fs::path& folder, const char* name) {
        const UniqueFd at = OpenDir(folder);
        return plat::files::WriteWholeFile(
            at.get(), name, 0644, [](int fd) { return plat::files::WriteAll(fd, "whole"); });
    };
    const std::string base = R"(C:\floor\)";
    const mode_t umask = ::umask(022);
    ::umask(umask);
    for (const char* place : {"private", "shared"}) {
        const fs::path folder = dir / place;
        const bool shared = std::string(place) == "shared";
        SCOPED_TRACE(place);
        ASSERT_EQ(walkMake(folder, {"made", "walked"}), 0);
        ASSERT_EQ(writeWhole(folder, "whole"), 0);
        ASSERT_TRUE(
            plat::ini::WritePrivateProfileString("s", "k", "v", base + place + R"(\profile.ini)"));
        ASSERT_EQ(plat::files::CopyFile(base + "source", base + place + R"(\copy)"), 0);
        struct Made {
            const char* name;
            mode_t sharedMask, privateMode;
        } made[] = {
            {"made", 07, 0700},
            {"made/walked", 06, 0600},
            {"whole", 06, 0644},
            {"copy", 06, 0644},
        };
        for (const Made& f : made) {
            struct stat st {};
            ASSERT_EQ(::stat((folder / f.name).c_str(), &st), 0) << f.name;
            if (shared) {
                EXPECT_EQ(MaskOf(folder / f.name), f.sharedMask) << f.name << ": the list's mask";
            } else {
                EXPECT_EQ(st.st_mode & 0777, f.privateMode & ~umask) << f.name;
            }
        }
        if (shared) {
            EXPECT_EQ(MaskOf(folder / "profile.ini"), 06u) << "INI file";
        }
    }
}

// The in-place writer: the space is taken before the first old byte goes, and a failed write
// puts the old bytes back.
TEST_F(FloorTest, RewritingInPlaceKeepsTheFileWholeOnEveryOutcome) {
    const fs::path file = dir / "in-place";
    struct Case {
        const char* what;
        std::string before, after;
    } cases[] = {
        {"longer", std::string(5000, 'a'), std::string(9000, 'b')},
        {"shorter", std::string(9000, 'a'), "short"},
        {"emptied", "old", ""},
    };
    for (const Case& c : cases) {
        Put(file, c.before);
        const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_EQ(plat::files::RewriteInPlace(fd.get(), c.after), 0) << c.what;
        EXPECT_EQ(testsupport::ReadHostFile(file), c.after) << c.what;
    }
    // A size the process may not write is refused before a byte changes: the kernel would end
    // the writer at the first byte past its limit.
    Put(file, std::string(5000, 'a'));
    const int rc = testsupport::InChild([&] {
        struct rlimit limit {
            5000, 5000
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        return plat::files::RewriteInPlace(fd.get(), std::string(9000, 'b')) == EFBIG ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(testsupport::ReadHostFile(file), std::string(5000, 'a'));
}

// A temporary's writer is told alive by the lock it holds, not by its process id: a writer that
// still runs but has let its temporary go leaves it to the sweep, and a killed writer's
// temporary goes too; a temporary whose writer holds it stays.
TEST_F(FloorTest, ASweepRemovesTheTemporariesWhoseLockItCanTake) {
    int ready[2], stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    auto writer = [&](bool letGo) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const UniqueFd folder = OpenDir(dir);
            UniqueFd file;
            std::string name;
            if (plat::temporaries::MakeTemporary(folder.get(), ".data.~w", 0600, &file, &name))
                ::_exit(1);
            if (letGo) file.reset();
            (void)!::write(ready[1], "r", 1);
            char c;
            (void)!::read(stop[0], &c, 1);
            ::_exit(0);
        }
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        return pid;
    };
    const pid_t holding = writer(false);
    const pid_t lettingGo = writer(true);
    const pid_t killed = writer(false);
    ::kill(killed, SIGKILL);
    ::waitpid(killed, nullptr, 0);
    ASSERT_EQ(testsupport::FolderEntries(dir).size(), 3u);

    const UniqueFd folder = OpenDir(dir);
    plat::temporaries::RemoveDeadWriters(folder.get(), ".~w");
    const auto left = testsupport::FolderEntries(dir);
    EXPECT_EQ(left.size(), 1u) << "the one whose writer holds it";
    // An older version's name of a writer that has ended is swept too; one of a running one
    // stays.
    testsupport::DeadAndLiveWriters pids;
    Put(dir / (".data.~w" + pids.Dead() + ".0.17"), "");
    Put(dir / (".data.~w" + pids.Live() + ".0.18"), "");
    plat::temporaries::RemoveDeadWriters(folder.get(), ".~w");
    EXPECT_EQ(testsupport::FolderEntries(dir).size(), 2u);
    EXPECT_TRUE(fs::exists(dir / (".data.~w" + pids.Live() + ".0.18")));

    (void)!::write(stop[1], "ss", 2);
    ::waitpid(holding, nullptr, 0);
    ::waitpid(lettingGo, nullptr, 0);
    plat::temporaries::RemoveDeadWriters(folder.get(), ".~w");
    EXPECT_EQ(testsupport::FolderEntries(dir).size(), 1u) << "the live older writer's only";
}

// A name of the older form carries the process id of the process that made it, also in a
// child made by fork after its parent made names (the child's temporaries must not pass for
// the parent's once the parent has ended), and no two names of one process are alike.
TEST_F(FloorTest, OlderFormNamesCarryTheirOwnProcessAndNeverRepeat) {
    const std::string parentName = plat::temporaries::Name(".t");
    EXPECT_TRUE(parentName.starts_with(".t" + std::to_string(::getpid()) + ".")) << parentName;
    EXPECT_NE(plat::temporaries::Name(".t"), parentName);
    int names[2];
    ASSERT_EQ(::pipe(names), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string n = plat::temporaries::Name(".t");
        (void)!::write(names[1], n.data(), n.size());
        ::_exit(0);
    }
    ::close(names[1]);
    char buffer[128];
    const ssize_t got = ::read(names[0], buffer, sizeof buffer);
    ::close(names[0]);
    ::waitpid(child, nullptr, 0);
    ASSERT_GT(got, 0);
    const std::string childName(buffer, static_cast<std::size_t>(got));
    EXPECT_TRUE(childName.starts_with(".t" + std::to_string(child) + ".")) << childName;
    // The child has ended: its name is a dead writer's, the parent's is not.
    EXPECT_TRUE(plat::temporaries::IsOfDeadWriter(childName, ".t"));
    EXPECT_FALSE(plat::temporaries::IsOfDeadWriter(parentName, ".t"));
}

}  // namespace

// The walk from "/" lets a folder of root's that everybody may add to pass only when it is
// sticky (nobody may rename what is not theirs there), and stops at a link or a folder that
// others may change, telling where.
TEST_F(FloorTest, TheWalkFromTheTopPassesStickySharedFoldersOnly) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "the folders on the way must be root's";
    for (const char* name : {"sticky", "open"}) fs::create_directories(dir / name / "inner");
    ASSERT_EQ(::chmod((dir / "sticky").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    fs::create_directory_symlink(dir / "sticky", dir / "link");
    std::vector<std::string> above;
    for (const auto& part : dir.relative_path()) above.push_back(part.string());
    struct Case {
        const char* what;
        fs::path path;
        int error;
        std::size_t stoppedAt;  // place of the name the walk stopped at
    } cases[] = {
        {"through a sticky shared folder", dir / "sticky" / "inner", 0, 0},
        {"through a folder others may change", dir / "open" / "inner", EPERM, above.size()},
        {"through a link", dir / "link" / "inner", ELOOP, above.size()},
        {"a relative path", fs::path("tmp"), EINVAL, plat::files::kTopOfWalk},
        {"a step up", dir / ".." / "floor", EINVAL, above.size()},
    };
    for (const Case& c : cases) {
        Walk how;
        how.folder = true;
        how.judge = plat::files::SafeOnTheWay(::geteuid());
        UniqueFd out;
        std::size_t at = 12345;
        EXPECT_EQ(plat::files::WalkFromTop(c.path, how, &out, nullptr, &at), c.error) << c.what;
        EXPECT_EQ(static_cast<bool>(out), c.error == 0) << c.what;
        if (c.error) {
            EXPECT_EQ(at, c.stoppedAt) << c.what;
        }
    }
}

// The tree walk meets a link as an entry and never enters it; removing a tree takes everything
// below the name away and nothing that a link in it points to.
TEST_F(FloorTest, TheTreeWalkAndItsRemovalFollowNoLink) {
    fs::create_directories(dir / "tree" / "sub" / "deeper");
    Put(dir / "tree" / "sub" / "deeper" / "file", "x");
    Put(dir / "tree" / "top", "x");
    fs::create_directories(dir / "outside");
    Put(dir / "outside" / "kept", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "sub" / "folderlink");
    fs::create_symlink(dir / "outside" / "kept", dir / "tree" / "filelink");
    ASSERT_EQ(::mkfifo((dir / "tree" / "pipe").c_str(), 0600), 0);

    const UniqueFd top = OpenDir(dir / "tree");
    std::vector<std::string> met;
    plat::files::TreeVisitor visit;
    visit.entry = [&](const plat::files::TreeEntry& e) {
        std::string path;
        for (const auto& name : e.path) path += "/" + name;
        met.push_back(path);
        return plat::files::TreeStep::Enter;
    };
    ASSERT_EQ(plat::files::WalkTree(top.get(), visit), 0);
    std::sort(met.begin(), met.end());
    EXPECT_EQ(met, (std::vector<std::string>{"/filelink", "/pipe", "/sub", "/sub/deeper",
                                             "/sub/deeper/file", "/sub/folderlink", "/top"}));
    visit.maxDepth = 1;
    EXPECT_EQ(plat::files::WalkTree(top.get(), visit), ELOOP) << "deeper than asked";

    const UniqueFd folder = OpenDir(dir);
    EXPECT_EQ(plat::files::RemoveTree(folder.get(), "missing"), 0);
    EXPECT_EQ(plat::files::RemoveTree(folder.get(), "tree"), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_TRUE(fs::exists(dir / "outside" / "kept")) << "nothing reached through a link";
    EXPECT_EQ(plat::files::RemoveTree(folder.get(), "../floor"), EINVAL);
}
