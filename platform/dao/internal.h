#pragma once
// Shared inside the DAO layer: the connection behind a Database, statements, the mapping of
// SQLite's results onto Jet's error numbers, field types and the lock file.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dao/dao.h"
#include "platform/dao/errors.h"
#include "platform/files/floor.h"

namespace dao::detail {

namespace fs = std::filesystem;

inline constexpr const char* kEngineSource = "DAO.DBEngine";
inline constexpr const char* kDatabaseSource = "DAO.Database";
inline constexpr const char* kRecordsetSource = "DAO.Recordset";
inline constexpr const char* kTableDefsSource = "DAO.TableDefs";
inline constexpr const char* kFieldsSource = "DAO.Fields";
inline constexpr const char* kIndexesSource = "DAO.Indexes";

[[noreturn]] void Raise(long number, const std::string& description, const char* source);
// Raises an error with Jet's own description, naming `object` where the description has one.
[[noreturn]] void RaiseJet(JetError number, const char* source, std::string_view object = {});
// Jet's errors about a database file as a whole: 3051 it cannot be opened (no permission, or
// a folder), 3343 it is no database, 3045 others have it open.
[[noreturn]] void RaiseNoAccess(std::string_view path, const char* source);
[[noreturn]] void RaiseUnrecognized(std::string_view path, const char* source);
[[noreturn]] void RaiseInUse(std::string_view path, const char* source);

// What was being done when SQLite failed; it decides the lock errors' numbers.
enum class Op { Open, Read, Write, Schema, Compact };

struct ErrorContext {
    Op op;
    std::string_view database;  // the database's path as the caller gave it
    std::string_view object;    // the table concerned, when there is one
    const char* source;
};

// Raises the Jet error that stands for SQLite's result code rc (extended codes on).
[[noreturn]] void RaiseSqlite(sqlite3* db, int rc, const ErrorContext& ctx);

// Registers the collation "JET" (JetCompare) on a connection.
void RegisterJetCollation(sqlite3* db);

// Setup that every connection gets: Jet's collation, lock waiting, extended result codes and
// a schema that cannot run code of its own.
void ConfigureConnection(sqlite3* db, int busyTimeoutMs);

// Runs statements that take no parameters; raises through RaiseSqlite.
void Exec(sqlite3* db, const char* sql, const ErrorContext& ctx);

// "name" quoted as an SQL identifier.
std::string Quote(std::string_view name);

// Object names (tables, fields, indexes) compare without regard to case.
bool SameName(std::string_view a, std::string_view b);

// Where a database file lies: its folder, held open, and its name there. A data folder may be one
// that other users write; from the moment the folder is open, the file, its journal and its lock
// file are reached through the descriptor alone, so a link planted in the folder's path after
// the open, or in its place of the file, leads nowhere.
struct Place {
    std::shared_ptr<plat::files::UniqueFd> folder;
    std::string folderPath;  // where the folder held open lies, without a link on the way
    std::string name;
    struct stat seen {};  // the file as it was judged, when it existed

    // The file as SQLite opens it: the folder's own path, in which no component is a link when
    // the folder was opened. Opened with SQLITE_OPEN_NOFOLLOW, which refuses any link on the
    // way, SQLite reaches the folder held open unless someone has moved it since (see Unmoved).
    std::string SqlitePath() const { return SqlitePath(name); }
    std::string SqlitePath(std::string_view other) const;
    // Whether the folder's path still leads to the folder held open, and `name` in it to the
    // file `seen` (when given).
    bool Unmoved(const struct stat* seen = nullptr) const;
    // The lock file's name beside the file: same name, extension ".ldb".
    std::string LockFileName() const;
};

// The folder of a host path, held open; the errno of the failure otherwise.
int OpenPlace(const fs::path& host, Place* place);

// The open ".ldb" of a database opened shared: a read lock on an open file description, so
// it holds against other openers in this process as well as in others.
class LockFile {
  public:
    LockFile() = default;
    LockFile(LockFile&& o) noexcept
        : fd_(o.fd_), folder_(std::move(o.folder_)), name_(std::move(o.name_)) {
        o.fd_ = -1;
    }
    LockFile& operator=(LockFile&& o) noexcept;
    ~LockFile() { Release(); }
    // Creates (or joins) the lock file of the database at `place`; nothing when the folder
    // refuses it, or when what the name leads to is no lock file of ours to join (a link, a file
    // with a second name, anything but a plain file).
    static LockFile Acquire(const Place& place);
    // Leaves the lock file; the last holder deletes it.
    void Release();

