// Recordsets: the rows of a query, read when it opens, with edit, add-new and update on the
// table they come from. Each row keeps the row id of its table, so an update changes exactly
// that row and only the fields that were set.
#include <cctype>

#include "platform/dao/internal.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace dao {
namespace detail {

// Holds all that a Recordset owns: every row read when the query opened, the cursor, and the
// buffer of a pending Edit or AddNew. The cursor runs from -1 (before the first row) to
// rows.size() (after the last), so Bof and Eof are both positions.
struct RecordsetState {
    struct Row {
        // Filled only when the recordset can be edited; otherwise it stays 0 and is never read.
        sqlite3_int64 rowid = 0;
        std::vector<Value> values;
        // Set when Edit or Update finds the stored row gone. The row stays in the vector, so
        // positions and RecordCount do not shift, but Current raises errRecordDeleted for it.
        bool deleted = false;
    };
    enum class Mode { None, Edit, AddNew };

    std::shared_ptr<Connection> conn;
    std::string source;
    std::string table;  // the table rows are saved to; empty when read-only
    FieldList fields;
    // Parallel to fields: entry i is the table column behind field i. Update and ReadRow build
    // their SQL from these names, not from the field names, which may be aliases.
    std::vector<std::string> columns;  // the table's column behind each field
    std::vector<Row> rows;
    long pos = 0;
    Mode mode = Mode::None;
    // Both are sized to the field count by Edit or AddNew and cleared when mode returns to None.
    // changed[i] marks the fields SetValue touched, and only those are written by Update.
    std::vector<Value> buffer;
    std::vector<bool> changed;
    // When true, Edit opens a BEGIN IMMEDIATE transaction that holds the write lock until Update
    // commits or a cancel rolls it back.
    bool lockEdits = true;
    bool inTransaction = false;
    bool closed = false;

    // Every public operation calls this first, so a closed recordset raises errObjectInvalid
    // before any other check.
    sqlite3* Db() const {
        if (closed) RaiseJet(errObjectInvalid, kRecordsetSource);
        return conn->Handle(kRecordsetSource);
    }
    bool HasCurrent() const { return pos >= 0 && pos < static_cast<long>(rows.size()); }
    Row& Current() {
        if (!HasCurrent()) RaiseJet(errNoCurrentRecord, kRecordsetSource);
        if (rows[static_cast<std::size_t>(pos)].deleted)
            RaiseJet(errRecordDeleted, kRecordsetSource);
        return rows[static_cast<std::size_t>(pos)];
    }
    // Returns the first field whose name matches by SameName. After a join, a duplicated name
    // reaches the first column; later ones keep their "name.i" form.
    std::size_t FieldIndex(std::string_view name) const {
        for (std::size_t i = 0; i < fields.Count(); ++i)
            if (SameName(fields[i].Name(), name)) return i;
        RaiseJet(errItemNotFound, kFieldsSource);
    }
    // The flag is cleared before COMMIT runs, so the transaction is ended at most once even when
    // COMMIT raises. A connection without a handle has nothing to end.
    void EndTransaction(bool commit) {
        if (!inTransaction) return;
        inTransaction = false;
        if (!conn->db) return;
        if (commit) {
            Exec(conn->db, "COMMIT", conn->Context(Op::Write, kRecordsetSource, table));
        } else {
            sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    // Discards any pending edit and rolls back its transaction. Errors are swallowed because this
    // runs from the destructor and from the noexcept move assignment.
    void CancelQuietly() {
        mode = Mode::None;
        buffer.clear();
        changed.clear();
        try {
            EndTransaction(false);
        } catch (...) {
        }
    }
    // The stored values of one row, or nothing when the row is gone.
    std::optional<std::vector<Value>> ReadRow(sqlite3_int64 rowid) {
        sqlite3* db = Db();
        ErrorContext ctx = conn->Context(Op::Read, kRecordsetSource, table);
        std::string sql = "SELECT ";
        // For columns Name and Age of table People, this builds SELECT Name, Age FROM People WHERE
        // rowid = ?1, with each name passed through Quote.
        for (std::size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + Quote(columns[i]);
        sql += " FROM " + Quote(table) + " WHERE rowid = ?1";
        Stmt s(db, sql, ctx);
        sqlite3_bind_int64(s.get(), 1, rowid);
        int rc = sqlite3_step(s.get());
        // No row for that rowid means another user deleted it since it was read.
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) RaiseSqlite(db, rc, ctx);
        std::vector<Value> values;
        for (std::size_t i = 0; i < columns.size(); ++i)
            values.push_back(ColumnValue(s.get(), static_cast<int>(i), fields[i].Type()));
        return values;
    }
};

}  // namespace detail

namespace {

using namespace detail;

// A source without whitespace, '(' or ';' is taken as a table name: "Orders" is read as SELECT *
// FROM Orders. Anything else runs as written.
bool IsSingleWord(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ';') return false;
    return true;
}

std::string Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

// A query whose rows do not stand one to one for rows of its table cannot be edited.
bool CombinesRows(const std::string& sql) {
    // Looks for whole words in the upper-cased text. A letter, digit or '_' on either side
    // disqualifies a match, so GROUP_ID or WITHDRAWN do not count. A match inside a string literal
    // still counts, which only makes the recordset read-only.
    std::string u = plat::UpperCase(sql);
    for (const char* word :
         {"DISTINCT", "GROUP", "UNION", "INTERSECT", "EXCEPT", "HAVING", "WITH"}) {
        std::size_t n = std::string_view(word).size();
        // The search advances by one character so that every occurrence is checked, not just the
        // first.
        for (std::size_t pos = u.find(word); pos != std::string::npos;
             pos = u.find(word, pos + 1)) {
            bool startOk = pos == 0 || !(std::isalnum(static_cast<unsigned char>(u[pos - 1])) ||
                                         u[pos - 1] == '_');
            bool endOk =
                pos + n >= u.size() ||
                !(std::isalnum(static_cast<unsigned char>(u[pos + n])) || u[pos + n] == '_');
            if (startOk && endOk) return true;
        }
    }
    return false;
}

// The same query with the row id of its table as the first column, or nothing.
std::optional<std::string> WithRowid(const std::string& sql, const std::string& table) {
    // For "SELECT a FROM T" with table T, this gives "SELECT T.rowid, a FROM T" (table name
    // quoted). It returns nothing when the text, after leading spaces, does not begin with SELECT.
    std::size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.size() < i + 6 || !plat::EqualsNoCase(std::string_view(sql).substr(i, 6), "SELECT"))
        return std::nullopt;
    return sql.substr(0, i + 6) + " " + Quote(table) + ".rowid," + sql.substr(i + 6);
}

}  // namespace

