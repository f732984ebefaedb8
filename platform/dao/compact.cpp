// Compacting: a new file is made from the old one's schema and rows, as Jet's compact-and-
// repair did. The old file is only read.
//
// A sound file is copied by SQLite's own compacting copy (VACUUM INTO), which reads every page of
// every table and index and fails on one that is damaged. It moves records as they are stored,
// without reading them: the file layer below it checks the records of each page as the copy reads
// the page, so that a record no one could read fails the copy as a damaged page does. Checking
// the file as a whole besides, as SQLite's own check does, would read it a second time and cost
// half as much again as the copy.
//
// A damaged file is salvaged table by table. The rows that can still be read are copied in
// row-id order, one readable stretch at a time and inside SQLite (INSERT ... SELECT): a stretch
// runs up to the first row whose row id cannot be read. When a page of a table cannot be read,
// the rows after that page are found again by seeking to higher row ids (doubling the step until
// a seek succeeds, then narrowing down to the first readable row), so one damaged page costs only
// its own rows. A stretch whose row ids read but one of whose rows does not is copied row by row
// instead, up to that row; that is also how every stretch was once copied, and both keep the same
// rows.
//
// The new file is written in the target's folder under a temporary name and takes the target's
// name only once it is whole and on disk (see NewFile).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "platform/dao/internal.h"
#include "platform/files/beneath.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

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
    bool database;       // the old database file itself (opened read-only), not a journal
                         // nor a file being written
    bool records;        // its pages' records are checked as they are read (URI "records=1")
    int reserved;        // bytes at the end of each page that are not the b-tree's
};

// Reads a variable-length number that must end before `end`; its length, 0 when it does not.
int Varint(const unsigned char* p, const unsigned char* end, std::uint64_t* value) {
    std::uint64_t v = 0;
    for (int i = 0; i < 9; ++i) {
        if (p + i >= end) return 0;
        if (i == 8) {
            *value = v << 8 | p[i];
            return 9;
        }
        v = v << 7 | (p[i] & 0x7F);
        if (!(p[i] & 0x80)) {
            *value = v;
            return i + 1;
        }
    }
    return 0;
}

// Whether every record on a b-tree page that holds records (a table's leaf page, an index's
// page) holds together: its header no longer than the record and the sizes its header gives
// adding up to the record's length. SQLite's compacting copy moves records without reading them;
// this is what reading them would find wrong. A page of another kind passes.
bool RecordsHold(const unsigned char* page, int size, int usable, bool first) {
    const int h = first ? 100 : 0;
    if (usable < 480 || usable > size || h + 12 > size) return true;
    const unsigned char type = page[h];
    if (type != 0x0D && type != 0x0A && type != 0x02) return true;
    const bool table = type == 0x0D;
    const int cells = page[h + 3] << 8 | page[h + 4];
    const int pointers = h + (type == 0x02 ? 12 : 8);
    if (pointers + 2 * cells > usable) return false;
    const std::uint64_t maxLocal = table ? usable - 35 : (usable - 12) * 64 / 255 - 23;
    const std::uint64_t minLocal = (usable - 12) * 32 / 255 - 23;
    const unsigned char* end = page + usable;
    for (int i = 0; i < cells; ++i) {
        const int at = page[pointers + 2 * i] << 8 | page[pointers + 2 * i + 1];
        const unsigned char* p = page + at + (type == 0x02 ? 4 : 0);
        if (at < pointers || p >= end) return false;
        std::uint64_t payload = 0, rowid = 0, header = 0;
        int n = Varint(p, end, &payload);
        if (!n) return false;
        p += n;
        if (table) {
            if (!(n = Varint(p, end, &rowid))) return false;
            p += n;
        }
        std::uint64_t local = payload;
        if (payload > maxLocal) {
            local = minLocal + (payload - minLocal) % (usable - 4);
            if (local > maxLocal) local = minLocal;
        }
        if (local > static_cast<std::uint64_t>(end - p)) return false;
        if (!(n = Varint(p, p + local, &header)) || header < static_cast<std::uint64_t>(n) ||
            header > payload)
            return false;
        if (header > local) continue;  // a header that goes on in the overflow pages
        std::uint64_t values = 0;
        for (const unsigned char *t = p + n, *stop = p + header; t < stop;) {
            std::uint64_t serial = 0;
            const int m = Varint(t, stop, &serial);
            if (!m) return false;
            t += m;
            static constexpr std::uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
            values += serial < 12 ? kFixed[serial] : (serial - 12) / 2;
        }
        if (header + values != payload) return false;
    }
    return true;
}

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int Close(sqlite3_file* f) {
    sqlite3_file* real = Real(f);
    return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int Read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
    const int rc = Real(f)->pMethods->xRead(Real(f), buf, amount, offset);
    auto* file = reinterpret_cast<File*>(f);
    if (rc == SQLITE_OK && file->records && amount >= 512 && (amount & (amount - 1)) == 0) {
        const auto* page = static_cast<const unsigned char*>(buf);
        if (offset == 0) file->reserved = page[20];
        if (!RecordsHold(page, amount, amount - file->reserved, offset == 0))
            return SQLITE_IOERR_READ;
    }
    if (rc != SQLITE_IOERR_SHORT_READ || !file->database) return rc;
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
    file->database = (flags & SQLITE_OPEN_MAIN_DB) && (flags & SQLITE_OPEN_READONLY);
    file->records = file->database && name && sqlite3_uri_boolean(name, "records", 0);
    file->reserved = 0;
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
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { sqlite3_close_v2(db); }
};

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

