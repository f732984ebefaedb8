// Errors, statements, values in and out of SQLite, and the field types as columns declare them.
#include <cctype>

#include "platform/dao/internal.h"
#include "platform/machine/machine.h"

namespace dao::detail {
namespace {

bool Has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// The name after a prefix in SQLite's message ("no such table: main.X" -> "X").
std::string After(std::string_view msg, std::string_view prefix) {
    auto pos = msg.find(prefix);
    if (pos == std::string_view::npos) return {};
    std::string_view rest = msg.substr(pos + prefix.size());
    if (rest.substr(0, 5) == "main.") rest.remove_prefix(5);
    return std::string(rest);
}

// "table \"X\" already exists" / "table X already exists" -> X
std::string Between(std::string_view msg, std::string_view before, std::string_view after) {
    auto a = msg.find(before);
    auto b = msg.rfind(after);
    if (a == std::string_view::npos || b == std::string_view::npos || b < a + before.size()) return {};
    std::string name(msg.substr(a + before.size(), b - a - before.size()));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return name;
}

std::size_t Utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

long SizeInParens(std::string_view decl) {
    auto open = decl.find('(');
    if (open == std::string_view::npos) return 0;
    long n = 0;
    for (std::size_t i = open + 1; i < decl.size() && std::isdigit(static_cast<unsigned char>(decl[i])); ++i)
        n = n * 10 + (decl[i] - '0');
    return n;
}

}  // namespace

long LayoutAttribute(FieldType t) {
    return t == dbText || t == dbMemo || t == dbBinary || t == dbLongBinary ? dbVariableField : dbFixedField;
}

void Raise(long number, const std::string& description, const char* source) {
    throw plat::VbError(number, description, source);
}

void RaiseNoAccess(std::string_view path, const char* source) {
    Raise(3051,
          "The database engine cannot open or write to the file '" + std::string(path) +
              "'. It is already opened exclusively by another user, or you need permission to view "
              "and write its data.",
          source);
}

void RaiseUnrecognized(std::string_view path, const char* source) {
    Raise(3343, "Unrecognized database format '" + std::string(path) + "'.", source);
}

void RaiseInUse(std::string_view path, const char* source) {
    Raise(3045, "Could not use '" + std::string(path) + "'; file already in use.", source);
}

void RaiseSqlite(sqlite3* db, int rc, const ErrorContext& ctx) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    std::string object(ctx.object.empty() ? ctx.database : ctx.object);
    switch (rc & 0xFF) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            RaiseUnrecognized(ctx.database, ctx.source);
        case SQLITE_IOERR:
            if (rc == SQLITE_IOERR_READ || rc == SQLITE_IOERR_SHORT_READ)
                Raise(3040, "Disk I/O error during read.", ctx.source);
            Raise(3043, "Disk or network error.", ctx.source);
        case SQLITE_FULL: Raise(3026, "Not enough space on disk.", ctx.source);
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            switch (ctx.op) {
                case Op::Open:
                case Op::Compact:
                    Raise(3356,
                          "You attempted to open a database that is already opened exclusively by "
                          "another user. Try again when the database is available.",
                          ctx.source);
                case Op::Write: Raise(3186, "Could not save; currently locked by another user.", ctx.source);
                case Op::Read:
                case Op::Schema:
                    Raise(3262, "Could not lock table '" + object + "'; currently in use by another user.",
                          ctx.source);
            }
            break;
        case SQLITE_READONLY: Raise(3027, "Cannot update. Database or object is read-only.", ctx.source);
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            RaiseNoAccess(ctx.database, ctx.source);
        case SQLITE_CONSTRAINT:
            if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                Raise(3022,
                      "The changes you requested to the table were not successful because they would "
                      "create duplicate values in the index, primary key, or relationship.",
                      ctx.source);
            if (rc == SQLITE_CONSTRAINT_NOTNULL) {
                std::string col = After(msg, "NOT NULL constraint failed: ");
                if (auto dot = col.find('.'); dot != std::string::npos) col = col.substr(dot + 1);
                Raise(3314, "The field '" + col + "' cannot contain a Null value because the Required "
                            "property for this field is set to True.", ctx.source);
            }
            Raise(3317, "One or more values are prohibited by the validation rule set for '" + object + "'.",
                  ctx.source);
        case SQLITE_MISMATCH: Raise(3464, "Data type mismatch in criteria expression.", ctx.source);
        case SQLITE_TOOBIG:
            Raise(3163, "The field is too small to accept the amount of data you attempted to add.", ctx.source);
        case SQLITE_NOMEM: Raise(3035, "System resource exceeded.", ctx.source);
        case SQLITE_RANGE: Raise(3061, "Too few parameters.", ctx.source);
        case SQLITE_ERROR: {
            if (Has(msg, "no such table: "))
                Raise(3078, "The database engine cannot find the input table or query '" +
                                After(msg, "no such table: ") +
                                "'. Make sure it exists and that its name is spelled correctly.",
                      ctx.source);
            if (Has(msg, "no such column: "))
                Raise(3070, "The database engine does not recognize '" + After(msg, "no such column: ") +
                                "' as a valid field name or expression.",
                      ctx.source);
            if (Has(msg, "duplicate column name")) Raise(3191, "Cannot define field more than once.", ctx.source);
            if (Has(msg, "already exists") && msg.rfind("table ", 0) == 0)
                Raise(3010, "Table '" + Between(msg, "table ", " already exists") + "' already exists.",
                      ctx.source);
            if (Has(msg, "already exists") && msg.rfind("index ", 0) == 0)
                Raise(3284, "Index already exists.", ctx.source);
            Raise(3075, "Syntax error in query expression (" + msg + ").", ctx.source);
        }
        default: break;
    }
    Raise(3043, "Disk or network error (" + msg + ").", ctx.source);
}