// Reads every row up front. It makes the recordset editable only when the query maps row for row
// onto one table of the main database and a rowid column can be added to it.
Recordset Database::OpenRecordset(std::string_view source, std::vector<Value> params,
                                  RecordsetType type) const {
    if (!c_) RaiseJet(errObjectInvalid, kDatabaseSource);
    sqlite3* db = c_->Handle(kDatabaseSource);
    auto st = std::make_unique<RecordsetState>();
    st->conn = c_;
    st->source = Trimmed(source);
    std::string sql = IsSingleWord(st->source) ? "SELECT * FROM " + Quote(st->source) : st->source;
    // A table name given alone is reported in errors; a full query names no object.
    std::string_view object =
        IsSingleWord(st->source) ? std::string_view(st->source) : std::string_view();
    ErrorContext ctx = c_->Context(Op::Read, kDatabaseSource, object);

    // The table's definition and its rows are read in one transaction.
    const ReadTransaction reading(db);
    Stmt plain(db, sql, ctx);
    // A second statement after the first is refused rather than silently ignored.
    if (!plain.Tail().empty()) RaiseJet(errTextAfterStatement, kDatabaseSource);
    int expected = sqlite3_bind_parameter_count(plain.get());
    // The count must match exactly; too many values raise the same error, which reports the
    // expected count.
    if (expected != static_cast<int>(params.size()))
        Raise(errTooFewParameters, "Too few parameters. Expected " + std::to_string(expected) + ".",
              kDatabaseSource);
    int ncol = sqlite3_column_count(plain.get());
    // No result columns, or a statement that writes, means the source is not a query.
    if (ncol == 0 || !sqlite3_stmt_readonly(plain.get()))
        RaiseJet(errInvalidOperation, kDatabaseSource);

    // Editable when every column comes straight from one table of this file.
    std::string table;
    bool single =
        !c_->readOnly && (type == dbOpenDynaset || type == dbOpenTable) && !CombinesRows(sql);
    for (int i = 0; single && i < ncol; ++i) {
        const char* t = sqlite3_column_table_name(plain.get(), i);
        const char* d = sqlite3_column_database_name(plain.get(), i);
        // Expression columns have no table name, and attached or temp tables are not "main".
        // Either case, or columns from two tables, makes the recordset read-only.
        if (!t || !d || std::string_view(d) != "main" || (i > 0 && table != t)) single = false;
        if (t) table = t;
    }
    Stmt stmt;
    int first = 0;
    if (single) {
        // The augmented text is prepared once as a probe with sqlite3_prepare_v2, so a failure
        // does not raise. It must compile and yield exactly one extra column; otherwise the plain
        // statement is used and the recordset stays read-only.
        if (auto augmented = WithRowid(sql, table)) {
            sqlite3_stmt* probe = nullptr;
            if (sqlite3_prepare_v2(db, augmented->c_str(), -1, &probe, nullptr) == SQLITE_OK &&
                probe && sqlite3_column_count(probe) == ncol + 1) {
                sqlite3_finalize(probe);
                stmt = Stmt(db, *augmented, ctx);
                first = 1;
            } else {
                sqlite3_finalize(probe);
            }
        }
    }
    // first == 1 means column 0 of each result row is the rowid, and field i is read from column i
    // + 1.
    if (first == 1) {
        st->table = table;
        // Types, sizes and attributes come from the table's own definition rather than the
        // declared type, so an auto-increment column keeps the flag SetValue checks.
        auto def = LoadTableDef(c_, table);
        for (int i = 0; i < ncol; ++i) {
            const char* origin = sqlite3_column_origin_name(plain.get(), i);
            std::string column = origin ? origin : "";
            st->columns.push_back(column);
            // A field whose origin column is not in the definition stays dbUnknown.
            Field f(sqlite3_column_name(plain.get(), i), dbUnknown);
            for (const Field& tf : def->fields)
                if (SameName(tf.Name(), column))
                    f = Field(sqlite3_column_name(plain.get(), i), tf.Type(), tf.Size(),
                              tf.Attributes());
            st->fields.Append(f);
        }
    } else {
        stmt = std::move(plain);
        // For columns id, name, id, the third becomes "id.2".
        for (int i = 0; i < ncol; ++i) {
            const char* decl = sqlite3_column_decltype(stmt.get(), i);
            Field f =
                FieldFromDeclaredType(sqlite3_column_name(stmt.get(), i), decl ? decl : "", false);
            // Two columns of one name (a join) keep both; the first answers to the name.
            if (st->fields.Contains(f.Name()))
                f = Field(f.Name() + "." + std::to_string(i), f.Type(), f.Size(), f.Attributes());
            st->fields.Append(f);
        }
    }
    // Parameters are bound to whichever statement will be stepped. The rowid column adds no
    // parameter, so the numbering is the same in both.
    for (std::size_t i = 0; i < params.size(); ++i)
        Bind(stmt.get(), static_cast<int>(i + 1), params[i]);
    int rc;
    // The whole result is read now; later changes by others show only through Edit and Update,
    // which reread their row.
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        RecordsetState::Row row;
        if (first) row.rowid = sqlite3_column_int64(stmt.get(), 0);
        for (int i = 0; i < ncol; ++i)
            row.values.push_back(
                ColumnValue(stmt.get(), i + first, st->fields[static_cast<std::size_t>(i)].Type()));
        st->rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) RaiseSqlite(db, rc, ctx);
    return Recordset(std::move(st));
}

