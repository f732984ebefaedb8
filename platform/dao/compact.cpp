// Compacting: a new file is built from the old one's schema and rows, as Jet's compact-and-
// repair did. The old file is only read. Where it is damaged, the copy takes what can still be
// read: a table is read in row-id order, and when a page of it cannot be read, the rows after
// that page are found again by seeking to higher row ids (doubling the step until a seek
// succeeds, then narrowing down to the first readable row), so one damaged page costs only its
// own rows.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/dao/internal.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"

namespace dao {
namespace {

using namespace detail;

// The old file is read through a file layer of its own that refuses a read the file cannot
// satisfy whole. SQLite takes a short read for a page of zeros, and a file cut off inside a page
// or before its last pages would hand out zeros as data: a cell of zeros is a row of Nulls with
// row id 0, an overflow page of zeros the missing end of a text. A refused read makes the page
// unreadable instead, and the copy skips its rows as it skips any damaged page.
namespace strict {

constexpr const char* kName = "velquor-strict-read";

struct File {
    sqlite3_file base;
    sqlite3_file* real;  // the underlying file, allocated right behind this struct
    bool database;       // the database file itself, not a journal
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int Close(sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    const int rc = Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
    if (rc != SQLITE_IOERR_SHORT_READ || !reinterpret_cast<File*>(f)->database) return rc;
    // The start of a file that is no database at all (an empty one, a letter, one whose header
    // is not whole) is left to SQLite to judge; that of a database cut off inside its first page
    // is damaged.
    static constexpr char kMagic[] = "SQLite format 3";
    constexpr sqlite3_int64 kHeader = 100;
    sqlite3_int64 size = 0;
    if (offset == 0 &&
        (amount <= kHeader || std::memcmp(buf, kMagic, sizeof kMagic) != 0 ||
         Real(f)->pMethods->xFileSize(Real(f), &size) != SQLITE_OK || size < kHeader))
        return rc;
    return SQLITE_IOERR_READ;
}
int Write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xWrite(Real(f), buf, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) { return Real(f)->pMethods->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) {
    return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
    return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) {
    return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag);
}
// Memory-mapped pages would bypass the read check: none are handed out.
int Fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
}
int Unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

sqlite3_vfs g_vfs;

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->base.pMethods = nullptr;
    file->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = base->xOpen(base, name, file->real, flags, outFlags);
    if (file->real->pMethods) file->base.pMethods = &kMethods;
    return rc;
}

// The file layer's name, registered on first use (not as the default).
const char* Vfs() {
    static const bool registered = [] {
        sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
        if (!base) return false;
        g_vfs = *base;
        g_vfs.iVersion = std::min(base->iVersion, 3);
        g_vfs.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
        g_vfs.zName = kName;
        g_vfs.pNext = nullptr;
        g_vfs.pAppData = base;
        g_vfs.xOpen = Open;
        // Every other call goes to the underlying layer, which finds itself through its own
        // argument only in xOpen; the rest take the layer as it was copied.
        return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
    }();
    return registered ? kName : nullptr;
}

}  // namespace strict

// Closes a connection on every way out.
struct Handle {
    sqlite3* db = nullptr;
    ~Handle() { sqlite3_close_v2(db); }
};

// Removes the new file on every way out but success: a half-built copy would stand in the way
// of the next attempt (3204) and could be taken for a whole one.
struct NewFile {
    fs::path path;
    bool keep = false;
    ~NewFile() {
        std::error_code ec;
        if (!keep) fs::remove(path, ec);
    }
};

struct SchemaEntry {
    std::string type, name, sql;
};

std::string ColumnText(sqlite3_stmt* s, int col) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? p : "";
}

// Errors of the target that mean "this object cannot be made" rather than "the disk failed".
bool Skippable(int rc) {
    int primary = rc & 0xFF;
    return primary == SQLITE_ERROR || primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH;
}

