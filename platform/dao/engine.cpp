// The engine: opening, creating and checking database files; the database's SQL execution.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "platform/dao/internal.h"
#include "platform/files/files.h"

namespace dao {

namespace detail {

void Connection::Close() {
    if (db) {
        sqlite3_close_v2(db);
        db = nullptr;
    }
    ldb.Release();
}

sqlite3* Connection::Handle(const char* source) const {
    if (!db) RaiseJet(errObjectInvalid, source);
    return db;
}

namespace {

std::string FolderOf(std::string_view path) {
    auto pos = path.find_last_of("\\/");
    return std::string(pos == std::string_view::npos ? std::string_view() : path.substr(0, pos));
}

}  // namespace

void NotAValidPath(std::string_view path) {
    RaiseJet(errInvalidPath, kEngineSource, FolderOf(path));
}

bool IsDir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host file of an existing database, or the error Jet gave for a path that has none.
fs::path LocateExisting(std::string_view path, bool forWrite) {
    auto h = forWrite ? plat::files::ResolveForWrite(path) : plat::files::ResolveForRead(path);
    if (!h) NotAValidPath(path);
    fs::path host(*h);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
        const int err = errno;  // before IsDir's own stat
        if ((err == ENOENT || err == ENOTDIR) && !IsDir(host.parent_path())) NotAValidPath(path);
        if (err == ENOENT) RaiseJet(errFileNotFound, kEngineSource, std::string(path));
        RaiseNoAccess(path, kEngineSource);
    }
    if (S_ISDIR(st.st_mode)) RaiseNoAccess(path, kEngineSource);
    // SQLite would take an empty file for an empty database; Jet knew no such thing.
    if (st.st_size == 0) RaiseUnrecognized(path, kEngineSource);
    return host;
}

int BusyTimeout(long retry, long delayMs) {
    long long ms = static_cast<long long>(std::max(0L, retry)) * std::max(0L, delayMs);
    return static_cast<int>(std::min<long long>(ms, 600000));
}

}  // namespace detail

namespace {

using namespace detail;

// Reads every page of the file's structure once, so that a damaged file is refused at the
// door instead of failing in the middle of some later query.
void Check(sqlite3* db, const ErrorContext& ctx) {
    Stmt s(db, "PRAGMA quick_check(1)", ctx);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        const char* r = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
        if (!r || std::string_view(r) != "ok") RaiseUnrecognized(ctx.database, ctx.source);
        return;
    }
    if (rc != SQLITE_DONE) RaiseSqlite(db, rc, ctx);
}

std::string FirstWord(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
        ++i;
    std::string w;
    while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
        w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
    return w;
}

}  // namespace

void DBEngine::SetOption(EngineOption option, long value) {
    switch (option) {
        case dbLockRetry:
            lockRetry_ = value;
            break;
        case dbLockDelay:
            lockDelayMs_ = value;
            break;
        default:
            RaiseJet(errInvalidArgument, kEngineSource);
    }
}

Database DBEngine::OpenDatabase(std::string_view path, bool exclusive, bool readOnly,
                                std::string_view connect) const {
    if (!connect.empty()) RaiseJet(errNoInstallableIsam, kEngineSource);
    fs::path host = LocateExisting(path, !readOnly);
    auto c = std::make_shared<Connection>();
    c->name = std::string(path);
    c->host = host;
    c->readOnly = readOnly;
    c->exclusive = exclusive;
    ErrorContext ctx = c->Context(Op::Open, kEngineSource);
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(host.c_str(), &c->db, flags, nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(c->db, rc, ctx);
    ConfigureConnection(c->db, BusyTimeout(lockRetry_, lockDelayMs_));
    if (exclusive) {
        if (LockFileInUse(LockFilePath(host))) RaiseInUse(path, kEngineSource);
        Exec(c->db, "PRAGMA locking_mode=EXCLUSIVE", ctx);
        try {
            // In exclusive locking mode the lock taken here stays until the database closes.
            Exec(c->db,
                 readOnly ? "BEGIN; SELECT count(*) FROM sqlite_master; COMMIT"
                          : "BEGIN EXCLUSIVE; COMMIT",
                 ctx);
        } catch (const plat::VbError& e) {
            if (e.Number() == errOpenedExclusively) RaiseInUse(path, kEngineSource);
            throw;
        }
    }
    Check(c->db, ctx);
    if (!exclusive) c->ldb = LockFile::Acquire(LockFilePath(host));
    return Database(c);
}

Database DBEngine::CreateDatabase(std::string_view path) const {
    auto h = plat::files::ResolveForWrite(path);
    if (!h) NotAValidPath(path);
    fs::path host(*h);
    struct stat st;
    if (::stat(host.c_str(), &st) == 0) RaiseJet(errDatabaseExists, kEngineSource);
    if (!IsDir(host.parent_path())) NotAValidPath(path);
    auto c = std::make_shared<Connection>();
    c->name = std::string(path);
    c->host = host;
    ErrorContext ctx = c->Context(Op::Open, kEngineSource);
    int rc =
        sqlite3_open_v2(host.c_str(), &c->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(c->db, rc, ctx);
    ConfigureConnection(c->db, BusyTimeout(lockRetry_, lockDelayMs_));
    Exec(c->db, "VACUUM", ctx);  // writes the file's header: an empty file is no database
    c->ldb = LockFile::Acquire(LockFilePath(host));
    return Database(c);
}

Database::Database(std::shared_ptr<detail::Connection> c) : c_(std::move(c)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        if (c_) c_->Close();
        c_ = std::move(o.c_);
    }
    return *this;
}
Database::~Database() {
    if (c_) c_->Close();
}

const std::string& Database::Name() const { return c_->name; }
bool Database::IsOpen() const { return c_ && c_->db; }

void Database::Close() {
    if (c_) c_->Close();
}

long Database::RecordsAffected() const { return c_ ? c_->recordsAffected : 0; }

void Database::Execute(std::string_view sql, std::vector<Value> params) {
    if (!c_) RaiseJet(errObjectInvalid, kDatabaseSource);
    sqlite3* db = c_->Handle(kDatabaseSource);
    std::string word = FirstWord(sql);
    Op op = (word == "CREATE" || word == "ALTER" || word == "DROP") ? Op::Schema : Op::Write;
    ErrorContext ctx = c_->Context(op, kDatabaseSource);
    Stmt s(db, sql, ctx);
    if (!s.Tail().empty()) RaiseJet(errTextAfterStatement, kDatabaseSource);
    if (sqlite3_column_count(s.get()) > 0) RaiseJet(errSelectNotExecutable, kDatabaseSource);
    int expected = sqlite3_bind_parameter_count(s.get());
    if (expected != static_cast<int>(params.size()))
        Raise(errTooFewParameters, "Too few parameters. Expected " + std::to_string(expected) + ".",
              kDatabaseSource);
    for (std::size_t i = 0; i < params.size(); ++i)
        Bind(s.get(), static_cast<int>(i + 1), params[i]);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) RaiseSqlite(db, rc, ctx);
    c_->recordsAffected = sqlite3_changes(db);
}

}  // namespace dao
