// Table definitions, their fields and indexes, read from and written to the SQLite schema.
//
// An index of Jet belongs to its table and its name need only be unique there; SQLite's index
// names are unique in the whole file. An index made here is stored as "<table>.<index>" and
// shown under its own name again; the primary key that a table declares itself shows as
// "PrimaryKey", as Jet named it.
#include <algorithm>

#include "platform/dao/internal.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace dao {
namespace detail {
namespace {

// A NULL column reads as an empty string.
std::string Text(sqlite3_stmt* s, int col) {
    const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p) : std::string();
}

// SQLITE_TRANSIENT makes SQLite take its own copy, so t need not outlive the binding.
void BindText(sqlite3_stmt* s, int index, const std::string& t) {
    sqlite3_bind_text(s, index, t.c_str(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// Returns only SQLITE_ROW or SQLITE_DONE; any other code raises.
int StepOrRaise(sqlite3* db, sqlite3_stmt* s, const ErrorContext& ctx) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) RaiseSqlite(db, rc, ctx);
    return rc;
}

// Runs schema statements as one transaction: all of them or none.
void RunSchemaChange(sqlite3* db, const std::vector<std::string>& statements,
                     const ErrorContext& ctx) {
    // A savepoint works whether or not a transaction is already open. On failure it is rolled back
    // and released, undoing the statements that did run. Errors from that cleanup are ignored so
    // the first error is the one rethrown.
    Exec(db, "SAVEPOINT dao_schema", ctx);
    try {
        for (const std::string& sql : statements) Exec(db, sql.c_str(), ctx);
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK TO dao_schema; RELEASE dao_schema", nullptr, nullptr, nullptr);
        throw;
    }
    Exec(db, "RELEASE dao_schema", ctx);
}

}  // namespace

// Table Orders with index ByDate gives "Orders.ByDate".
std::string IndexSqlName(std::string_view table, std::string_view index) {
    return std::string(table) + "." + std::string(index);
}

// Only uniqueness and the field list go into the SQL. When loaded again, an index counts as
// primary only if it is unique on exactly the key columns.
std::string IndexDefinitionSql(std::string_view table, const Index& idx) {
    std::string sql = idx.Unique() ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    sql += Quote(IndexSqlName(table, idx.Name())) + " ON " + Quote(table) + " (";
    for (std::size_t i = 0; i < idx.Fields().Count(); ++i) {
        if (i) sql += ", ";
        sql += Quote(idx.Fields()[i].Name());
    }
    return sql + ")";
}

// The ESCAPE makes '_' literal in the pattern; without it '_' would match any character. Names
// come back in the order of their rows in sqlite_master.
std::vector<std::string> TableNames(sqlite3* db, const ErrorContext& ctx) {
    Stmt s(db,
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
           "ESCAPE '\\' "
           "ORDER BY rowid",
           ctx);
    std::vector<std::string> names;
    while (StepOrRaise(db, s.get(), ctx) == SQLITE_ROW) names.push_back(Text(s.get(), 0));
    return names;
}

std::shared_ptr<TableDefState> LoadTableDef(const std::shared_ptr<Connection>& c,
                                            const std::string& table) {
    sqlite3* db = c->Handle(kTableDefsSource);
    ErrorContext ctx = c->Context(Op::Read, kTableDefsSource, table);
    auto st = std::make_shared<TableDefState>();
    st->name = table;
    st->conn = c;

    // A table WITHOUT ROWID has no rowid, so even an INTEGER primary key of its own is not an
    // alias for one.
    bool withoutRowid = false;
    {
        Stmt s(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", ctx);
        BindText(s.get(), 1, table);
        if (StepOrRaise(db, s.get(), ctx) == SQLITE_ROW)
            withoutRowid =
                plat::UpperCase(Text(s.get(), 0)).find("WITHOUT ROWID") != std::string::npos;
    }
    struct Column {
        std::string name, type;
        int pk;
    };
    std::vector<Column> columns;
    {
        // Columns with a non-zero hidden flag, such as generated ones, are skipped, so each field
        // here is a column that can be written.
        Stmt s(db, "SELECT name, type, pk, hidden FROM pragma_table_xinfo(?1)", ctx);
        BindText(s.get(), 1, table);
        while (StepOrRaise(db, s.get(), ctx) == SQLITE_ROW) {
            if (sqlite3_column_int(s.get(), 3) != 0) continue;  // generated or hidden
            columns.push_back({Text(s.get(), 0), Text(s.get(), 1), sqlite3_column_int(s.get(), 2)});
        }
    }
    // Key columns are listed in table order, not in key order.
    std::vector<std::string> pkColumns;
    for (const Column& col : columns)
        if (col.pk > 0) pkColumns.push_back(col.name);
    for (const Column& col : columns) {
        // Only a lone key column declared exactly INTEGER on a rowid table aliases the rowid: "id
        // INTEGER PRIMARY KEY" does, while "id INT PRIMARY KEY" does not.
        bool alias = !withoutRowid && col.pk == 1 && pkColumns.size() == 1 &&
                     plat::UpperCase(col.type) == "INTEGER";
        st->fields.push_back(FieldFromDeclaredType(col.name, col.type, alias));
    }

    std::string prefix = table + ".";
    Stmt list(db, "SELECT name, \"unique\", origin FROM pragma_index_list(?1) ORDER BY seq DESC",
              ctx);
    BindText(list.get(), 1, table);
    while (StepOrRaise(db, list.get(), ctx) == SQLITE_ROW) {
        std::string sqlName = Text(list.get(), 0);
        bool unique = sqlite3_column_int(list.get(), 1) != 0;
        std::string origin = Text(list.get(), 2);
        std::string shown = sqlName;
        // "Orders.ByDate" on table Orders is shown as "ByDate". Indexes not named with this
        // table's prefix, such as those SQLite makes for UNIQUE constraints, keep their stored
        // names.
        if (origin == "pk")
            shown = "PrimaryKey";
        else if (sqlName.size() > prefix.size() &&
                 SameName(sqlName.substr(0, prefix.size()), prefix))
            shown = sqlName.substr(prefix.size());
        Index idx(shown);
        idx.SetUnique(unique);
        std::vector<std::string> cols;
        bool expression = false;
        Stmt info(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno", ctx);
        BindText(info.get(), 1, sqlName);
        while (StepOrRaise(db, info.get(), ctx) == SQLITE_ROW) {
            // A NULL column name marks a part of the index that is an expression.
            if (sqlite3_column_type(info.get(), 0) == SQLITE_NULL) {
                expression = true;
                continue;
            }
            cols.push_back(Text(info.get(), 0));
            // SQLite lets an index name a column twice; a DAO index has each field once.
            if (!idx.Fields().Contains(cols.back()))
                idx.Fields().Append(idx.CreateField(cols.back()));
        }
        // An index on an expression (made outside this layer) has no fields in DAO's terms; it
        // is left out rather than making the whole table unreadable.
        if (expression) continue;
        // The columns must match the key columns in the same order, compared with SameName.
        bool samePk =
            !pkColumns.empty() && cols.size() == pkColumns.size() &&
            std::equal(cols.begin(), cols.end(), pkColumns.begin(),
                       [](const std::string& a, const std::string& b) { return SameName(a, b); });
        idx.SetPrimary(origin == "pk" || (unique && samePk));
        st->indexes.push_back(std::move(idx));
    }
    return st;
}

}  // namespace detail

using namespace detail;

// ---- TableDef and its collections ----

const std::string& TableDef::Name() const { return s_->name; }

// The attributes follow from the type alone through LayoutAttribute.
Field TableDef::CreateField(std::string name, FieldType type, long size) const {
    return Field(std::move(name), type, size, LayoutAttribute(type));
}

std::size_t TableDefFields::Count() const { return s_->fields.size(); }
const Field& TableDefFields::operator[](std::size_t i) const { return s_->fields.at(i); }
const Field& TableDefFields::operator[](std::string_view name) const {
    for (const Field& f : s_->fields)
        if (SameName(f.Name(), name)) return f;
    RaiseJet(errItemNotFound, kFieldsSource);
}
std::vector<Field>::const_iterator TableDefFields::begin() const { return s_->fields.begin(); }
std::vector<Field>::const_iterator TableDefFields::end() const { return s_->fields.end(); }

// Checks run before any SQL. The field joins the in-memory list only after ALTER TABLE succeeds.
// For a table not yet appended (no connection), the field is only stored, and is created later
// with the table.
void TableDefFields::Append(const Field& f) {
    if (f.Name().empty()) RaiseJet(errInvalidName, kFieldsSource);
    for (const Field& have : s_->fields)
        if (SameName(have.Name(), f.Name())) RaiseJet(errFieldDefinedTwice, kFieldsSource);
    std::string def = ColumnDefinition(f);
    if (s_->conn) {
        sqlite3* db = s_->conn->Handle(kFieldsSource);
        ErrorContext ctx = s_->conn->Context(Op::Schema, kFieldsSource, s_->name);
        std::string sql = "ALTER TABLE " + Quote(s_->name) + " ADD COLUMN " + def;
        Exec(db, sql.c_str(), ctx);
    }
    s_->fields.push_back(f);
}

std::size_t TableDefIndexes::Count() const { return s_->indexes.size(); }
const Index& TableDefIndexes::operator[](std::size_t i) const { return s_->indexes.at(i); }
const Index& TableDefIndexes::operator[](std::string_view name) const {
    for (const Index& idx : s_->indexes)
        if (SameName(idx.Name(), name)) return idx;
    RaiseJet(errItemNotFound, kIndexesSource);
}
std::vector<Index>::const_iterator TableDefIndexes::begin() const { return s_->indexes.begin(); }
std::vector<Index>::const_iterator TableDefIndexes::end() const { return s_->indexes.end(); }

// Indexes are checked by name against those already loaded, and at most one may be primary. The
// in-memory list is extended only once CREATE INDEX has succeeded.
void TableDefIndexes::Append(const Index& idx) {
    if (idx.Name().empty()) RaiseJet(errInvalidName, kIndexesSource);
    if (idx.Fields().Count() == 0) RaiseJet(errNoFieldDefined, kIndexesSource);
    for (const Index& have : s_->indexes) {
        if (SameName(have.Name(), idx.Name())) RaiseJet(errIndexExists, kIndexesSource);
        if (have.Primary() && idx.Primary()) RaiseJet(errPrimaryKeyExists, kIndexesSource);
    }
    if (s_->conn) {
        sqlite3* db = s_->conn->Handle(kIndexesSource);
        ErrorContext ctx = s_->conn->Context(Op::Schema, kIndexesSource, s_->name);
        Exec(db, IndexDefinitionSql(s_->name, idx).c_str(), ctx);
    }
    s_->indexes.push_back(idx);
}

// All definitions are read inside one read transaction, so they reflect a single moment.
TableDefs::TableDefs(std::shared_ptr<Connection> c) : c_(std::move(c)) {
    sqlite3* db = c_->Handle(kTableDefsSource);
    const ReadTransaction reading(db);  // every table as of one moment
    for (const std::string& name : TableNames(db, c_->Context(Op::Read, kTableDefsSource)))
        tables_.push_back(TableDef(LoadTableDef(c_, name)));
}

TableDef TableDefs::operator[](std::string_view name) const {
    for (const TableDef& td : tables_)
        if (SameName(td.Name(), name)) return td;
    RaiseJet(errItemNotFound, kTableDefsSource);
}

// A connection on the state means the table already exists in a database. The table and its
// indexes are created as one change, and the connection is set only after that succeeds, so a
// failed append can be retried.
void TableDefs::Append(const TableDef& td) {
    TableDefState& st = *td.s_;
    if (st.conn) RaiseJet(errObjectExists, kTableDefsSource, st.name);
    if (st.name.empty()) RaiseJet(errInvalidName, kTableDefsSource);
    if (st.fields.empty()) RaiseJet(errNoFieldDefined, kTableDefsSource);
    for (const TableDef& have : tables_)
        if (SameName(have.Name(), st.name)) RaiseJet(errTableExists, kTableDefsSource, st.name);
    sqlite3* db = c_->Handle(kTableDefsSource);
    std::string create = "CREATE TABLE " + Quote(st.name) + " (";
    for (std::size_t i = 0; i < st.fields.size(); ++i) {
        if (i) create += ", ";
        create += ColumnDefinition(st.fields[i]);
    }
    create += ")";
    std::vector<std::string> statements{create};
    for (const Index& idx : st.indexes) statements.push_back(IndexDefinitionSql(st.name, idx));
    RunSchemaChange(db, statements, c_->Context(Op::Schema, kTableDefsSource, st.name));
    st.conn = c_;
    tables_.push_back(td);
}

// Clearing the connection of the shared state affects every copy of this TableDef. Field appends
// on it stop issuing ALTER TABLE, and TableDefs::Append accepts it again.
void TableDefs::Delete(std::string_view name) {
    auto it = std::find_if(tables_.begin(), tables_.end(),
                           [&](const TableDef& td) { return SameName(td.Name(), name); });
    if (it == tables_.end()) RaiseJet(errItemNotFound, kTableDefsSource);
    sqlite3* db = c_->Handle(kTableDefsSource);
    std::string sql = "DROP TABLE " + Quote(it->Name());
    Exec(db, sql.c_str(), c_->Context(Op::Schema, kTableDefsSource, it->Name()));
    it->s_->conn.reset();
    tables_.erase(it);
}

dao::TableDefs Database::TableDefs() const {
    if (!c_) RaiseJet(errObjectInvalid, kDatabaseSource);
    return dao::TableDefs(c_);
}

// The new definition has no connection: fields and indexes appended to it stay in memory until
// TableDefs::Append creates the table.
TableDef Database::CreateTableDef(std::string name) const {
    auto st = std::make_shared<TableDefState>();
    st->name = std::move(name);
    return TableDef(st);
}

}  // namespace dao
