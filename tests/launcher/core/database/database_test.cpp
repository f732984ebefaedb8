// Opening the product's databases with repair of damaged files.
#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/misc/misc.h"
#include "tests/launcher/core/database/LauncherDbTest.h"

namespace {

using dbtest::kRepairText;
using dbtest::LauncherDbTest;
using testsupport::ProgramEnded;
namespace fs = std::filesystem;

// A main database: Kanton and Versionsinfo with 300 rows each.
void MakeMainDatabase(const std::string& path) {
    // Every table gets 300 rows of about 100 characters each, so the data fills many pages; this
    // lets DamageTable spoil Versionsinfo while Kanton stays fully readable.
    dao::Database db = GetDBEngine().CreateDatabase(path);
    db.Execute(
        "CREATE TABLE Kanton (ID INTEGER PRIMARY KEY, KantonBez VARCHAR(2) COLLATE JET, Pad TEXT)");
    db.Execute(
        "CREATE TABLE Versionsinfo (ID INTEGER PRIMARY KEY, Kanton TEXT, Jahr INTEGER, Version "
        "TEXT)");
    // One transaction wraps all 600 inserts, so the file is built with a single commit.
    db.Execute("BEGIN");
    for (int i = 1; i <= 300; ++i) {
        // i % 10 yields KantonBez values K0 through K9, each used 30 times; for example, i = 13
        // gives "K3".
        db.Execute("INSERT INTO Kanton (KantonBez, Pad) VALUES (?, ?)",
                   {"K" + std::to_string(i % 10), std::string(100, 'p')});
        db.Execute("INSERT INTO Versionsinfo (Kanton, Jahr, Version) VALUES ('KLV', ?, ?)",
                   {i, std::string(100, 'v')});
    }
    db.Execute("COMMIT");
}

// The GUID of a registry-form text as its 32 digits.
std::string Digits(const std::string& guid) {
    std::string out;
    for (char c : guid)
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

// The table is opened as a recordset and its RecordCount is returned; reading a damaged table
// through this call is how the tests make an operation meet damage.
long Count(const dao::Database& db, const char* table) {
    return db.OpenRecordset(table).RecordCount();
}

// Open hands back the database that DBOeffnen returns. Use passes an operation instead, so damage
// met inside it leads to a repair and a second run of the same operation.
class DatabaseTest : public LauncherDbTest {
  protected:
    dao::Database Open(const std::string& path, const std::string& base) {
        // Each call passes fresh flags, non-exclusive and not read-only, so nothing carries over
        // between calls.
        bool exclusive = false;
        bool readOnly = false;
        return DBOeffnen(path, base, exclusive, readOnly);
    }
    // Runs one operation on a database, as the launcher's routines run theirs.
    void Use(const std::string& path, const std::string& base,
             const std::function<void(dao::Database&)>& operation) {
        bool exclusive = false;
        bool readOnly = false;
        DBOeffnen(path, base, exclusive, readOnly, operation);
    }
    // The rows of both tables, read by one operation.
    std::pair<long, long> Counts(const std::string& path, const std::string& base) {
        std::pair<long, long> counts;
        // The lambda writes through its reference capture. When a repair makes the operation run
        // twice, the counts from the last run are the ones returned.
        Use(path, base, [&](dao::Database& db) {
            counts = {Count(db, "Kanton"), Count(db, "Versionsinfo")};
        });
        return counts;
    }
};

// A sound file opens directly: strProcName stays "DBOeffnen", no message is shown and no BACKUP
// folder appears.
TEST_F(DatabaseTest, HealthyDatabaseOpensWithoutRepair) {
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    dao::Database db = Open("C:\\Data\\velquor.mdb", Launcher.strDBPfad);
    EXPECT_EQ(Count(db, "Kanton"), 300);
    EXPECT_EQ(Launcher.strProcName, "DBOeffnen");
    EXPECT_TRUE(Messages().empty());
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\BACKUP")));
}

// Each case builds a database, damages one table, leaves a stale lock file and records every GUID
// drawn. It then expects exactly one backup named name_guid.ext that holds the damaged bytes
// unchanged.
TEST_F(DatabaseTest, DamagedDatabaseIsBackedUpCompactedAndOpened) {
    struct Case {
        std::string path;      // as the callers pass it
        const char* lockFile;  // the stale lock file left beside it
        const char* name;      // the copies' names in lower case
        const char* extension;
    };
    // The user database's path carries two backslashes in a row (data folder + "\BKTO.qel").
    const Case cases[] = {{"C:\\Data\\velquor.mdb", "C:\\Data\\velquor.ldb", "velquor", ".mdb"},
                          {Launcher.strBKTOPfad, "C:\\Data\\BKTO.ldb", "bkto", ".qel"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Seams and the backup folder are reset, so the second case counts only its own messages
        // and its own backup copy.
        testsupport::ResetSeams();
        fs::remove_all(Host("C:\\Data\\BACKUP"));
        MakeMainDatabase(c.path);
        const fs::path file = Host(c.path);
        // Only Versionsinfo is damaged, so Kanton's 300 rows remain the yardstick for a whole
        // table.
        daotest::DamageTable(file, "Versionsinfo");
        const std::string damaged = ReadBytes(file);
        std::ofstream(Host(c.lockFile)) << "left by a crash";
        std::vector<std::string> guids;
        SetGuidSource([&] {
            guids.push_back(plat::NewGuid());
            return guids.back();
        });

        // Inside the operation, a Versionsinfo count strictly between 200 and 300 shows that the
        // repair salvaged most, but not all, of the damaged table's rows.
        Use(c.path, Launcher.strDBPfad, [&](dao::Database& db) {
            const long kantone = Count(db, "Kanton");
            const long versionen = Count(db, "Versionsinfo");  // meets the damage once
            EXPECT_TRUE(Messages().empty());
            EXPECT_EQ(Launcher.strProcName, "DBRepair");
            EXPECT_EQ(kantone, 300);  // the undamaged table whole
            EXPECT_GT(versionen, 200);
            EXPECT_LT(versionen, 300);
            EXPECT_NE(ReadBytes(Host(c.lockFile)), "left by a crash");
        });

        // Exactly one GUID is drawn, the one for the backup copy; the compacted file takes a
        // temporary name that needs none.
        ASSERT_EQ(guids.size(), 1u) << "the compacted file's name is a temporary's";
        const auto backups = FilesMatching(Host("C:\\Data\\BACKUP"), ".*");
        ASSERT_EQ(backups.size(), 1u);
        // For the first case the expected name is "velquor_" followed by the 32 lowercase digits
        // and ".mdb". For the user database the name part comes out as "bkto", lowercased from
        // BKTO.
        EXPECT_EQ(backups[0], c.name + ("_" + plat::LowerCase(Digits(guids[0]))) + c.extension);
        // The backup holds the bytes exactly as they were before the repair touched the file.
        EXPECT_EQ(ReadBytes(Host("C:\\Data\\BACKUP") / backups[0]), damaged);
        // The compact target took the database's place: no copy is left beside it.
        EXPECT_TRUE(FilesMatching(Host("C:\\Data"), std::string(c.name) + "_.*").empty());
        // The GUID source goes back to the default, and the database is removed so the next case
        // builds a new file.
        SetGuidSource({});
        fs::remove(Host(c.path));
    }
}

// What the file system saw happen in the folder: the compacted file must take the damaged one's
// place in a single rename, so that a crash at any moment leaves a database at its path.
TEST_F(DatabaseTest, CompactedFileReplacesTheDamagedOneInOneRename) {
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    daotest::DamageTable(Host("C:\\Data\\velquor.mdb"), "Versionsinfo");
    // The watch is nonblocking, so the read loop below ends as soon as the queue is empty instead
    // of waiting for more events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Only deletions and renames in the data folder are watched; that is enough to tell a single
    // rename from a delete followed by a move.
    ASSERT_GE(::inotify_add_watch(watch, Host("C:\\Data").c_str(),
                                  IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO),
              0);
    // The repair runs to completion inside Counts, so every event it caused is already queued when
    // the loop reads.
    EXPECT_EQ(Counts("C:\\Data\\velquor.mdb", Launcher.strDBPfad).first, 300);
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[16384];
    // The loop stops at the first read that returns 0 or -1, which for this nonblocking descriptor
    // means the queue is drained.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            // e->len is 0 for events about the watched folder itself, so such events become an
            // empty name that matches nothing.
            const std::string name = plat::LowerCase(e->len ? e->name : "");
            // Events for the database keep their name. Any name starting with "velquor_" is
            // recorded as "compacted", since its exact form varies.
            if (name == "velquor.mdb" || name.rfind("velquor_", 0) == 0)
                seen.push_back(std::string(e->mask & IN_DELETE       ? "deleted "
                                           : e->mask & IN_MOVED_FROM ? "moved from "
                                                                     : "moved to ") +
                               (name == "velquor.mdb" ? name : "compacted"));
            // Each record is the fixed header plus len bytes of padded name; that sum is the step
            // to the next event in the buffer.
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    // No delete of velquor.mdb together with a rename onto it shows that the new file took the
    // path by rename alone.
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "deleted velquor.mdb") == seen.end());
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), "moved to velquor.mdb") != seen.end());
    EXPECT_TRUE(Messages().empty());
}