void ConfigureConnection(sqlite3* db, int busyTimeoutMs) {
    sqlite3_extended_result_codes(db, 1);
    RegisterJetCollation(db);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // Views and triggers of a file from elsewhere may not call functions with side effects.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

void Exec(sqlite3* db, const char* sql, const ErrorContext& ctx) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(db, rc, ctx);
}

std::string Quote(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

bool SameName(std::string_view a, std::string_view b) { return plat::EqualsNoCase(a, b); }

Stmt::Stmt(sqlite3* db, std::string_view sql, const ErrorContext& ctx) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, &tail);
    if (rc != SQLITE_OK) RaiseSqlite(db, rc, ctx);
    if (!s_)
        Raise(3129, "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'.",
              ctx.source);
    if (tail) {
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        for (char c : rest)
            if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') tail_.push_back(c);
    }
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(s_);
        s_ = o.s_;
        tail_ = std::move(o.tail_);
        o.s_ = nullptr;
    }
    return *this;
}

void Bind(sqlite3_stmt* s, int index, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: sqlite3_bind_null(s, index); break;
        case Value::Kind::Boolean: sqlite3_bind_int(s, index, v.ToBool() ? 1 : 0); break;
        case Value::Kind::Long: sqlite3_bind_int64(s, index, v.ToLong()); break;
        case Value::Kind::Double: sqlite3_bind_double(s, index, v.ToDouble()); break;
        case Value::Kind::Text: {
            std::string t = v.ToText();
            sqlite3_bind_text64(s, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Value::Kind::Binary: {
            Value::Bytes b = v.ToBytes();
            if (b.empty())
                sqlite3_bind_zeroblob(s, index, 0);
            else
                sqlite3_bind_blob64(s, index, b.data(), b.size(), SQLITE_TRANSIENT);
            break;
        }
    }
}

Value ColumnValue(sqlite3_stmt* s, int col, FieldType type) {
    switch (sqlite3_column_type(s, col)) {
        case SQLITE_INTEGER: {
            sqlite3_int64 n = sqlite3_column_int64(s, col);
            if (type == dbBoolean) return Value(n != 0);
            return Value(static_cast<long long>(n));
        }
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(s, col);
            if (type == dbBoolean) return Value(d != 0.0);
            return Value(d);
        }
        case SQLITE_TEXT: {
            const char* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
            return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col))));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
            int n = sqlite3_column_bytes(s, col);
            return Value::FromBytes(p ? Value::Bytes(p, p + n) : Value::Bytes{});
        }
        default: return Value();
    }
}

std::string ColumnDefinition(const Field& f) {
    std::string decl;
    switch (f.Type()) {
        case dbBoolean: decl = "BOOLEAN"; break;
        case dbByte: decl = "TINYINT"; break;
        case dbInteger: decl = "SMALLINT"; break;
        case dbLong:
            // Jet's counter: SQLite numbers rows itself only through its row id.
            decl = (f.Attributes() & dbAutoIncrField) ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "INTEGER";
            break;
        case dbCurrency: decl = "CURRENCY"; break;
        case dbSingle: decl = "FLOAT"; break;
        case dbDouble: decl = "DOUBLE"; break;
        case dbDate: decl = "DATETIME"; break;
        case dbBinary: decl = "BINARY(" + std::to_string(f.Size() > 0 ? f.Size() : 255) + ")"; break;
        case dbText: decl = "VARCHAR(" + std::to_string(f.Size() > 0 ? f.Size() : 255) + ") COLLATE JET"; break;
        case dbLongBinary: decl = "LONGBINARY"; break;
        case dbMemo: decl = "LONGTEXT COLLATE JET"; break;
        case dbGUID: decl = "GUID"; break;
        case dbUnknown: break;
        default: Raise(3259, "Invalid field data type.", kFieldsSource);
    }
    if ((f.Attributes() & dbAutoIncrField) && f.Type() != dbLong)
        Raise(3259, "Invalid field data type.", kFieldsSource);
    return decl.empty() ? Quote(f.Name()) : Quote(f.Name()) + " " + decl;
}