bool Prepare(sqlite3* db, const std::string& sql, Prepared* p) {
    return sqlite3_prepare_v2(db, sql.c_str(), -1, &p->s, nullptr) == SQLITE_OK && p->s;
}

// The new file: a temporary of the file floor's rule in the target's folder, named after the
// target and held open, whose lock tells every sweep that this compaction is at work. SQLite
// writes it by its name; it takes the target's name when whole and on disk, in one rename that
// never replaces a file. A compaction that is killed leaves its temporary (and the journal that
// SQLite kept beside it) without a lock, and the next compaction into the folder, like every
// whole-file writer's sweep there, removes them. A compaction that fails removes its own.
class NewFile {
  public:
    NewFile(const fs::path& folder, std::string_view dst, const std::string& name) : dst_(dst) {
        dir_ = plat::files::UniqueFd(plat::files::OpenTrustedFolder(folder));
        if (!dir_) Fail(errno);
        plat::temporaries::RemoveDeadWriters(dir_.get(), ".~w");
        if (const int err = plat::temporaries::MakeTemporary(
                dir_.get(), plat::temporaries::WriterStem(name), 0644, &file_, &temp_))
            Fail(err);
        // SQLite writes the file by name: the name in the folder held open, by that folder's
        // own path (Publish checks that it wrote the file held here).
        std::error_code ec;
        const fs::path held = fs::read_symlink("/proc/self/fd/" + std::to_string(dir_.get()), ec);
        path_ = (ec ? folder : held) / temp_;
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (published_) return;
        ::unlinkat(dir_.get(), temp_.c_str(), 0);
        ::unlinkat(dir_.get(), (temp_ + "-journal").c_str(), 0);
    }

    const fs::path& Path() const { return path_; }

    // Empty again, for a second way of making it.
    void Empty() {
        if (::ftruncate(file_.get(), 0) != 0) Fail(errno);
    }

    // Gives the whole file the target's name: 3204 when a file of that name has come up since.
    void Publish(const std::string& name) {
        if (const int err = plat::files::NameTemporary(dir_.get(), file_.get(), temp_, name, false))
            Fail(err);
        published_ = true;
    }

  private:
    // The Jet error for a failure of the new file.
    [[noreturn]] void Fail(int err) const {
        switch (err) {
            case EEXIST:
                RaiseJet(errDatabaseExists, kEngineSource);
            case EACCES:
            case EPERM:
            case EROFS:
                RaiseNoAccess(dst_, kEngineSource);
            case ENOSPC:
            case EDQUOT:
                RaiseJet(errDiskFull, kEngineSource);
            default:
                RaiseJet(errDiskOrNetwork, kEngineSource);
        }
    }

    std::string_view dst_;
    plat::files::UniqueFd dir_;
    plat::files::UniqueFd file_;
    std::string temp_;
    fs::path path_;
    bool published_ = false;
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
// anything else counts as an object that cannot be made. So does one that names the old file's
// schema, which the new file's connection holds read-only.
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
    if ((rc & 0xFF) == SQLITE_READONLY) return SQLITE_ERROR;
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void TryExec(sqlite3* db, const std::string& sql, const ErrorContext& ctx) {
    int rc = ExecDefinition(db, sql);
    if (rc != SQLITE_OK && !Skippable(rc)) RaiseSqlite(db, rc, ctx);
}

// The old file as the new file's connection attaches it: read-only, through the strict layer.
constexpr const char* kOld = "old";

std::string ReadOnlyUri(const std::string& host) {
    std::string uri = "file:";
    for (unsigned char c : host) {
        if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            uri += esc;
        }
    }
    const char* vfs = strict::Vfs();
    return uri + "?mode=ro" + (vfs ? std::string("&vfs=") + vfs : std::string());
}