  private:
    int fd_ = -1;
    std::shared_ptr<plat::files::UniqueFd> folder_;
    std::string name_;
};

// Whether a database of any process holds the lock file `name` of an open folder.
bool LockFileInUse(int folder, const std::string& name);

struct Connection {
    sqlite3* db = nullptr;
    std::string name;  // Windows path as given
    Place place;
    bool readOnly = false;
    bool exclusive = false;
    LockFile ldb;
    long recordsAffected = 0;

    ~Connection() { Close(); }
    void Close();
    // The handle; 3420 once the database is closed.
    sqlite3* Handle(const char* source) const;
    ErrorContext Context(Op op, const char* source, std::string_view object = {}) const {
        return ErrorContext{op, name, object, source};
    }
};

// A prepared statement that finalizes itself.
class Stmt {
  public:
    Stmt() = default;
    Stmt(sqlite3* db, std::string_view sql, const ErrorContext& ctx);
    Stmt(Stmt&& o) noexcept : s_(o.s_), tail_(std::move(o.tail_)) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt() { sqlite3_finalize(s_); }
    sqlite3_stmt* get() const { return s_; }
    // Text after the first statement, without blanks and semicolons.
    const std::string& Tail() const { return tail_; }

  private:
    sqlite3_stmt* s_ = nullptr;
    std::string tail_;
};

// One read transaction over the statements of its lifetime, when the connection is in none:
// the statements see one state of the file, and the file's locks, its journal and its change
// counter are looked at once for all of them rather than once for each. Inside a transaction of
// the caller it does nothing. Declared before the statements it covers, so that they end first.
class ReadTransaction {
  public:
    explicit ReadTransaction(sqlite3* db)
        : db_(sqlite3_get_autocommit(db) &&
                      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
                  ? db
                  : nullptr) {}
    ~ReadTransaction() {
        // A failure that made SQLite roll back has ended it already.
        if (db_ && !sqlite3_get_autocommit(db_))
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

  private:
    sqlite3* db_;
};

void Bind(sqlite3_stmt* s, int index, const Value& v);
// The column's value; a Boolean field's numbers come back as True/False.
Value ColumnValue(sqlite3_stmt* s, int col, FieldType type);

// dbVariableField for the types of varying length (text, memo, binary), else dbFixedField.
long LayoutAttribute(FieldType t);

// Field types <-> declared column types.
std::string ColumnDefinition(const Field& f);
Field FieldFromDeclaredType(std::string name, std::string_view declared, bool rowidAlias);
// A value made fit for a field before it is stored: 3421, 3349 or 3163 when it cannot be.
Value CoerceForField(const Field& f, const Value& v);

// The place of an existing database (3044, 3024, 3051 or 3343 when there is none that could be
// one: a link, a file with a second name and anything but a plain file count as no database),
// and the error for a path whose folder does not exist.
Place LocateExisting(std::string_view path, bool forWrite);
[[noreturn]] void NotAValidPath(std::string_view path);
bool IsDir(const fs::path& p);
int BusyTimeout(long retry, long delayMs);

// Ways of compacting (compact.cpp). Auto copies a sound file with SQLite's own copy and
// salvages any other; Salvage salvages whatever the file, in readable stretches;
// SalvageRowByRow salvages it one row after the other, as a stretch is salvaged where one of its
// rows cannot be read. Both salvages keep the same rows.
enum class CompactRoad { Auto, Salvage, SalvageRowByRow };
// DBEngine::CompactDatabase by the given road, waiting up to busyTimeoutMs for others' locks.
void Compact(std::string_view src, std::string_view dst, int busyTimeoutMs, CompactRoad road);

// Schema reading (schema.cpp).
struct TableDefState {
    std::string name;
    std::vector<Field> fields;
    std::vector<Index> indexes;
    std::shared_ptr<Connection> conn;  // set once the table is stored
};
std::shared_ptr<TableDefState> LoadTableDef(const std::shared_ptr<Connection>& c,
                                            const std::string& table);
std::vector<std::string> TableNames(sqlite3* db, const ErrorContext& ctx);
std::string IndexSqlName(std::string_view table, std::string_view index);
std::string IndexDefinitionSql(std::string_view table, const Index& idx);

}  // namespace dao::detail
