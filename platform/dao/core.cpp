// Errors, statements, values in and out of SQLite, and the field types as columns declare them.
#include <cctype>

#include "platform/dao/internal.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/vb_errors.h"

namespace dao::detail {
namespace {

bool Has(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// The name after a prefix in SQLite's message ("no such table: main.X" -> "X").
std::string After(std::string_view msg, std::string_view prefix) {
    // Returns everything after the first occurrence of the prefix up to the end of the message,
    // and drops a leading "main." schema qualifier; an empty string means the prefix was not
    // found.
    auto pos = msg.find(prefix);
    if (pos == std::string_view::npos) return {};
    std::string_view rest = msg.substr(pos + prefix.size());
    if (rest.substr(0, 5) == "main.") rest.remove_prefix(5);
    return std::string(rest);
}

// "table \"X\" already exists" / "table X already exists" -> X
std::string Between(std::string_view msg, std::string_view before, std::string_view after) {
    // Uses the first match of before and the last match of after. For "table \"Kunden\" already
    // exists" with before "table " (ends at 6) and after at 14, it takes 8 characters,
    // "\"Kunden\"", then strips one pair of quotes. When the two matches overlap or either is
    // missing, the result is empty.
    auto a = msg.find(before);
    auto b = msg.rfind(after);
    if (a == std::string_view::npos || b == std::string_view::npos || b < a + before.size())
        return {};
    std::string name(msg.substr(a + before.size(), b - a - before.size()));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return name;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "Müller" is 7 bytes but
// counts 6, so size limits are checked in characters, as Jet counted them.
std::size_t Utf8Length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Reads only the digits directly after the first '(' and stops at the first non-digit.
// "VARCHAR(50)" gives 50, "DECIMAL(10,2)" gives 10, "VARCHAR( 50)" gives 0, and no parenthesis
// gives 0.
long SizeInParens(std::string_view decl) {
    auto open = decl.find('(');
    if (open == std::string_view::npos) return 0;
    long n = 0;
    for (std::size_t i = open + 1;
         i < decl.size() && std::isdigit(static_cast<unsigned char>(decl[i])); ++i)
        n = n * 10 + (decl[i] - '0');
    return n;
}

}  // namespace

long LayoutAttribute(FieldType t) {
    return t == dbText || t == dbMemo || t == dbBinary || t == dbLongBinary ? dbVariableField
                                                                            : dbFixedField;
}

// Always throws, so every Raise* helper below never returns; RaiseSqlite's switch relies on this
// in place of break statements.
void Raise(long number, const std::string& description, const char* source) {
    throw plat::VbError(number, description, source);
}

void RaiseJet(JetError number, const char* source, std::string_view object) {
    Raise(number, JetErrorText(number, object), source);
}

void RaiseNoAccess(std::string_view path, const char* source) {
    RaiseJet(errCannotOpenFile, source, std::string(path));
}

void RaiseUnrecognized(std::string_view path, const char* source) {
    RaiseJet(errUnrecognizedFormat, source, std::string(path));
}

void RaiseInUse(std::string_view path, const char* source) {
    RaiseJet(errFileInUse, source, std::string(path));
}

// Takes the connection's own message when there is a connection, else SQLite's generic text for
// the code. The object named in table-level errors falls back to the database path.
void RaiseSqlite(sqlite3* db, int rc, const ErrorContext& ctx) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    std::string object(ctx.object.empty() ? ctx.database : ctx.object);
    // The low byte is the primary code of an extended code (extended codes are enabled in
    // ConfigureConnection). Each case ends in a throwing call, so no case runs on into the next.
    switch (rc & 0xFF) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            RaiseUnrecognized(ctx.database, ctx.source);
        case SQLITE_IOERR:
            // Only the read-failure extended codes map to the disk read error 3040; every other
            // I/O failure becomes errDiskOrNetwork.
            if (rc == SQLITE_IOERR_READ || rc == SQLITE_IOERR_SHORT_READ)
                RaiseJet(errDiskReadError, ctx.source);
            RaiseJet(errDiskOrNetwork, ctx.source);
        case SQLITE_FULL:
            RaiseJet(errDiskFull, ctx.source);
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            // The same busy or locked code means different Jet errors depending on what the caller
            // was doing. An op not listed here leaves by the break and ends in the generic error
            // at the bottom.
            switch (ctx.op) {
                case Op::Open:
                case Op::Compact:
                    RaiseJet(errOpenedExclusively, ctx.source);
                case Op::Write:
                    RaiseJet(errSaveLocked, ctx.source);
                case Op::Read:
                case Op::Schema:
                    RaiseJet(errTableLocked, ctx.source, object);
            }
            break;
        case SQLITE_READONLY:
            RaiseJet(errReadOnly, ctx.source);
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            RaiseNoAccess(ctx.database, ctx.source);
        case SQLITE_CONSTRAINT:
            // Unique and primary-key violations both become the duplicate-value error 3022.
            if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY)
                RaiseJet(errDuplicateKey, ctx.source);
            if (rc == SQLITE_CONSTRAINT_NOTNULL) {
                // SQLite names the column as "table.column", e.g. "Orders.Name"; everything up to
                // the first dot is cut, leaving "Name".
                std::string col = After(msg, "NOT NULL constraint failed: ");
                if (auto dot = col.find('.'); dot != std::string::npos) col = col.substr(dot + 1);
                RaiseJet(errNullInRequiredField, ctx.source, col);
            }
            // Any other constraint kind (CHECK, foreign key and the like) is reported as a
            // validation rule failure on the object.
            RaiseJet(errValidationRule, ctx.source, object);
        case SQLITE_MISMATCH:
            RaiseJet(errTypeMismatch, ctx.source);
        case SQLITE_TOOBIG:
            RaiseJet(errFieldTooSmall, ctx.source);
        case SQLITE_NOMEM:
            RaiseJet(errSystemResources, ctx.source);
        case SQLITE_RANGE:
            RaiseJet(errTooFewParameters, ctx.source);
        case SQLITE_ERROR: {
            // Message patterns are tested in order and the first match throws. The table and index
            // tests require the message to start with "table " or "index " (rfind at 0). Anything
            // unmatched becomes a syntax error that carries the whole message.
            if (Has(msg, "no such table: "))
                RaiseJet(errInputTableMissing, ctx.source, After(msg, "no such table: "));
            if (Has(msg, "no such column: "))
                RaiseJet(errUnknownField, ctx.source, After(msg, "no such column: "));
            if (Has(msg, "duplicate column name")) RaiseJet(errFieldDefinedTwice, ctx.source);
            if (Has(msg, "already exists") && msg.rfind("table ", 0) == 0)
                RaiseJet(errTableExists, ctx.source, Between(msg, "table ", " already exists"));
            if (Has(msg, "already exists") && msg.rfind("index ", 0) == 0)
                RaiseJet(errIndexExists, ctx.source);
            RaiseJet(errSyntaxInExpression, ctx.source, msg);
        }
        default:
            break;
    }
    // Reached for result codes not mapped above and for a busy or locked code with an unlisted op.
    Raise(errDiskOrNetwork, "Disk or network error (" + msg + ").", ctx.source);
}