// Copies one table's readable rows. Row ids are read and rows probed on the old file's own
// connection (`src`); rows are written through the new file's connection (`dst`), where the old
// file is attached for the stretches. Each stretch is a statement, and a transaction, of its
// own: a statement that meets damage takes back what it wrote and nothing else.
class TableCopy {
  public:
    TableCopy(sqlite3* src, sqlite3* dst, const SchemaEntry& table, bool rowByRow,
              const ErrorContext& dstCtx)
        : src_(src), dst_(dst), dstCtx_(dstCtx), rowByRow_(rowByRow) {
        rowid_ = plat::UpperCase(table.sql).find("WITHOUT ROWID") == std::string::npos &&
                 plat::UpperCase(table.sql).rfind("CREATE VIRTUAL", 0) == std::string::npos;
        std::vector<std::string> columns;
        {
            Prepared s;
            if (Prepare(src_, "SELECT name, hidden FROM pragma_table_xinfo(?1)", &s)) {
                sqlite3_bind_text(s.s, 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(s.s) == SQLITE_ROW)
                    if (sqlite3_column_int(s.s, 1) == 0) columns.push_back(ColumnText(s.s, 0));
            }
        }
        if (columns.empty()) return;
        std::string list, marks;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            list += (i ? ", " : "") + Quote(columns[i]);
            marks += i ? ", ?" : "?";
        }
        const std::string rowid = rowid_ ? "rowid, " : "";
        const std::string order = rowid_ ? " NOT INDEXED WHERE rowid >= ?1 ORDER BY rowid" : "";
        const std::string target =
            "INSERT INTO main." + Quote(table.name) + " (" + rowid + list + ")";
        if (!Prepare(src_, "SELECT " + rowid + list + " FROM " + Quote(table.name) + order,
                     &select_))
            return;
        int rc = sqlite3_prepare_v2(
            dst_, (target + " VALUES (" + (rowid_ ? "?, " : "") + marks + ")").c_str(), -1,
            &insert_.s, nullptr);
        if (rc != SQLITE_OK && !Skippable(rc)) RaiseSqlite(dst_, rc, dstCtx_);
        if (rc != SQLITE_OK) return;
        if (rowid_) Prepare(src_, "SELECT rowid FROM " + Quote(table.name) + order, &keys_);
        std::string stretch =
            target + " SELECT " + rowid + list + " FROM " + kOld + "." + Quote(table.name) + order;
        if (rowid_) stretch += " LIMIT ?2";
        Prepare(dst_, stretch, &stretch_);
    }

    void Run() {
        if (!select_.s || !insert_.s) return;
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

    // Copies rows from a row id on until the end or the first row that cannot be read.
    ScanResult Scan(std::int64_t from) {
        if (rowByRow_ || !stretch_.s) return ScanRows(from);
        if (!rowid_) return Stretch(0, -1) ? ScanResult{true, true, 0} : ScanRows(from);
        // The row ids as far as they read; the rows behind them are then read as one stretch,
        // which ends on the last of them without a step further into the damage.
        ScanResult keys;
        std::int64_t count = 0;
        sqlite3_reset(keys_.s);
        sqlite3_bind_int64(keys_.s, 1, from);
        int rc;
        while ((rc = sqlite3_step(keys_.s)) == SQLITE_ROW) {
            const std::int64_t id = sqlite3_column_int64(keys_.s, 0);
            if (!keys.any || id > keys.last) keys.last = id;
            keys.any = true;
            ++count;
        }
        keys.done = rc == SQLITE_DONE;
        sqlite3_reset(keys_.s);
        if (count == 0 || Stretch(from, count)) return keys;
        return ScanRows(from);
    }

    // Copies `count` rows from a row id on (all of them: -1) in one statement; false, with
    // nothing written, when one of them cannot be read or written.
    bool Stretch(std::int64_t from, std::int64_t count) {
        sqlite3_reset(stretch_.s);
        if (rowid_) {
            sqlite3_bind_int64(stretch_.s, 1, from);
            sqlite3_bind_int64(stretch_.s, 2, count);
        }
        const int rc = sqlite3_step(stretch_.s);
        sqlite3_reset(stretch_.s);
        return rc == SQLITE_DONE;
    }

    // The same, one row after the other, in a transaction of the new file alone.
    ScanResult ScanRows(std::int64_t from) {
        ScanResult r;
        Exec(dst_, "BEGIN", dstCtx_);
        sqlite3_reset(select_.s);
        if (rowid_) sqlite3_bind_int64(select_.s, 1, from);
        int n = sqlite3_column_count(select_.s);
        int rc;
        while ((rc = sqlite3_step(select_.s)) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i)
                sqlite3_bind_value(insert_.s, i + 1, sqlite3_column_value(select_.s, i));
            int ins = sqlite3_step(insert_.s);
            sqlite3_reset(insert_.s);
            if (ins != SQLITE_DONE && !Skippable(ins)) {
                sqlite3_reset(select_.s);
                RaiseSqlite(dst_, ins, dstCtx_);
            }
            // The highest row id read: a damaged page can hand out row ids out of order, and the
            // next seek must get past every row this scan has already seen.
            if (rowid_) {
                const std::int64_t id = sqlite3_column_int64(select_.s, 0);
                if (!r.any || id > r.last) r.last = id;
            }
            r.any = true;
        }
        r.done = rc == SQLITE_DONE;
        sqlite3_reset(select_.s);
        Exec(dst_, "COMMIT", dstCtx_);
        return r;
    }

    // Whether a seek to a row id reaches readable rows (or the end). A seek that lands on a row
    // below the one sought is in a damaged page and has not got past it.
    bool Probe(std::int64_t at) {
        sqlite3_reset(select_.s);
        sqlite3_bind_int64(select_.s, 1, at);
        int rc = sqlite3_step(select_.s);
        const bool readable =
            rc == SQLITE_DONE || (rc == SQLITE_ROW && sqlite3_column_int64(select_.s, 0) >= at);
        sqlite3_reset(select_.s);
        return readable;
    }

    sqlite3* src_;
    sqlite3* dst_;
    ErrorContext dstCtx_;
    bool rowByRow_;
    bool rowid_ = true;
    Prepared select_, insert_, keys_, stretch_;
};

