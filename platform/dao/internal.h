#pragma once
// Shared inside the DAO layer: the connection behind a Database, statements, the mapping of
// SQLite's results onto Jet's error numbers, field types and the lock file.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dao/dao.h"
#include "platform/dao/errors.h"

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

// The open ".ldb" of a database opened shared: a read lock on an open file description, so
// it holds against other openers in this process as well as in others.
class LockFile {
  public:
    LockFile() = default;
    LockFile(LockFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
    LockFile& operator=(LockFile&& o) noexcept;
    ~LockFile() { Release(); }
    // Creates (or joins) the lock file; nothing when the folder refuses it.
    static LockFile Acquire(const fs::path& ldb);
    // Leaves the lock file; the last holder deletes it.
    void Release();

  private:
    int fd_ = -1;
    fs::path path_;
};

// Whether a database of any process holds the lock file.
bool LockFileInUse(const fs::path& ldb);

// The lock file beside a database file: same folder and name, extension ".ldb".
fs::path LockFilePath(const fs::path& database);

struct Connection {
    sqlite3* db = nullptr;
    std::string name;  // Windows path as given
    fs::path host;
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

// The host file of an existing database (3044, 3024, 3051 or 3343 when there is none that
// could be one), and the error for a path whose folder does not exist.
fs::path LocateExisting(std::string_view path, bool forWrite);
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