void ConfigureConnection(sqlite3* db, int busyTimeoutMs) {
    // Extended codes are needed for RaiseSqlite to tell read errors, unique and not-null
    // violations apart. The JET collation must exist before any statement touches columns declared
    // COLLATE JET. The busy timeout makes SQLite retry a locked file for that long before
    // returning SQLITE_BUSY.
    sqlite3_extended_result_codes(db, 1);
    RegisterJetCollation(db);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // Views and triggers of a file from elsewhere may not call functions with side effects.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

void Exec(sqlite3* db, const char* sql, const ErrorContext& ctx) {
    // Without a callback, any rows produced are discarded; every statement in sql runs until one
    // fails.
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) RaiseSqlite(db, rc, ctx);
}

// Doubles each embedded quote, so a"b becomes "a""b", making any name usable as an identifier.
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

// Prepares only the first statement. The remainder is reduced to its non-space, non-semicolon
// characters, so "SELECT 1;  " leaves tail_ empty, while a second statement leaves it non-empty
// for callers to reject.
Stmt::Stmt(sqlite3* db, std::string_view sql, const ErrorContext& ctx) {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, &tail);
    if (rc != SQLITE_OK) RaiseSqlite(db, rc, ctx);
    // Text that is empty or only comments prepares with SQLITE_OK but yields no statement.
    if (!s_) RaiseJet(errInvalidSqlStatement, ctx.source);
    if (tail) {
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        for (char c : rest)
            if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') tail_.push_back(c);
    }
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        // Finalizes the statement already held before taking the other one; the self-move guard
        // keeps a statement from finalizing itself.
        sqlite3_finalize(s_);
        s_ = o.s_;
        tail_ = std::move(o.tail_);
        o.s_ = nullptr;
    }
    return *this;
}

