#pragma once
// A DAO-shaped database layer on SQLite: an engine that opens, creates and compacts database
// files, databases with table definitions and SQL execution, recordsets with edit, add-new and
// update. The files keep the product's names (velquor.mdb, BKTO.qel); inside they are SQLite.
//
// Errors are thrown as plat::VbError carrying Jet's error numbers for the cases callers act on:
//   3343 unrecognized database format (not a database, damaged pages, empty file)
//   3040 disk I/O error during read
//   3024 file not found, 3044 folder not found, 3051 no permission to open
//   3356 the database is opened exclusively elsewhere, 3045 it is in use (exclusive open or
//        compact of a database that others hold open)
//   3186 a row cannot be saved because another user holds a lock
//   3262 a table cannot be locked (read or schema change) because another user holds a lock
//   3191 field already defined, 3010 table already exists, 3265 item not found in collection
//   3020 update without edit or add-new, 3021 no current record, 3027 read-only,
//   3167 record deleted, 3163 text too long for its field, 3421 data type conversion error,
//   3349 numeric overflow, 3022 duplicate value in a unique index, 3314 required field empty,
//   3204 compact target exists, 3061 parameter count, 3078 table or query not found,
//   3420 object invalid (used after Close)
//
// Text is compared as Jet compared it: without regard to case, for ASCII and for the Latin
// letters with accents and umlauts (Anna = anna, Müller = MÜLLER, É = é), while Muller and
// Müller stay different and sort next to each other. Every connection carries the collation
// "JET" for this; text fields created through this layer use it, so equality, ORDER BY and
// indexes on them follow it. SQL that compares text in columns of unknown origin can name it:
// "WHERE Name = ? COLLATE JET".
//
// Lock file: while a database is open shared, the layer keeps "<name>.ldb" beside it (as Jet
// did) and holds an open-file-description read lock on it; the last one to close deletes it.
// An exclusive open makes no lock file and holds SQLite's exclusive lock instead. A lock file
// nobody holds is stale (left by a crash) and may be deleted; DeleteLockFile refuses to delete
// one that a database of any process holds.
//
// SQL runs as SQLite understands it; typed values go in only through bound parameters ("?").
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/dao/errors.h"
#include "platform/machine/win32.h"

namespace dao {

// DAO field types (Field.Type).
enum FieldType : int {
    dbUnknown = 0,  // a column without a declared type, or an expression
    dbBoolean = 1,
    dbByte = 2,
    dbInteger = 3,
    dbLong = 4,
    dbCurrency = 5,
    dbSingle = 6,
    dbDouble = 7,
    dbDate = 8,
    dbBinary = 9,
    dbText = 10,
    dbLongBinary = 11,
    dbMemo = 12,
    dbGUID = 15,
};

// Field attributes.
inline constexpr long dbFixedField = 0x1;
inline constexpr long dbVariableField = 0x2;
inline constexpr long dbAutoIncrField = 0x10;

// Recordset types. Snapshot and forward-only recordsets are read-only.
enum RecordsetType : int {
    dbOpenTable = 1,
    dbOpenDynaset = 2,
    dbOpenSnapshot = 4,
    dbOpenForwardOnly = 8
};

// Engine options (SetOption): how long a locked row or table is waited for before the lock
// error is raised. Defaults as Jet's: 20 retries, 100 ms apart.
enum EngineOption : int { dbLockRetry = 57, dbLockDelay = 59 };

// A field value, as VB's Variant held it: Null, Boolean, a whole number, a floating number,
// text (UTF-8) or bytes.
class Value {
  public:
    enum class Kind { Null, Boolean, Long, Double, Text, Binary };
    using Bytes = std::vector<std::uint8_t>;

    Value() = default;  // Null
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(int n) : v_(static_cast<std::int64_t>(n)) {}
    Value(long n) : v_(static_cast<std::int64_t>(n)) {}
    Value(long long n) : v_(static_cast<std::int64_t>(n)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    static Value FromBytes(Bytes b);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool IsNull() const { return kind() == Kind::Null; }

    // Conversions as VB's CBool, CLng, CDbl: Null raises 94 (invalid use of Null), text that is
    // no number (nor True/False for CBool) raises 13 (type mismatch); CLng rounds half to even
    // and raises 6 (overflow) outside 64 bits.
    bool ToBool() const;
    std::int64_t ToLong() const;
    double ToDouble() const;
    // The text form; Null gives "" (as Null & "" did), True/False give "True"/"False".
    std::string ToText() const;
    // The bytes of a binary value, or of the text form of anything else.
    Bytes ToBytes() const;

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes> v_;
};

// A field definition: of a table definition, an index or a recordset column.
class Field {
  public:
    Field() = default;
    Field(std::string name, FieldType type, long size = 0, long attributes = 0);
    const std::string& Name() const { return name_; }
    FieldType Type() const { return type_; }
    // Characters for text, bytes for binary; 0 for a text field means 255.
    long Size() const { return size_; }
    long Attributes() const { return attributes_; }
    void SetAttributes(long attributes) { attributes_ = attributes; }