// A repair killed while it compacts, or once its compacted file is whole but before that takes
// the database's place: the database is the damaged one or the repaired one, whole either way,
// and the next repair leaves nothing of the killed one beside it.
TEST_F(DatabaseTest, RepairKilledLeavesNothingAfterTheNextRepair) {
    // Three kinds of name count as left over: temporaries containing ".~w", names starting with
    // "velquor_", and any other name containing "velquor". For example, "velquor.mdb" is not left
    // over, while "velquor.ldb" is.
    const auto leftOver = [](const std::string& name) {
        const std::string lower = plat::LowerCase(name);
        return lower.find(".~w") != std::string::npos || lower.rfind("velquor_", 0) == 0 ||
               (lower != "velquor.mdb" && lower.find("velquor") != std::string::npos);
    };
    // Each point names a moment in the repair by the events to watch and a test on the file name
    // that marks it.
    struct KillPoint {
        const char* what;
        std::uint32_t events;
        std::function<bool(const std::string&)> matches;
    };
    const KillPoint points[] = {
        {"when the compaction's new file shows", IN_CREATE,
         [](const std::string& name) {
             // The first point is the creation of a ".~w@" name without the "-journal" suffix,
             // which is the compaction's new file itself.
             return name.find(".~w@") != std::string::npos && !name.ends_with("-journal");
         }},
        {"while SQLite keeps a journal beside the new file", IN_CREATE,
         [](const std::string& name) {
             return name.find(".~w@") != std::string::npos && name.ends_with("-journal");
         }},
        {"when the compacted file is whole, before the last rename", IN_MOVED_TO | IN_CREATE,
         [](const std::string& name) {
             // The third point is any name besides the database that contains "velquor" appearing
             // by create or rename, which happens once compaction has finished.
             const std::string lower = plat::LowerCase(name);
             return lower != "velquor.mdb" && lower.find("velquor") != std::string::npos;
         }},
    };
    for (const KillPoint& point : points) {
        SCOPED_TRACE(point.what);
        testsupport::ResetSeams();
        // The previous round's database is removed, so every round starts from a freshly built and
        // freshly damaged file.
        fs::remove(Host("C:\\Data\\velquor.mdb"));
        MakeMainDatabase("C:\\Data\\velquor.mdb");
        const fs::path file = Host("C:\\Data\\velquor.mdb");
        daotest::DamageTable(file, "Versionsinfo");
        const std::string damaged = ReadBytes(file);
        // This watch blocks on reads; the poll below puts a bound on each wait instead.
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, Host("C:\\Data").c_str(), point.events), 0);

        // The child runs the repair alone and leaves with _exit, which skips atexit handlers and
        // static destructors it shares with the test process.
        const pid_t pid = ::fork();
        if (pid == 0) {
            DBRepair("C:\\Data\\velquor.mdb", Launcher.strDBPfad);
            ::_exit(0);
        }
        bool seen = false;
        alignas(inotify_event) char buffer[4096];
        while (!seen) {
            pollfd p{watch, POLLIN, 0};
            if (::poll(&p, 1, 60000) <= 0) break;
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (char* at = buffer; at < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(at);
                if (e->len && point.matches(e->name)) seen = true;
                at += sizeof(inotify_event) + e->len;
            }
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(watch);
        ASSERT_TRUE(seen) << "the repair never came there";

        // If the bytes changed, the file must be the repaired one: opened directly, without any
        // repair, it must show all 300 Kanton rows.
        if (ReadBytes(file) != damaged) {
            dao::Database db = GetDBEngine().OpenDatabase("C:\\Data\\velquor.mdb");
            EXPECT_EQ(Count(db, "Kanton"), 300);
        }
        // Opened the launcher's way, the database shows Kanton whole, whichever of the two files
        // is in place.
        EXPECT_EQ(Counts("C:\\Data\\velquor.mdb", Launcher.strDBPfad).first, 300);
        // A full repair after the kill must succeed and, as the loop below checks, remove whatever
        // the killed repair left behind.
        EXPECT_TRUE(DBRepair("C:\\Data\\velquor.mdb", Launcher.strDBPfad));
        EXPECT_TRUE(Messages().empty());
        for (const auto& e : fs::directory_iterator(Host("C:\\Data")))
            EXPECT_FALSE(leftOver(e.path().filename().string())) << e.path();
    }
}