// Runs one object's definition from the old file's schema in the new file. The text is whatever
// the old file's bytes say, and a damaged or forged file can say more than one CREATE statement
// ("...; COMMIT; ATTACH 'elsewhere' ..."): only a text that is a single CREATE statement runs,
// anything else counts as an object that cannot be made.
int ExecDefinition(sqlite3* db, const std::string& sql) {
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (!plat::EqualsNoCase(std::string_view(sql).substr(i, 6), "CREATE")) return SQLITE_ERROR;
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, &tail);
    if (rc != SQLITE_OK) return rc;
    if (!s) return SQLITE_ERROR;
    // What follows may only be blanks, semicolons and comments: nothing that prepares.
    sqlite3_stmt* more = nullptr;
    const int tailRc = sqlite3_prepare_v2(
        db, tail, static_cast<int>(sql.c_str() + sql.size() - tail), &more, nullptr);
    if (tailRc != SQLITE_OK || more) {
        sqlite3_finalize(more);
        sqlite3_finalize(s);
        return SQLITE_ERROR;
    }
    rc = sqlite3_step(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A statement finalized on every way out: one left unfinalized keeps its connection alive
// after sqlite3_close_v2, and with it the source file's read lock, for as long as the process
// runs.
struct Prepared {
    sqlite3_stmt* s = nullptr;
    Prepared() = default;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared() { sqlite3_finalize(s); }
};

bool Prepare(sqlite3* db, const char* sql, Prepared* p) {
    return sqlite3_prepare_v2(db, sql, -1, &p->s, nullptr) == SQLITE_OK && p->s;
}

void TryExec(sqlite3* db, const std::string& sql, const ErrorContext& ctx) {
    int rc = ExecDefinition(db, sql);
    if (rc != SQLITE_OK && !Skippable(rc)) RaiseSqlite(db, rc, ctx);
}

class TableCopy {
  public:
    TableCopy(sqlite3* src, sqlite3* dst, const SchemaEntry& table, const ErrorContext& dstCtx)
        : src_(src), dst_(dst), dstCtx_(dstCtx) {
        rowid_ = plat::UpperCase(table.sql).find("WITHOUT ROWID") == std::string::npos &&
                 plat::UpperCase(table.sql).rfind("CREATE VIRTUAL", 0) == std::string::npos;
        std::vector<std::string> columns;
        {
            sqlite3_stmt* s = nullptr;
            if (sqlite3_prepare_v2(src_, "SELECT name, hidden FROM pragma_table_xinfo(?1)", -1, &s,
                                   nullptr) == SQLITE_OK) {
                sqlite3_bind_text(s, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(s) == SQLITE_ROW)
                    if (sqlite3_column_int(s, 1) == 0) columns.push_back(ColumnText(s, 0));
            }
            sqlite3_finalize(s);
        }
        if (columns.empty()) return;
        std::string list, marks;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            list += (i ? ", " : "") + Quote(columns[i]);
            marks += i ? ", ?" : "?";
        }
        std::string select =
            "SELECT " + std::string(rowid_ ? "rowid, " : "") + list + " FROM " + Quote(table.name);
        if (rowid_) select += " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid";
        std::string insert = "INSERT INTO " + Quote(table.name) + " (" +
                             std::string(rowid_ ? "rowid, " : "") + list + ") VALUES (" +
                             std::string(rowid_ ? "?, " : "") + marks + ")";
        if (sqlite3_prepare_v2(src_, select.c_str(), -1, &select_, nullptr) != SQLITE_OK) return;
        int rc = sqlite3_prepare_v2(dst_, insert.c_str(), -1, &insert_, nullptr);
        if (rc != SQLITE_OK && !Skippable(rc)) {
            // A constructor that throws runs no destructor.
            sqlite3_finalize(select_);
            select_ = nullptr;
            RaiseSqlite(dst_, rc, dstCtx_);
        }
    }
    ~TableCopy() {
        sqlite3_finalize(select_);
        sqlite3_finalize(insert_);
    }

    void Run() {
        if (!select_ || !insert_) return;
        if (!rowid_) {
            Scan(0);
            return;
        }
        constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        std::int64_t from = kMin;
        for (;;) {
            ScanResult r = Scan(from);
            if (r.done) return;
            if (r.any) {
                if (r.last == kMax) return;
                // The next row lies on a page that cannot be read. A damaged page may hand out
                // row ids out of order; the search must still move on, or it would read the
                // same rows for ever.
                const bool moved = r.last >= from;
                from = moved ? r.last + 1 : from + 1;
                if (moved && Probe(from)) continue;
            }
            // Skip the damaged stretch: double the step until a seek works, then narrow down.
            // From the lowest row id the doublings end at -1 without reaching the positive ids
            // that tables use; there they start again with a step of one.
            std::int64_t bad = from;
            std::int64_t good = 0;
            bool found = false;
            for (int step = 0; step < 63; ++step) {
                std::int64_t jump = std::int64_t{1} << step;
                if (bad > kMax - jump) break;
                std::int64_t next = bad + jump;
                if (Probe(next)) {
                    good = next;
                    found = true;
                    break;
                }
                bad = next;
                if (bad == -1) step = -1;
            }
            if (!found) return;
            while (good - bad > 1) {
                std::int64_t mid = bad + (good - bad) / 2;
                (Probe(mid) ? good : bad) = mid;
            }
            from = good;
        }
    }

  private:
    struct ScanResult {
        bool done = false;
        bool any = false;
        std::int64_t last = 0;
    };

    // Copies rows from a row id on until the end or the first page that cannot be read.
    ScanResult Scan(std::int64_t from) {
        ScanResult r;
        sqlite3_reset(select_);
        if (rowid_) sqlite3_bind_int64(select_, 1, from);
        int n = sqlite3_column_count(select_);
        int rc;
        while ((rc = sqlite3_step(select_)) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i)
                sqlite3_bind_value(insert_, i + 1, sqlite3_column_value(select_, i));
            int ins = sqlite3_step(insert_);
            sqlite3_reset(insert_);
            if (ins != SQLITE_DONE && !Skippable(ins)) RaiseSqlite(dst_, ins, dstCtx_);
            // The highest row id read: a damaged page can hand out row ids out of order, and the
            // next seek must get past every row this scan has already seen.
            if (rowid_) {
                const std::int64_t id = sqlite3_column_int64(select_, 0);
                if (!r.any || id > r.last) r.last = id;
            }
            r.any = true;
        }
        r.done = rc == SQLITE_DONE;
        sqlite3_reset(select_);
        return r;
    }

    // Whether a seek to a row id reaches readable rows (or the end). A seek that lands on a row
    // below the one sought is in a damaged page and has not got past it.
    bool Probe(std::int64_t at) {
        sqlite3_reset(select_);
        sqlite3_bind_int64(select_, 1, at);
        int rc = sqlite3_step(select_);
        const bool readable =
            rc == SQLITE_DONE || (rc == SQLITE_ROW && sqlite3_column_int64(select_, 0) >= at);
        sqlite3_reset(select_);
        return readable;
    }

    sqlite3* src_;
    sqlite3* dst_;
    ErrorContext dstCtx_;
    bool rowid_ = true;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