// Booleans are stored as 0 or 1. Text and blobs are bound with SQLITE_TRANSIENT because t and b
// are locals that die before the statement runs.
void Bind(sqlite3_stmt* s, int index, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
            sqlite3_bind_null(s, index);
            break;
        case Value::Kind::Boolean:
            sqlite3_bind_int(s, index, v.ToBool() ? 1 : 0);
            break;
        case Value::Kind::Long:
            sqlite3_bind_int64(s, index, v.ToLong());
            break;
        case Value::Kind::Double:
            sqlite3_bind_double(s, index, v.ToDouble());
            break;
        case Value::Kind::Text: {
            std::string t = v.ToText();
            sqlite3_bind_text64(s, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Value::Kind::Binary: {
            Value::Bytes b = v.ToBytes();
            // A blob bound from a null data pointer would become SQL NULL, so an empty byte value
            // is bound as a zero-length blob and stays binary.
            if (b.empty())
                sqlite3_bind_zeroblob(s, index, 0);
            else
                sqlite3_bind_blob64(s, index, b.data(), b.size(), SQLITE_TRANSIENT);
            break;
        }
    }
}

// Goes by the type actually stored in the row, not the declared one; the field type only turns
// numbers into Boolean for dbBoolean fields. Text uses the byte count, so embedded NULs survive,
// and a zero-length blob yields empty bytes.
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
            return Value(
                std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, col))));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, col));
            int n = sqlite3_column_bytes(s, col);
            return Value::FromBytes(p ? Value::Bytes(p, p + n) : Value::Bytes{});
        }
        default:
            return Value();
    }
}

// Each declared type is chosen so that FieldFromDeclaredType maps it back to the same FieldType:
// "VARCHAR(50) COLLATE JET" gives dbText of size 50, "LONGTEXT" gives dbMemo, and "DATETIME" gives
// dbDate.
std::string ColumnDefinition(const Field& f) {
    std::string decl;
    switch (f.Type()) {
        case dbBoolean:
            decl = "BOOLEAN";
            break;
        case dbByte:
            decl = "TINYINT";
            break;
        case dbInteger:
            decl = "SMALLINT";
            break;
        case dbLong:
            // Jet's counter: SQLite numbers rows itself only through its row id.
            decl = (f.Attributes() & dbAutoIncrField) ? "INTEGER PRIMARY KEY AUTOINCREMENT"
                                                      : "INTEGER";
            break;
        case dbCurrency:
            decl = "CURRENCY";
            break;
        case dbSingle:
            decl = "FLOAT";
            break;
        case dbDouble:
            decl = "DOUBLE";
            break;
        case dbDate:
            decl = "DATETIME";
            break;
        case dbBinary:
            // A size of zero or less becomes 255, the same default CoerceForField applies.
            decl = "BINARY(" + std::to_string(f.Size() > 0 ? f.Size() : 255) + ")";
            break;
        case dbText:
            decl = "VARCHAR(" + std::to_string(f.Size() > 0 ? f.Size() : 255) + ") COLLATE JET";
            break;
        case dbLongBinary:
            decl = "LONGBINARY";
            break;
        case dbMemo:
            decl = "LONGTEXT COLLATE JET";
            break;
        case dbGUID:
            decl = "GUID";
            break;
        // A dbUnknown field gets no declared type, so its column is just the quoted name.
        case dbUnknown:
            break;
        default:
            RaiseJet(errInvalidFieldType, kFieldsSource);
    }
    // Checked after the switch, so the counter attribute is refused on every type but dbLong, even
    // one with a valid declaration.
    if ((f.Attributes() & dbAutoIncrField) && f.Type() != dbLong)
        RaiseJet(errInvalidFieldType, kFieldsSource);
    return decl.empty() ? Quote(f.Name()) : Quote(f.Name()) + " " + decl;
}