// A repair in a data folder whose inherited access list shares it with the group: the backup
// folder, the backup copy and the repaired database get what the list gives, so that every
// member of the group goes on writing the database that one member's repair made.
TEST_F(DatabaseTest, WhatARepairMakesInASharedDataFolderKeepsTheListsRights) {
    ::umask(022);
    // The default list grants the group and "users" rwx with mask rwx. Because a default list
    // overrides the umask of 022, group write on the new files can only come from the list.
    acl_t shared = acl_from_text("u::rwx,g::rwx,g:users:rwx,m::rwx,o::---");
    ASSERT_NE(shared, nullptr);
    const int rc = acl_set_file(Host("C:\\Data").c_str(), ACL_TYPE_DEFAULT, shared);
    acl_free(shared);
    // The test is skipped on file systems that refuse a default list.
    if (rc != 0) GTEST_SKIP() << "no POSIX ACLs on this file system";
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    daotest::DamageTable(Host("C:\\Data\\velquor.mdb"), "Versionsinfo");
    EXPECT_EQ(Counts("C:\\Data\\velquor.mdb", Launcher.strDBPfad).first, 300);
    EXPECT_TRUE(Messages().empty());
    const auto backups = FilesMatching(Host("C:\\Data\\BACKUP"), ".*");
    ASSERT_EQ(backups.size(), 1u);
    // The list's mask is the file's group bits: write for the group's members.
    const struct {
        fs::path path;
        mode_t mask;
    } made[] = {{Host("C:\\Data\\velquor.mdb"), 06},
                {Host("C:\\Data\\BACKUP"), 07},
                {Host("C:\\Data\\BACKUP") / backups[0], 06}};
    for (const auto& m : made) {
        struct stat st {};
        ASSERT_EQ(::stat(m.path.c_str(), &st), 0) << m.path;
        // Bits 3 to 5 of st_mode are the group bits; when a file carries an extended list, these
        // show its mask.
        EXPECT_EQ((st.st_mode >> 3) & 07, m.mask) << m.path;
        acl_t list = acl_get_file(m.path.c_str(), ACL_TYPE_ACCESS);
        ASSERT_NE(list, nullptr);
        // acl_equiv_mode returns 0 only when plain mode bits can express the list, so a nonzero
        // result means the named entries survived.
        EXPECT_NE(acl_equiv_mode(list, nullptr), 0) << m.path << " carries the list";
        acl_free(list);
    }
}