std::int64_t PragmaNumber(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::int64_t n = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

}  // namespace

void DBEngine::CompactDatabase(std::string_view src, std::string_view dst) const {
    fs::path srcHost = LocateExisting(src, false);
    auto d = plat::files::ResolveForWrite(dst);
    if (!d) NotAValidPath(dst);
    fs::path dstHost(*d);
    if (fs::exists(dstHost)) RaiseJet(errDatabaseExists, kEngineSource);
    if (!IsDir(dstHost.parent_path())) NotAValidPath(dst);
    if (LockFileInUse(LockFilePath(srcHost))) RaiseInUse(src, kEngineSource);

    const int busy = BusyTimeout(lockRetry_, lockDelayMs_);
    ErrorContext srcCtx{Op::Compact, src, {}, kEngineSource};
    Handle in;
    int rc = sqlite3_open_v2(srcHost.c_str(), &in.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             strict::Vfs());
    if (rc != SQLITE_OK) RaiseSqlite(in.db, rc, srcCtx);
    ConfigureConnection(in.db, busy);
    // A file cut short claims more pages in its header than it has, and SQLite refuses to read
    // any of it; with this switch it reads the pages that are there. The connection is read-only,
    // so the switch cannot change the file.
    Exec(in.db, "PRAGMA writable_schema = ON", srcCtx);
    // One read transaction: the copy is a consistent picture even while others wait to write.
    Exec(in.db, "BEGIN", srcCtx);

    std::vector<SchemaEntry> schema;
    {
        Stmt s(in.db,
               "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid",
               srcCtx);
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            schema.push_back(
                {ColumnText(s.get(), 0), ColumnText(s.get(), 1), ColumnText(s.get(), 2)});
        if (rc != SQLITE_DONE) RaiseSqlite(in.db, rc, srcCtx);
    }
    std::int64_t pageSize = PragmaNumber(in.db, "PRAGMA page_size");
    std::int64_t userVersion = PragmaNumber(in.db, "PRAGMA user_version");
    std::int64_t applicationId = PragmaNumber(in.db, "PRAGMA application_id");

    ErrorContext dstCtx{Op::Write, dst, {}, kEngineSource};
    NewFile made{dstHost};  // before `out`, so the connection closes before the file goes
    Handle out;
    rc = sqlite3_open_v2(dstHost.c_str(), &out.db,
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(out.db, rc, dstCtx);
    ConfigureConnection(out.db, busy);
    if (pageSize >= 512 && pageSize <= 65536)
        Exec(out.db, ("PRAGMA page_size = " + std::to_string(pageSize)).c_str(), dstCtx);
    Exec(out.db, "PRAGMA journal_mode = MEMORY", dstCtx);
    Exec(out.db, "BEGIN", dstCtx);
    Exec(out.db, ("PRAGMA user_version = " + std::to_string(userVersion)).c_str(), dstCtx);
    Exec(out.db, ("PRAGMA application_id = " + std::to_string(applicationId)).c_str(), dstCtx);

    auto internal = [](const std::string& name) {
        return plat::UpperCase(name.substr(0, 7)) == "SQLITE_";
    };
    std::vector<const SchemaEntry*> tables;
    for (const SchemaEntry& e : schema) {
        if (e.type != "table" || internal(e.name)) continue;
        rc = ExecDefinition(out.db, e.sql);
        if (rc == SQLITE_OK)
            tables.push_back(&e);
        else if (!Skippable(rc))
            RaiseSqlite(out.db, rc, dstCtx);
    }
    for (const SchemaEntry* t : tables) TableCopy(in.db, out.db, *t, dstCtx).Run();
    // Counters go on from where they stood, not from the highest row that survived. A file
    // without counters has no sqlite_sequence, and the statements do not prepare; nor do they
    // when none of the tables with a counter could be made again.
    Prepared seq, up, ins;
    if (Prepare(in.db, "SELECT name, seq FROM sqlite_sequence", &seq) &&
        Prepare(out.db, "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1", &up) &&
        Prepare(out.db, "INSERT INTO sqlite_sequence (name, seq) VALUES (?1, ?2)", &ins)) {
        while (sqlite3_step(seq.s) == SQLITE_ROW) {
            sqlite3_bind_value(up.s, 1, sqlite3_column_value(seq.s, 0));
            sqlite3_bind_value(up.s, 2, sqlite3_column_value(seq.s, 1));
            sqlite3_step(up.s);
            const bool updated = sqlite3_changes(out.db) != 0;
            sqlite3_reset(up.s);
            if (!updated) {
                sqlite3_bind_value(ins.s, 1, sqlite3_column_value(seq.s, 0));
                sqlite3_bind_value(ins.s, 2, sqlite3_column_value(seq.s, 1));
                sqlite3_step(ins.s);
                sqlite3_reset(ins.s);
            }
        }
    }
    for (const char* kind : {"index", "view", "trigger"})
        for (const SchemaEntry& e : schema)
            if (e.type == kind && !internal(e.name)) TryExec(out.db, e.sql, dstCtx);
    Exec(out.db, "COMMIT", dstCtx);
    made.keep = true;
    sqlite3_exec(in.db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace dao