Recordset::Recordset(std::unique_ptr<detail::RecordsetState> s) : s_(std::move(s)) {}
Recordset::Recordset(Recordset&&) noexcept = default;
// A pending edit of this recordset is cancelled, and its transaction rolled back, before the
// other's state is taken over.
Recordset& Recordset::operator=(Recordset&& o) noexcept {
    if (this != &o) {
        if (s_) s_->CancelQuietly();
        s_ = std::move(o.s_);
    }
    return *this;
}
// An edit still open at destruction is rolled back, never committed.
Recordset::~Recordset() {
    if (s_) s_->CancelQuietly();
}

// With 3 rows, position 3 is Eof; an empty set is both Eof and Bof.
bool Recordset::Eof() const {
    return s_->rows.empty() || s_->pos >= static_cast<long>(s_->rows.size());
}
bool Recordset::Bof() const { return s_->rows.empty() || s_->pos < 0; }
// Counts rows marked deleted as well.
long Recordset::RecordCount() const { return static_cast<long>(s_->rows.size()); }
bool Recordset::Updatable() const { return !s_->table.empty(); }
bool Recordset::LockEdits() const { return s_->lockEdits; }
void Recordset::LockEdits(bool pessimistic) { s_->lockEdits = pessimistic; }
const FieldList& Recordset::Fields() const { return s_->fields; }