// Damage is found where an operation meets it, reading or writing, and takes the road of damage
// found at the open; an open alone does not go looking for it in pages no one needs.
TEST_F(DatabaseTest, DamageIsRepairedWhereAnOperationMeetsIt) {
    // Each case pairs an operation with whether it should lead to a repair.
    struct Case {
        const char* what;
        std::function<void(dao::Database&)> operation;
        bool repaired;
    };
    const Case cases[] = {
        {"a read of the damaged table",
         [](dao::Database& db) { EXPECT_GT(Count(db, "Versionsinfo"), 200); }, true},
        {"a write to the damaged table",
         [](dao::Database& db) { db.Execute("UPDATE Versionsinfo SET Version = 'neu'"); }, true},
        {"a read of another table", [](dao::Database& db) { EXPECT_EQ(Count(db, "Kanton"), 300); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ResetSeams();
        fs::remove_all(Host("C:\\Data\\BACKUP"));
        fs::remove(Host("C:\\Data\\velquor.mdb"));
        MakeMainDatabase("C:\\Data\\velquor.mdb");
        daotest::DamageTable(Host("C:\\Data\\velquor.mdb"), "Versionsinfo");
        // runs counts how often the operation is invoked: 2 means it met damage, the repair ran
        // and the operation was run again; 1 means no repair.
        int runs = 0;
        Use("C:\\Data\\velquor.mdb", Launcher.strDBPfad, [&](dao::Database& db) {
            ++runs;
            c.operation(db);
        });
        EXPECT_TRUE(Messages().empty());
        EXPECT_EQ(runs, c.repaired ? 2 : 1);
        // The backup is looked up by pattern, since its GUID part differs on every run.
        EXPECT_EQ(FilesMatching(Host("C:\\Data\\BACKUP"), "velquor_[0-9a-f]{32}\\.mdb").size(),
                  c.repaired ? 1u : 0u);
    }
}

// After the repair the operation runs once more; what it meets then reaches the caller, as an
// error of the open after a repair does. An operation's own errors are no damage.
TEST_F(DatabaseTest, ErrorsOfTheOperationAfterARepairAndOfItsOwnReachTheCaller) {
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    const fs::path file = Host("C:\\Data\\velquor.mdb");
    daotest::DamageTable(file, "Versionsinfo");
    int runs = 0;
    // The second run damages the file again before reading, and the error from that run reaches
    // the caller instead of starting another repair; runs therefore stops at 2.
    EXPECT_EQ(daotest::JetError([&] {
                  Use("C:\\Data\\velquor.mdb", Launcher.strDBPfad, [&](dao::Database& db) {
                      if (++runs == 2) daotest::DamageTable(file, "Versionsinfo");
                      Count(db, "Versionsinfo");
                  });
              }),
              3343);
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(Messages().empty());

    testsupport::ResetSeams();
    runs = 0;
    EXPECT_EQ(daotest::JetError([&] {
                  // Reading a table that does not exist is the operation's own error, so it
                  // reaches the caller after a single run.
                  Use("C:\\Data\\velquor.mdb", Launcher.strDBPfad, [&](dao::Database& db) {
                      ++runs;
                      Count(db, "Steuerjahr");
                  });
              }),
              3078);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(FilesMatching(Host("C:\\Data\\BACKUP"), ".*").size(), 1u) << "no second repair";
}

// With an empty backup base, each repair's copy goes beside the database in C:\Data, and no BACKUP
// folder is ever created.
TEST_F(DatabaseTest, UserDatabaseWithEmptyBackupBaseKeepsEveryCopyBesideIt) {
    MakeMainDatabase(Launcher.strBKTOPfad);
    for (int round = 1; round <= 2; ++round) {
        // Looked up each time, as the launcher does.
        daotest::DamageTable(Host(Launcher.strBKTOPfad), "Versionsinfo");
        // Every round damages the file again, so each round makes one repair and one copy.
        EXPECT_EQ(Counts(Launcher.strBKTOPfad, "").first, 300);
    }
    EXPECT_TRUE(Messages().empty());
    // Two rounds leave two copies, told apart by their GUIDs.
    EXPECT_EQ(FilesMatching(Host("C:\\Data"), "bkto_[0-9a-f]{32}\\.qel").size(), 2u);
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\BACKUP")));
}

// A text file cannot be repaired. Two messages follow: the repair's error, with the path in
// capitals, and kRepairText naming DBOeffnen with the path as given. Then the launcher ends.
TEST_F(DatabaseTest, FileThatIsNoDatabaseCannotBeRepairedAndEndsTheLauncher) {
    machine.WriteFile("C:\\Data\\velquor.mdb", "Kanton;Jahr\nZH;2009\n");
    EXPECT_THROW(Open("C:\\Data\\velquor.mdb", Launcher.strDBPfad), ProgramEnded);

    ASSERT_EQ(Messages().size(), 2u);
    EXPECT_EQ(Messages()[0].text,
              "Unrecognized database format 'C:\\DATA\\VELQUOR.MDB'. 3343 DBRepair "
              ":C:\\DATA\\VELQUOR.MDB");
    EXPECT_EQ(Messages()[0].title, "");
    EXPECT_EQ(Messages()[0].flags, 0);
    EXPECT_EQ(Messages()[1].text, std::string(kRepairText) + "  DBOeffnen :C:\\Data\\velquor.mdb");
    EXPECT_EQ(Messages()[1].title, "DBRepair");
    EXPECT_EQ(Messages()[1].flags, 0);
    // The file stays as it was; its copy is in the backup folder.
    EXPECT_EQ(machine.ReadFile("C:\\Data\\velquor.mdb"), "Kanton;Jahr\nZH;2009\n");
    EXPECT_EQ(FilesMatching(Host("C:\\Data\\BACKUP"), "velquor_[0-9a-f]{32}\\.mdb").size(), 1u);
}

// Outcomes: kRepaired opens after a repair, kRepairFailed ends after the repair's two messages,
// and kOpenFailed ends on one message from the open itself.
TEST_F(DatabaseTest, DamagedTruncatedAndForeignFilesEitherOpenRepairedOrEndTheLauncher) {
    enum Outcome { kRepaired, kRepairFailed, kOpenFailed };
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        Outcome outcome;
    };
    const Case cases[] = {
        {"cut off after three quarters",
         [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) * 3 / 4); }, kRepaired},
        {"cut off inside its header", [](const fs::path& p) { fs::resize_file(p, 50); },
         kRepairFailed},
        {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }, kRepairFailed},
        {"header overwritten", [](const fs::path& p) { daotest::WriteGarbage(p, 1, 100); },
         kRepairFailed},
        {"a database of another engine",
         [](const fs::path& p) {
             // The file becomes exactly 4096 bytes: a 20-byte header followed by 4076 filler
             // bytes.
             std::ofstream(p, std::ios::binary | std::ios::trunc)
                 << std::string("\0\x01\0\0Standard Jet DB\0", 20) << std::string(4076, '\x5a');
         },
         kRepairFailed},
        {"a folder",
         [](const fs::path& p) {
             // A folder at the path makes the open itself fail, so no repair is attempted and no
             // backup is made.
             fs::remove(p);
             fs::create_directory(p);
         },
         kOpenFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::ResetSeams();
        // remove_all is used because the previous case may have left a folder at this path.
        fs::remove_all(Host("C:\\Data\\velquor.mdb"));
        MakeMainDatabase("C:\\Data\\velquor.mdb");
        c.spoil(Host("C:\\Data\\velquor.mdb"));
        if (c.outcome == kRepaired) {
            dao::Database db = Open("C:\\Data\\velquor.mdb", Launcher.strDBPfad);
            EXPECT_TRUE(Messages().empty());
            EXPECT_EQ(Launcher.strProcName, "DBRepair") << "a file cut short is refused at open";
            // The rows on the pages before the cut are back.
            for (const char* table : {"Kanton", "Versionsinfo"}) {
                EXPECT_GT(Count(db, table), 150) << table;
                EXPECT_LT(Count(db, table), 300) << table;
            }
            // A repaired case skips the failure checks below.
            continue;
        }
        EXPECT_THROW(Open("C:\\Data\\velquor.mdb", Launcher.strDBPfad), ProgramEnded);
        // A failed repair gives two messages, the repair's error and then kRepairText; a failed
        // open gives only its own.
        ASSERT_EQ(Messages().size(), c.outcome == kRepairFailed ? 2u : 1u);
        EXPECT_EQ(Messages().back().title, c.outcome == kRepairFailed ? "DBRepair" : "DBOeffnen");
        if (c.outcome == kRepairFailed)
            EXPECT_NE(Messages()[0].text.find(" 3343 DBRepair :C:\\DATA\\VELQUOR.MDB"),
                      std::string::npos)
                << Messages()[0].text;
        else
            EXPECT_NE(Messages()[0].text.find(" 3051 DBOeffnen :C:\\Data\\velquor.mdb"),
                      std::string::npos)
                << Messages()[0].text;
    }
}