  private:
    std::string name_;
    FieldType type_ = dbUnknown;
    long size_ = 0;
    long attributes_ = 0;
};

namespace detail {
struct Connection;
struct TableDefState;
struct RecordsetState;
}  // namespace detail

// Field definitions in order; names compared as Jet compares them.
class FieldList {
  public:
    std::size_t Count() const { return fields_.size(); }
    const Field& operator[](std::size_t i) const { return fields_.at(i); }
    const Field& operator[](std::string_view name) const;  // 3265 when missing
    bool Contains(std::string_view name) const;
    void Append(Field f);  // 3191 when the name is taken
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }

  private:
    std::vector<Field> fields_;
};

class Index {
  public:
    explicit Index(std::string name = {}) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }
    bool Primary() const { return primary_; }
    void SetPrimary(bool b) { primary_ = b; }
    bool Unique() const { return unique_ || primary_; }
    void SetUnique(bool b) { unique_ = b; }
    Field CreateField(std::string name) const { return Field(std::move(name), dbUnknown); }
    FieldList& Fields() { return fields_; }
    const FieldList& Fields() const { return fields_; }

  private:
    std::string name_;
    bool primary_ = false;
    bool unique_ = false;
    FieldList fields_;
};

class TableDef;

// The fields of a table definition. Appending to the table of a database adds the column to
// the stored table at once; appending to a new table definition collects it until the table is
// appended to the database.
class TableDefFields {
  public:
    std::size_t Count() const;
    const Field& operator[](std::size_t i) const;
    const Field& operator[](std::string_view name) const;  // 3265 when missing
    void Append(const Field& f);  // 3191 field exists, 3262 table locked by another user
    std::vector<Field>::const_iterator begin() const;
    std::vector<Field>::const_iterator end() const;

  private:
    friend class TableDef;
    explicit TableDefFields(std::shared_ptr<detail::TableDefState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::TableDefState> s_;
};

class TableDefIndexes {
  public:
    std::size_t Count() const;
    const Index& operator[](std::size_t i) const;
    const Index& operator[](std::string_view name) const;  // 3265 when missing
    void Append(const Index& idx);  // 3283 a second primary index, 3284 index name taken
    std::vector<Index>::const_iterator begin() const;
    std::vector<Index>::const_iterator end() const;

  private:
    friend class TableDef;
    explicit TableDefIndexes(std::shared_ptr<detail::TableDefState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::TableDefState> s_;
};

// A table definition: a new one (Database::CreateTableDef) until it is appended to the
// database's TableDefs, or one of a stored table. Copies refer to the same definition.
class TableDef {
  public:
    const std::string& Name() const;
    Field CreateField(std::string name, FieldType type, long size = 0) const;
    Index CreateIndex(std::string name) const { return Index(std::move(name)); }
    TableDefFields Fields() const { return TableDefFields(s_); }
    TableDefIndexes Indexes() const { return TableDefIndexes(s_); }

  private:
    friend class TableDefs;
    friend class Database;
    explicit TableDef(std::shared_ptr<detail::TableDefState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::TableDefState> s_;
};

// The tables of a database as they stand when TableDefs() is called (internal SQLite tables
// left out), in the order they were created.
class TableDefs {
  public:
    std::size_t Count() const { return tables_.size(); }
    const TableDef& operator[](std::size_t i) const { return tables_.at(i); }
    TableDef operator[](std::string_view name) const;  // 3265 when missing
    // Creates the stored table with its fields and indexes. 3010 when a table of that name
    // exists, 3264 without fields, 3262 when another user holds a lock.
    void Append(const TableDef& td);
    // Drops a table. 3265 when missing.
    void Delete(std::string_view name);
    auto begin() const { return tables_.begin(); }
    auto end() const { return tables_.end(); }

  private:
    friend class Database;
    explicit TableDefs(std::shared_ptr<detail::Connection> c);
    std::shared_ptr<detail::Connection> c_;
    std::vector<TableDef> tables_;
};

// The rows of a query, read when it opens. Rows of a single table queried without DISTINCT,
// grouping or a union can be edited and added to; others are read-only.
class Recordset {
  public:
    Recordset(Recordset&&) noexcept;
    Recordset& operator=(Recordset&&) noexcept;
    ~Recordset();