// Any pending edit is discarded by a move, even a move that lands on the same row.
void Recordset::MoveFirst() {
    s_->Db();
    if (s_->rows.empty()) RaiseJet(errNoCurrentRecord, kRecordsetSource);
    s_->CancelQuietly();
    s_->pos = 0;
}

void Recordset::MoveLast() {
    s_->Db();
    if (s_->rows.empty()) RaiseJet(errNoCurrentRecord, kRecordsetSource);
    s_->CancelQuietly();
    s_->pos = static_cast<long>(s_->rows.size()) - 1;
}

// From the last row this reaches Eof; a second call then raises.
void Recordset::MoveNext() {
    s_->Db();
    if (Eof()) RaiseJet(errNoCurrentRecord, kRecordsetSource);
    s_->CancelQuietly();
    ++s_->pos;
}

void Recordset::MovePrevious() {
    s_->Db();
    if (Bof()) RaiseJet(errNoCurrentRecord, kRecordsetSource);
    s_->CancelQuietly();
    --s_->pos;
}

Value Recordset::operator[](std::size_t index) const {
    s_->Db();
    if (index >= s_->fields.Count()) RaiseJet(errItemNotFound, kFieldsSource);
    // During Edit or AddNew, reads come from the buffer, so values set but not yet updated are
    // visible.
    if (s_->mode != RecordsetState::Mode::None) return s_->buffer[index];
    return s_->Current().values[index];
}

Value Recordset::operator[](std::string_view field) const { return (*this)[s_->FieldIndex(field)]; }

// An unknown field raises errItemNotFound before the missing-edit check.
void Recordset::SetValue(std::string_view field, Value v) {
    s_->Db();
    std::size_t i = s_->FieldIndex(field);
    if (s_->mode == RecordsetState::Mode::None) RaiseJet(errUpdateWithoutEdit, kRecordsetSource);
    const Field& f = s_->fields[i];
    if (f.Attributes() & dbAutoIncrField) RaiseJet(errFieldNotUpdatable, kFieldsSource);
    // The value is converted to the field's type here, so a bad value fails at assignment rather
    // than at Update.
    s_->buffer[i] = CoerceForField(f, v);
    s_->changed[i] = true;
}

void Recordset::Edit() {
    sqlite3* db = s_->Db();
    if (!Updatable()) RaiseJet(errReadOnly, kRecordsetSource);
    // Raises for no current or deleted row before any transaction is begun.
    s_->Current();
    s_->CancelQuietly();
    // errSaveLocked from BEGIN becomes errUpdateLocked. Without lockEdits no transaction is
    // opened, and Update's statement runs on its own.
    if (s_->lockEdits) {
        try {
            Exec(db, "BEGIN IMMEDIATE", s_->conn->Context(Op::Write, kRecordsetSource, s_->table));
        } catch (const plat::VbError& e) {
            if (e.Number() == errSaveLocked) RaiseJet(errUpdateLocked, kRecordsetSource);
            throw;
        }
        s_->inTransaction = true;
    }
    // Edit starts from the row as it is stored now, not as it was read.
    RecordsetState::Row& row = s_->Current();
    auto fresh = s_->ReadRow(row.rowid);
    // The row is gone: the lock transaction is rolled back and the row marked, so later reads of
    // it raise as well.
    if (!fresh) {
        s_->CancelQuietly();
        row.deleted = true;
        RaiseJet(errRecordDeleted, kRecordsetSource);
    }
    row.values = *fresh;
    s_->buffer = row.values;
    s_->changed.assign(row.values.size(), false);
    s_->mode = RecordsetState::Mode::Edit;
}

void Recordset::AddNew() {
    s_->Db();
    if (!Updatable()) RaiseJet(errReadOnly, kRecordsetSource);
    s_->CancelQuietly();
    s_->buffer.assign(s_->fields.Count(), Value());
    s_->changed.assign(s_->fields.Count(), false);
    s_->mode = RecordsetState::Mode::AddNew;
}