// A missing file is reported once, under DBOeffnen, and no backup folder is made.
TEST_F(DatabaseTest, OtherFailuresAreShownWithoutRepair) {
    EXPECT_THROW(Open("C:\\Data\\velquor.mdb", Launcher.strDBPfad), ProgramEnded);
    ASSERT_EQ(Messages().size(), 1u);
    EXPECT_EQ(Messages()[0].text,
              "Could not find file 'C:\\Data\\velquor.mdb'. 3024 DBOeffnen :C:\\Data\\velquor.mdb");
    EXPECT_EQ(Messages()[0].title, "DBOeffnen");
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\BACKUP")));

    // Held exclusively by another program: reported, not repaired.
    testsupport::ResetSeams();
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    // The holder keeps an exclusive lock on the file. Its answer is checked first, so the lock is
    // in place before DBOeffnen runs.
    daotest::LockHolder holder(Host("C:\\Data\\velquor.mdb"),
                               "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
    ASSERT_EQ(holder.Answer(), "K\n");
    EXPECT_THROW(Open("C:\\Data\\velquor.mdb", Launcher.strDBPfad), ProgramEnded);
    ASSERT_EQ(Messages().size(), 1u);
    // The locked file is reported with the open's name and is not repaired.
    EXPECT_NE(Messages()[0].text.find(" 3356 DBOeffnen :C:\\Data\\velquor.mdb"), std::string::npos);
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\BACKUP")));
}

// A second connection stays open on the file while it is damaged, so the repair finds the lock
// file in use and stops before copying anything.
TEST_F(DatabaseTest, LockFileHeldByARunningProgramStopsTheRepair) {
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    dao::Database other = GetDBEngine().OpenDatabase("C:\\Data\\velquor.mdb");
    daotest::DamageTable(Host("C:\\Data\\velquor.mdb"), "Versionsinfo");
    const std::string damaged = ReadBytes(Host("C:\\Data\\velquor.mdb"));

    // Counts throws ProgramEnded after the repair's error and the kRepairText message; the file
    // stays as it was.
    EXPECT_THROW(Counts("C:\\Data\\velquor.mdb", Launcher.strDBPfad), ProgramEnded);
    ASSERT_EQ(Messages().size(), 2u);
    // The lock file comes before the path is put in capitals.
    EXPECT_EQ(Messages()[0].text, "Permission denied 70 DBRepair :C:\\Data\\velquor.mdb");
    EXPECT_EQ(Messages()[1].title, "DBRepair");
    EXPECT_EQ(ReadBytes(Host("C:\\Data\\velquor.mdb")), damaged);
    EXPECT_FALSE(fs::exists(Host("C:\\Data\\BACKUP")));
}

// DBRepair is called directly while another process holds an exclusive lock. It returns false and
// shows nothing, yet the backup copy made before the compaction remains.
TEST_F(DatabaseTest, CompactRefusedByAnExclusiveHolderFailsSilently) {
    MakeMainDatabase("C:\\Data\\velquor.mdb");
    const std::string before = ReadBytes(Host("C:\\Data\\velquor.mdb"));
    {
        // The holder is released at the end of this block, before the file's bytes are compared.
        daotest::LockHolder holder(Host("C:\\Data\\velquor.mdb"),
                                   "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE");
        ASSERT_EQ(holder.Answer(), "K\n");
        EXPECT_FALSE(DBRepair("C:\\Data\\velquor.mdb", Launcher.strDBPfad));
    }
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(Launcher.strProcName, "DBRepair");
    EXPECT_EQ(ReadBytes(Host("C:\\Data\\velquor.mdb")), before);
    EXPECT_EQ(FilesMatching(Host("C:\\Data\\BACKUP"), "velquor_[0-9a-f]{32}\\.mdb").size(), 1u);
}

// Without a GUID the backup copy's name has none; the compacted file's name is a temporary's and
// meets nothing.
TEST_F(DatabaseTest, WithoutGuidsTheCopyHasAnEmptyGuidPart) {
    MakeMainDatabase(Launcher.strBKTOPfad);
    daotest::DamageTable(Host(Launcher.strBKTOPfad), "Versionsinfo");
    const std::string damaged = ReadBytes(Host(Launcher.strBKTOPfad));
    SetGuidSource([]() -> std::string { throw std::runtime_error("no GUID"); });
    EXPECT_EQ(NewGuidString(), "");

    EXPECT_EQ(Counts(Launcher.strBKTOPfad, "").first, 300);
    EXPECT_TRUE(Messages().empty());
    // With an empty base and no GUID, the copy beside the database is named "bkto_.qel".
    EXPECT_EQ(ReadBytes(Host("C:\\Data\\bkto_.qel")), damaged);
}

// The default source yields 32 uppercase hex digits, different on each call. A registry-form GUID
// loses its braces and dashes and is put in capitals, while text that is no GUID yields "".
TEST(NewGuidStringTest, ThirtyTwoCapitalHexDigits) {
    SetGuidSource({});
    const std::string a = NewGuidString();
    const std::string b = NewGuidString();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{32}"))) << a;
    EXPECT_NE(a, b);
    SetGuidSource([] { return std::string("{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"); });
    EXPECT_EQ(NewGuidString(), "0A1B2C3D4E5F60718293A4B5C6D7E8F9");
    SetGuidSource([] { return std::string("{not-a-guid}"); });
    EXPECT_EQ(NewGuidString(), "");
    // The default source is restored so later tests draw real GUIDs.
    SetGuidSource({});
}

}  // namespace