    bool Eof() const;
    bool Bof() const;
    long RecordCount() const;  // rows read, added ones included
    void MoveFirst();
    void MoveLast();
    void MoveNext();      // past the last row: Eof; beyond that 3021
    void MovePrevious();  // before the first row: Bof; beyond that 3021
    bool Updatable() const;

    // Pessimistic locking (true, the default) takes the write lock at Edit and keeps it until
    // Update or CancelUpdate; optimistic locking (false) takes it only while Update saves.
    bool LockEdits() const;
    void LockEdits(bool pessimistic);

    const FieldList& Fields() const;
    // The value of a field of the current row, or of the row being edited or added.
    // 3265 unknown field, 3021 no current row, 3167 the row was deleted.
    Value operator[](std::string_view field) const;
    Value operator[](std::size_t index) const;
    // Sets a field of the row being edited or added. 3020 without Edit or AddNew; 3421, 3349
    // or 3163 when the value does not fit the field's type or size.
    void SetValue(std::string_view field, Value v);

    void Edit();          // 3021 no current row, 3027 read-only, 3260 locked (pessimistic)
    void AddNew();        // 3027 read-only
    void Update();        // 3020 without Edit/AddNew, 3186 locked, 3022/3314 constraints
    void CancelUpdate();  // 3020 without Edit/AddNew
    void Close();

  private:
    friend class Database;
    explicit Recordset(std::unique_ptr<detail::RecordsetState> s);
    std::unique_ptr<detail::RecordsetState> s_;
};

class Database {
  public:
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();  // closes

    // The path as it was opened.
    const std::string& Name() const;
    bool IsOpen() const;

    dao::TableDefs TableDefs() const;
    TableDef CreateTableDef(std::string name) const;

    // A table name or a SELECT statement; "?" markers take params in order. 3061 when the
    // count of params differs from the markers.
    Recordset OpenRecordset(std::string_view source, std::vector<Value> params = {},
                            RecordsetType type = dbOpenDynaset) const;
    // One statement that returns no rows (INSERT, UPDATE, DELETE, CREATE ...).
    void Execute(std::string_view sql, std::vector<Value> params = {});
    long RecordsAffected() const;

    void Close();

  private:
    friend class DBEngine;
    explicit Database(std::shared_ptr<detail::Connection> c);
    std::shared_ptr<detail::Connection> c_;
};

class DBEngine {
  public:
    DBEngine() = default;
    void SetOption(EngineOption option, long value);

    // Opens an existing database file (a Windows path). The file is checked when it opens, so
    // a damaged file fails here with 3343 (or 3040) rather than half-way through a query.
    // exclusive: no one else may open it while this database is open (3045 when others have
    // it open, 3356 when another holds it exclusively). connect must be empty.
    Database OpenDatabase(std::string_view path, bool exclusive = false, bool readOnly = false,
                          std::string_view connect = {}) const;
    // Creates a new, empty database file. 3204 when the file exists.
    Database CreateDatabase(std::string_view path) const;
    // Compacts src into the new file dst: schema, rows, indexes, views and triggers. From a
    // damaged file it copies everything that can still be read, so a file damaged in one table
    // comes back with all other tables whole and the readable rows of that one. 3204 when dst
    // exists, 3024 when src is missing, 3045 when src is open elsewhere, 3356 when it is held
    // exclusively, 3343 when nothing of it can be read. dst is left only by a compaction that
    // succeeds; one that fails on the way removes what it had written. Until it is whole, the new
    // file stands in dst's folder as a temporary of the file floor's rule (".<name>.~w@<digits>");
    // one that a killed compaction left there is removed by the next compaction into that folder,
    // as by every whole-file writer's sweep there.
    void CompactDatabase(std::string_view src, std::string_view dst) const;

  private:
    long lockRetry_ = 20;
    long lockDelayMs_ = 100;
};

// Deletes a database's lock file (a Windows path to the .ldb) unless a database of any
// process holds it open, as Windows refused to delete a lock file that Jet held. Raises VB's
// plat::vb::errFileNotFound, errPermissionDenied (the lock file is in use) or errPathFileAccess.
void DeleteLockFile(std::string_view ldbPath);

// Jet's comparison of two texts: negative, zero or positive.
int JetCompare(std::string_view a, std::string_view b);

}  // namespace dao