// A rowid alias is always reported as a counter. Otherwise the tests run in order and the first
// match wins, so "LONGBINARY" is tested before "BINARY" and "LONGTEXT" before "TEXT". "TEXT(20)"
// gives dbText of size 20, bare "TEXT" gives dbMemo, "BIGINT" gives dbLong, and an unrecognized
// name stays dbUnknown.
Field FieldFromDeclaredType(std::string name, std::string_view declared, bool rowidAlias) {
    if (rowidAlias) return Field(std::move(name), dbLong, 0, dbAutoIncrField | dbFixedField);
    std::string u = plat::UpperCase(declared);
    long size = SizeInParens(u);
    FieldType t = dbUnknown;
    if (u.empty())
        t = dbUnknown;
    else if (Has(u, "BOOL") || u == "BIT" || Has(u, "YESNO"))
        t = dbBoolean;
    else if (Has(u, "TINYINT") || u == "BYTE")
        t = dbByte;
    else if (Has(u, "SMALLINT") || u == "SHORT")
        t = dbInteger;
    else if (Has(u, "CURRENCY") || Has(u, "MONEY"))
        t = dbCurrency;
    else if (Has(u, "LONGBINARY") || Has(u, "BLOB") || Has(u, "IMAGE"))
        t = dbLongBinary;
    else if (Has(u, "BINARY"))
        t = dbBinary;
    else if (Has(u, "LONGTEXT") || Has(u, "MEMO") || Has(u, "CLOB"))
        t = dbMemo;
    else if (Has(u, "CHAR"))
        t = dbText;
    else if (Has(u, "TEXT"))
        t = size > 0 ? dbText : dbMemo;
    else if (Has(u, "INT") || u == "LONG" || Has(u, "COUNTER"))
        t = dbLong;
    else if (Has(u, "FLOA") || Has(u, "SINGLE"))
        t = dbSingle;
    else if (Has(u, "DOUB") || Has(u, "REAL") || Has(u, "DEC") || Has(u, "NUM"))
        t = dbDouble;
    else if (Has(u, "DATE") || Has(u, "TIME"))
        t = dbDate;
    else if (Has(u, "GUID") || Has(u, "UNIQUEIDENTIFIER"))
        t = dbGUID;
    // Only text and binary keep a size: "DECIMAL(10,2)" becomes dbDouble with size 0, and
    // "NVARCHAR" without a size gets 255.
    if ((t == dbText || t == dbBinary) && size == 0) size = 255;
    if (t != dbText && t != dbBinary) size = 0;
    long attributes = t == dbUnknown ? 0 : LayoutAttribute(t);
    return Field(std::move(name), t, size, attributes);
}

// Null passes through unchanged for every type. The outer catch turns VB's type mismatch (13) from
// any conversion into 3421, and the lambdas always throw, so nothing after a call to them runs.
Value CoerceForField(const Field& f, const Value& v) {
    if (v.IsNull()) return v;
    auto conversionError = [] { RaiseJet(errConversion, kFieldsSource); };
    auto overflow = [] { RaiseJet(errNumericOverflow, kFieldsSource); };
    try {
        switch (f.Type()) {
            case dbBoolean:
                return Value(v.ToBool());
            case dbByte:
            case dbInteger:
            case dbLong: {
                if (v.kind() == Value::Kind::Binary) conversionError();
                std::int64_t n = 0;
                // VB's overflow (6) from ToLong becomes Jet's numeric overflow 3349; other errors
                // propagate to the outer catch.
                try {
                    n = v.ToLong();
                } catch (const plat::VbError& e) {
                    if (e.Number() == plat::vb::errOverflow) overflow();
                    throw;
                }
                // The ranges are Byte 0..255, Integer -32768..32767 and Long 32-bit; storing 300
                // into a Byte field raises 3349.
                std::int64_t lo =
                    f.Type() == dbByte ? 0 : (f.Type() == dbInteger ? -32768 : -2147483648LL);
                std::int64_t hi =
                    f.Type() == dbByte ? 255 : (f.Type() == dbInteger ? 32767 : 2147483647LL);
                if (n < lo || n > hi) overflow();
                return Value(static_cast<long long>(n));
            }
            case dbCurrency:
            case dbSingle:
            case dbDouble:
                if (v.kind() == Value::Kind::Binary) conversionError();
                // Currency and Single are carried as double with no range check.
                return Value(v.ToDouble());
            case dbDate:
                // A date value is passed through unchanged; only binary and Boolean values are
                // refused.
                if (v.kind() == Value::Kind::Binary || v.kind() == Value::Kind::Boolean)
                    conversionError();
                return v;
            case dbText:
            case dbMemo:
            case dbGUID: {
                if (v.kind() == Value::Kind::Binary) conversionError();
                std::string t = v.ToText();
                // The length is counted in characters, so "Müller" (7 bytes) fits a text field of
                // size 6.
                if (f.Type() == dbText &&
                    static_cast<long>(Utf8Length(t)) > (f.Size() > 0 ? f.Size() : 255))
                    Raise(
                        errFieldTooSmall,
                        "The field is too small to accept the amount of data you attempted to add. "
                        "Try inserting or pasting less data.",
                        kFieldsSource);
                return Value(std::move(t));
            }
            case dbBinary:
            case dbLongBinary: {
                // Any non-binary value is converted through its text form; only dbBinary is
                // limited to its size, 255 when the size is zero.
                Value::Bytes b = v.ToBytes();
                if (f.Type() == dbBinary &&
                    static_cast<long>(b.size()) > (f.Size() > 0 ? f.Size() : 255))
                    RaiseJet(errFieldTooSmall, kFieldsSource);
                return Value::FromBytes(std::move(b));
            }
            default:
                return v;
        }
    } catch (const plat::VbError& e) {
        if (e.Number() == plat::vb::errTypeMismatch) conversionError();
        throw;
    }
    return v;
}

}  // namespace dao::detail
