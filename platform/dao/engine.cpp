// The engine: opening, creating and checking database files; the database's SQL execution.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string Place::SqlitePath(std::string_view other) const {
    return folderPath + (folderPath.ends_with('/') ? "" : "/") + std::string(other);
}

bool Place::Unmoved(const struct stat* seen) const {
    struct stat held, named, file;
    if (::fstat(folder->get(), &held) != 0 || ::stat(folderPath.c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino)
        return false;
    return !seen || (::fstatat(folder->get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
                     file.st_dev == seen->st_dev && file.st_ino == seen->st_ino);
}

std::string Place::LockFileName() const {
    const auto dot = name.find_last_of('.');
    return (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + ".ldb";
}

int OpenPlace(const fs::path& host, Place* place) {
    const int fd = plat::files::OpenTrustedFolder(host.parent_path());
    if (fd < 0) return errno;
    place->folder = std::make_shared<plat::files::UniqueFd>(fd);
    std::error_code ec;
    place->folderPath = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec || place->folderPath.empty() || place->folderPath[0] != '/') return ENOENT;
    place->name = host.filename().string();
    return 0;
}

Place LocateExisting(std::string_view path, bool forWrite) {
    auto h = forWrite ? plat::files::ResolveForWrite(path) : plat::files::ResolveForRead(path);
    if (!h) NotAValidPath(path);
    Place place;
    if (const int err = OpenPlace(fs::path(*h), &place)) {
        if (err == ENOENT || err == ENOTDIR) NotAValidPath(path);
        RaiseNoAccess(path, kEngineSource);
    }
    struct stat st;
    if (::fstatat(place.folder->get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) RaiseJet(errFileNotFound, kEngineSource, std::string(path));
        RaiseNoAccess(path, kEngineSource);
    }
    // A link, or a second name of a file, in a folder that others write may have been put
    // there to make this user open or change a file of the planter's choosing.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) RaiseNoAccess(path, kEngineSource);
    // SQLite would take an empty file for an empty database; Jet knew no such thing.
    if (st.st_size == 0) RaiseUnrecognized(path, kEngineSource);
    place.seen = st;
    return place;
}

int BusyTimeout(long retry, long delayMs) {
    long long ms = static_cast<long long>(std::max(0L, retry)) * std::max(0L, delayMs);
    return static_cast<int>(std::min<long long>(ms, 600000));
}

}  // namespace detail

namespace {

using namespace detail;

// What opening a database checks: its header and its schema, which every statement needs and
// which SQLite reads whole. A header that counts more pages than the file holds (a file cut
// short) is refused there too. The rows are not read here: the file may be large and the
// caller wants a few of them. Damage in a page of rows is met when that page is read or
// written, and raises the same error as damage met here.
void Check(sqlite3* db, const ErrorContext& ctx) {
    Stmt s(db, "SELECT count(*) FROM sqlite_master", ctx);
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) RaiseSqlite(db, rc, ctx);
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
    auto c = std::make_shared<Connection>();
    c->place = LocateExisting(path, !readOnly);
    c->name = std::string(path);
    c->readOnly = readOnly;
    c->exclusive = exclusive;
    ErrorContext ctx = c->Context(Op::Open, kEngineSource);
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(c->place.SqlitePath().c_str(), &c->db, flags, nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(c->db, rc, ctx);
    // The name must still lead to the file judged above, in the folder held open: SQLite has
    // opened it by now.
    if (!c->place.Unmoved(&c->place.seen)) RaiseNoAccess(path, kEngineSource);
    ConfigureConnection(c->db, BusyTimeout(lockRetry_, lockDelayMs_));
    if (exclusive) {
        if (LockFileInUse(c->place.folder->get(), c->place.LockFileName()))
            RaiseInUse(path, kEngineSource);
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
    if (!exclusive) c->ldb = LockFile::Acquire(c->place);
    return Database(c);
}

Database DBEngine::CreateDatabase(std::string_view path) const {
    auto h = plat::files::ResolveForWrite(path);
    if (!h) NotAValidPath(path);
    auto c = std::make_shared<Connection>();
    c->name = std::string(path);
    if (const int err = OpenPlace(fs::path(*h), &c->place)) {
        if (err == ENOENT || err == ENOTDIR) NotAValidPath(path);
        RaiseNoAccess(path, kEngineSource);
    }
    // Made here rather than by SQLite, which would give it its own mode: in a shared data
    // folder the file gets what the folder's inherited list gives, as every later user must
    // write it; SQLite's journals then take the file's mode.
    const int folder = c->place.folder->get();
    const int fd = plat::files::OpenName(folder, c->place.name, O_RDWR | O_CREAT | O_EXCL,
                                         plat::files::CreationMode(folder, 0644, false));
    if (fd < 0) {
        if (errno == EEXIST) RaiseJet(errDatabaseExists, kEngineSource);
        if (errno == ENOSPC || errno == EDQUOT) RaiseJet(errDiskFull, kEngineSource);
        RaiseNoAccess(path, kEngineSource);
    }
    ::close(fd);
    ErrorContext ctx = c->Context(Op::Open, kEngineSource);
    try {
        int rc = sqlite3_open_v2(c->place.SqlitePath().c_str(), &c->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        if (rc != SQLITE_OK) RaiseSqlite(c->db, rc, ctx);
        ConfigureConnection(c->db, BusyTimeout(lockRetry_, lockDelayMs_));
        Exec(c->db, "VACUUM", ctx);  // writes the file's header: an empty file is no database
    } catch (...) {
        c->Close();
        ::unlinkat(folder, c->place.name.c_str(), 0);
        throw;
    }
    c->ldb = LockFile::Acquire(c->place);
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