std::int64_t PragmaNumber(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::int64_t n = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

// The old file read-only, through the strict layer.
void OpenOld(const std::string& path, int busy, Handle* h, const ErrorContext& ctx) {
    int rc = sqlite3_open_v2(path.c_str(), &h->db,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             strict::Vfs());
    if (rc != SQLITE_OK) RaiseSqlite(h->db, rc, ctx);
    ConfigureConnection(h->db, busy);
}

// SQLite's own compacting copy of the old file into the new one, read through the strict layer
// with the records of every page checked as it is read (see RecordsHold). True when the copy is
// done; otherwise the new file is empty again. Another program's lock on the file is raised.
bool CopyWhole(const std::string& srcHost, int busy, NewFile& out, const ErrorContext& srcCtx) {
    Handle copy;
    int rc = sqlite3_open_v2(
        (ReadOnlyUri(srcHost) + "&records=1").c_str(), &copy.db,
        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(copy.db, rc, srcCtx);
    ConfigureConnection(copy.db, busy);
    rc = SQLITE_ERROR;
    {
        Prepared vacuum;
        if (Prepare(copy.db, "VACUUM INTO ?1", &vacuum)) {
            sqlite3_bind_text(vacuum.s, 1, out.Path().c_str(), -1, SQLITE_TRANSIENT);
            rc = sqlite3_step(vacuum.s);
        }
    }
    if (rc == SQLITE_DONE) return true;
    const int primary = rc & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_NOMEM)
        RaiseSqlite(copy.db, rc, srcCtx);
    out.Empty();
    return false;
}

// Salvages the old file's readable schema and rows into the empty new file.
void Salvage(sqlite3* in, const std::string& srcHost, const std::vector<SchemaEntry>& schema,
             int busy, NewFile& made, bool rowByRow, const ErrorContext& srcCtx,
             const ErrorContext& dstCtx) {
    const std::int64_t pageSize = PragmaNumber(in, "PRAGMA page_size");
    const std::int64_t userVersion = PragmaNumber(in, "PRAGMA user_version");
    const std::int64_t applicationId = PragmaNumber(in, "PRAGMA application_id");

    Handle out;
    int rc = sqlite3_open_v2(
        made.Path().c_str(), &out.db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
        nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(out.db, rc, dstCtx);
    ConfigureConnection(out.db, busy);
    if (pageSize >= 512 && pageSize <= 65536)
        Exec(out.db, ("PRAGMA page_size = " + std::to_string(pageSize)).c_str(), dstCtx);
    // Nobody else sees the file before it is whole, and the whole of it goes to disk before it
    // takes the target's name. The indexes are made again at the end, from every row: a cache of
    // 64 MiB sorts those of a large table in memory.
    Exec(out.db,
         "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF; PRAGMA cache_size = -65536",
         dstCtx);
    Exec(out.db, ("PRAGMA user_version = " + std::to_string(userVersion)).c_str(), dstCtx);
    Exec(out.db, ("PRAGMA application_id = " + std::to_string(applicationId)).c_str(), dstCtx);
    {
        // The old file is read as its own connection reads it (see OpenOld and the caller).
        Exec(out.db, "PRAGMA writable_schema = ON", dstCtx);
        Prepared attach;
        if (!Prepare(out.db, std::string("ATTACH ?1 AS ") + kOld, &attach))
            RaiseSqlite(out.db, sqlite3_errcode(out.db), dstCtx);
        const std::string uri = ReadOnlyUri(srcHost);
        sqlite3_bind_text(attach.s, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(attach.s);
        if (rc != SQLITE_DONE) RaiseSqlite(out.db, rc, srcCtx);
    }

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
    for (const SchemaEntry* t : tables) TableCopy(in, out.db, *t, rowByRow, dstCtx).Run();

    Exec(out.db, "BEGIN", dstCtx);
    // Counters go on from where they stood, not from the highest row that survived. A file
    // without counters has no sqlite_sequence, and the statements do not prepare; nor do they
    // when none of the tables with a counter could be made again.
    Prepared seq, up, ins;
    if (Prepare(in, "SELECT name, seq FROM sqlite_sequence", &seq) &&
        Prepare(out.db, "UPDATE main.sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1",
                &up) &&
        Prepare(out.db, "INSERT INTO main.sqlite_sequence (name, seq) VALUES (?1, ?2)", &ins)) {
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
        sqlite3_reset(seq.s);
    }
    for (const char* kind : {"index", "view", "trigger"})
        for (const SchemaEntry& e : schema)
            if (e.type == kind && !internal(e.name)) TryExec(out.db, e.sql, dstCtx);
    Exec(out.db, "COMMIT", dstCtx);
}

}  // namespace

namespace detail {

void Compact(std::string_view src, std::string_view dst, int busy, CompactRoad road) {
    const Place srcPlace = LocateExisting(src, false);
    const std::string srcHost = srcPlace.SqlitePath();
    auto d = plat::files::ResolveForWrite(dst);
    if (!d) NotAValidPath(dst);
    fs::path dstHost(*d);
    if (fs::exists(dstHost)) RaiseJet(errDatabaseExists, kEngineSource);
    if (!IsDir(dstHost.parent_path())) NotAValidPath(dst);
    if (LockFileInUse(srcPlace.folder->get(), srcPlace.LockFileName()))
        RaiseInUse(src, kEngineSource);

    ErrorContext srcCtx{Op::Compact, src, {}, kEngineSource};
    Handle in;
    OpenOld(srcHost, busy, &in, srcCtx);
    // A file cut short claims more pages in its header than it has, and SQLite refuses to read
    // any of it; with this switch it reads the pages that are there. The connection is read-only,
    // so the switch cannot change the file.
    Exec(in.db, "PRAGMA writable_schema = ON", srcCtx);
    // One read transaction, held to the end: no other program writes the file meanwhile, so the
    // check, the copy and the salvage all see the same file.
    Exec(in.db, "BEGIN", srcCtx);

    std::vector<SchemaEntry> schema;
    {
        Stmt s(in.db,
               "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid",
               srcCtx);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            schema.push_back(
                {ColumnText(s.get(), 0), ColumnText(s.get(), 1), ColumnText(s.get(), 2)});
        if (rc != SQLITE_DONE) RaiseSqlite(in.db, rc, srcCtx);
    }

    ErrorContext dstCtx{Op::Write, dst, {}, kEngineSource};
    NewFile made(dstHost.parent_path(), dst, dstHost.filename().string());
    const bool copied = road == CompactRoad::Auto && CopyWhole(srcHost, busy, made, srcCtx);
    if (!copied)
        Salvage(in.db, srcHost, schema, busy, made, road == CompactRoad::SalvageRowByRow, srcCtx,
                dstCtx);
    made.Publish(dstHost.filename().string());
    sqlite3_exec(in.db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace detail

void DBEngine::CompactDatabase(std::string_view src, std::string_view dst) const {
    detail::Compact(src, dst, BusyTimeout(lockRetry_, lockDelayMs_), detail::CompactRoad::Auto);
}

}  // namespace dao