void Recordset::Update() {
    sqlite3* db = s_->Db();
    if (s_->mode == RecordsetState::Mode::None) RaiseJet(errUpdateWithoutEdit, kRecordsetSource);
    ErrorContext ctx = s_->conn->Context(Op::Write, kRecordsetSource, s_->table);
    // With changed {false, true, true}, set is {1, 2} and the statement becomes UPDATE T SET c1 =
    // ?1, c2 = ?2 WHERE rowid = ?3, named by columns[1] and columns[2].
    std::vector<std::size_t> set;
    for (std::size_t i = 0; i < s_->changed.size(); ++i)
        if (s_->changed[i]) set.push_back(i);

    if (s_->mode == RecordsetState::Mode::Edit) {
        RecordsetState::Row& row = s_->Current();
        // An Edit with nothing set writes nothing; it only commits the lock transaction.
        if (!set.empty()) {
            std::string sql = "UPDATE " + Quote(s_->table) + " SET ";
            for (std::size_t k = 0; k < set.size(); ++k)
                sql +=
                    (k ? ", " : "") + Quote(s_->columns[set[k]]) + " = ?" + std::to_string(k + 1);
            sql += " WHERE rowid = ?" + std::to_string(set.size() + 1);
            Stmt s(db, sql, ctx);
            for (std::size_t k = 0; k < set.size(); ++k)
                Bind(s.get(), static_cast<int>(k + 1), s_->buffer[set[k]]);
            sqlite3_bind_int64(s.get(), static_cast<int>(set.size() + 1), row.rowid);
            int rc = sqlite3_step(s.get());
            if (rc != SQLITE_DONE) RaiseSqlite(db, rc, ctx);
            // No row changed means the row was deleted between Edit and Update, which can happen
            // when lockEdits is off.
            if (sqlite3_changes(db) == 0) {
                s_->CancelQuietly();
                row.deleted = true;
                RaiseJet(errRecordDeleted, kRecordsetSource);
            }
        }
        // The row is reread after the commit so it shows what was actually stored, such as coerced
        // values or values set by triggers.
        s_->EndTransaction(true);
        if (auto fresh = s_->ReadRow(row.rowid)) row.values = *fresh;
    } else {
        std::string sql = "INSERT INTO " + Quote(s_->table);
        // An AddNew with no fields set still inserts a row, filled with the column defaults.
        if (set.empty()) {
            sql += " DEFAULT VALUES";
        } else {
            std::string names, marks;
            for (std::size_t k = 0; k < set.size(); ++k) {
                names += (k ? ", " : "") + Quote(s_->columns[set[k]]);
                marks += (k ? ", ?" : "?") + std::to_string(k + 1);
            }
            sql += " (" + names + ") VALUES (" + marks + ")";
        }
        Stmt s(db, sql, ctx);
        for (std::size_t k = 0; k < set.size(); ++k)
            Bind(s.get(), static_cast<int>(k + 1), s_->buffer[set[k]]);
        int rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE) RaiseSqlite(db, rc, ctx);
        RecordsetState::Row row;
        row.rowid = sqlite3_last_insert_rowid(db);
        // If the new row cannot be read back, the buffer stands in for its values.
        if (auto fresh = s_->ReadRow(row.rowid))
            row.values = *fresh;
        else
            row.values = s_->buffer;
        // The new row joins the end of the set; the current row stays the one it was.
        bool wasEof = Eof();
        s_->rows.push_back(std::move(row));
        if (wasEof) s_->pos = static_cast<long>(s_->rows.size());
    }
    s_->mode = RecordsetState::Mode::None;
    s_->buffer.clear();
    s_->changed.clear();
}

// Raises when no Edit or AddNew is pending.
void Recordset::CancelUpdate() {
    s_->Db();
    if (s_->mode == RecordsetState::Mode::None) RaiseJet(errUpdateWithoutEdit, kRecordsetSource);
    s_->CancelQuietly();
}

// Close can be called again safely. After it, every operation that calls Db raises
// errObjectInvalid.
void Recordset::Close() {
    if (!s_ || s_->closed) return;
    s_->CancelQuietly();
    s_->closed = true;
}

}  // namespace dao