Field FieldFromDeclaredType(std::string name, std::string_view declared, bool rowidAlias) {
    if (rowidAlias) return Field(std::move(name), dbLong, 0, dbAutoIncrField | dbFixedField);
    std::string u = plat::UpperCase(declared);
    long size = SizeInParens(u);
    FieldType t = dbUnknown;
    if (u.empty()) t = dbUnknown;
    else if (Has(u, "BOOL") || u == "BIT" || Has(u, "YESNO")) t = dbBoolean;
    else if (Has(u, "TINYINT") || u == "BYTE") t = dbByte;
    else if (Has(u, "SMALLINT") || u == "SHORT") t = dbInteger;
    else if (Has(u, "CURRENCY") || Has(u, "MONEY")) t = dbCurrency;
    else if (Has(u, "LONGBINARY") || Has(u, "BLOB") || Has(u, "IMAGE")) t = dbLongBinary;
    else if (Has(u, "BINARY")) t = dbBinary;
    else if (Has(u, "LONGTEXT") || Has(u, "MEMO") || Has(u, "CLOB")) t = dbMemo;
    else if (Has(u, "CHAR")) t = dbText;
    else if (Has(u, "TEXT")) t = size > 0 ? dbText : dbMemo;
    else if (Has(u, "INT") || u == "LONG" || Has(u, "COUNTER")) t = dbLong;
    else if (Has(u, "FLOA") || Has(u, "SINGLE")) t = dbSingle;
    else if (Has(u, "DOUB") || Has(u, "REAL") || Has(u, "DEC") || Has(u, "NUM")) t = dbDouble;
    else if (Has(u, "DATE") || Has(u, "TIME")) t = dbDate;
    else if (Has(u, "GUID") || Has(u, "UNIQUEIDENTIFIER")) t = dbGUID;
    if ((t == dbText || t == dbBinary) && size == 0) size = 255;
    if (t != dbText && t != dbBinary) size = 0;
    long attributes = t == dbUnknown ? 0 : LayoutAttribute(t);
    return Field(std::move(name), t, size, attributes);
}

Value CoerceForField(const Field& f, const Value& v) {
    if (v.IsNull()) return v;
    auto conversionError = [] { Raise(3421, "Data type conversion error.", kFieldsSource); };
    auto overflow = [] { Raise(3349, "Numeric field overflow.", kFieldsSource); };
    try {
        switch (f.Type()) {
            case dbBoolean: return Value(v.ToBool());
            case dbByte:
            case dbInteger:
            case dbLong: {
                if (v.kind() == Value::Kind::Binary) conversionError();
                std::int64_t n = 0;
                try {
                    n = v.ToLong();
                } catch (const plat::VbError& e) {
                    if (e.Number() == 6) overflow();
                    throw;
                }
                std::int64_t lo = f.Type() == dbByte ? 0 : (f.Type() == dbInteger ? -32768 : -2147483648LL);
                std::int64_t hi = f.Type() == dbByte ? 255 : (f.Type() == dbInteger ? 32767 : 2147483647LL);
                if (n < lo || n > hi) overflow();
                return Value(static_cast<long long>(n));
            }
            case dbCurrency:
            case dbSingle:
            case dbDouble:
                if (v.kind() == Value::Kind::Binary) conversionError();
                return Value(v.ToDouble());
            case dbDate:
                if (v.kind() == Value::Kind::Binary || v.kind() == Value::Kind::Boolean) conversionError();
                return v;
            case dbText:
            case dbMemo:
            case dbGUID: {
                if (v.kind() == Value::Kind::Binary) conversionError();
                std::string t = v.ToText();
                if (f.Type() == dbText && static_cast<long>(Utf8Length(t)) > (f.Size() > 0 ? f.Size() : 255))
                    Raise(3163, "The field is too small to accept the amount of data you attempted to add. "
                                "Try inserting or pasting less data.",
                          kFieldsSource);
                return Value(std::move(t));
            }
            case dbBinary:
            case dbLongBinary: {
                Value::Bytes b = v.ToBytes();
                if (f.Type() == dbBinary && static_cast<long>(b.size()) > (f.Size() > 0 ? f.Size() : 255))
                    Raise(3163, "The field is too small to accept the amount of data you attempted to add.",
                          kFieldsSource);
                return Value::FromBytes(std::move(b));
            }
            default: return v;
        }
    } catch (const plat::VbError& e) {
        if (e.Number() == 13) conversionError();
        throw;
    }
    return v;
}

}  // namespace dao::detail
