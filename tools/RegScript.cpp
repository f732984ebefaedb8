/*
 * Reads and writes registry scripts in the REGEDIT4 and version 5.00 text formats. ImportScript
 * decodes the bytes (UTF-16LE after an FF FE mark, UTF-8 with or without its mark, otherwise
 * Windows-1252), walks them line by line with LineCursor, creates or deletes the key named by each
 * section and applies each parsed value line to the current key inside a RegistryBatch that is
 * committed at the end. Problems are passed to a callback, and parsing goes on after each of them.
 * ExportScript writes a key and its subkeys depth first through ExportKey and AppendValue, then
 * encodes the whole text as UTF-16LE behind an FF FE mark.
 */
#include "tools/RegScript.h"

#include <algorithm>
#include <cstdio>

#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace regtool {

using namespace plat::reg;
using plat::DWORD;
using plat::ERROR_SUCCESS;
using plat::LONG;

namespace {

// Import accepts either header line, compared exactly and case-sensitively after right trimming;
// export always writes the version 5.00 one.
constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

// Only blanks and tabs count as spaces; line breaks are removed by TrimRight alone.
bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The lines of a script one at a time (CR LF, LF or a lone CR ends one), so that a large
// script is never held a second time as a list of its lines.
class LineCursor {
  public:
    // Holds a view, so the text must outlive the cursor.
    explicit LineCursor(std::string_view text) : text_(text) {}
    // The next line and its number (from 1); false after the last.
    bool Next(std::string_view* line, std::size_t* number) {
        // A final line break does not give an extra empty line: "a\nb\n" yields "a" and "b", then
        // false, while "a\n\n" yields "a" and one empty line; an empty text yields nothing.
        if (pos_ >= text_.size()) return false;
        // find_first_of returns npos on the last unterminated line, and min clamps that to the end
        // of the text.
        const std::size_t end = std::min(text_.find_first_of("\r\n", pos_), text_.size());
        *line = text_.substr(pos_, end - pos_);
        pos_ = end;
        if (pos_ < text_.size()) {
            // CR LF is skipped as one break; a lone CR or LF is skipped by the single increment
            // below.
            if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
            ++pos_;
        }
        *number = ++count_;
        return true;
    }

  private:
    // pos_ is where the next line starts, and count_ is the number of lines handed out so far,
    // which becomes the next line's number.
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t count_ = 0;
};

// A quoted string at the start of `s` with the escapes \\ and \"; `s` is left after it.
bool ParseQuoted(std::string_view& s, std::string* out) {
    // Fails without touching out or s when there is no opening quote.
    if (s.empty() || s.front() != '"') return false;
    out->clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out->push_back(s[++i]);
        } else if (c == '"') {
            s.remove_prefix(i + 1);
            return true;
        } else {
            out->push_back(c);
        }
    }
    // No closing quote: s stays unchanged and out holds the text read so far.
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// maxDigits keeps the value in range: 8 hex digits fit in 32 bits and 2 fit in a byte; an empty
// string, a sign or a 0x prefix fails.
bool ParseHexNumber(std::string_view s, std::size_t maxDigits, std::uint32_t* out) {
    if (s.empty() || s.size() > maxDigits) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        const int d = HexValue(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    *out = v;
    return true;
}

// "01,ab, ff" -> bytes; a trailing comma is allowed.
bool ParseHexBytes(std::string_view s, std::vector<std::uint8_t>* out) {
    out->clear();
    // Traced: "01,ab, ff," gives tokens 01, ab and ff, after which start equals the size and the
    // empty last token ends the loop; ",01" fails because its empty first token is not at the end.
    s = TrimRight(TrimLeft(s));
    if (s.empty()) return true;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(',', start);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view token = TrimRight(TrimLeft(s.substr(start, end - start)));
        if (token.empty()) {
            if (end != s.size()) return false;  // ",," inside the list
            break;
        }
        std::uint32_t b = 0;
        if (!ParseHexNumber(token, 2, &b)) return false;
        out->push_back(static_cast<std::uint8_t>(b));
        start = end + 1;
    }
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && plat::EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// An empty name stands for the default value, written as @; remove marks "=-"; data holds the
// bytes as they are stored.
struct ParsedValue {
    std::string name;
    bool remove = false;
    DWORD type = REG_SZ;
    std::vector<std::uint8_t> data;
};

// One value line ("name"=data or @=data); false when it is not valid script syntax.
bool ParseValueLine(std::string_view line, bool version5, bool ansiIsCp1252, ParsedValue* v) {
    // A lone continuation backslash before a blank line joins to nothing at all.
    if (line.empty()) return false;
    // A quoted empty name "" also ends up with an empty name, the same as @.
    if (line.front() == '@') {
        v->name.clear();
        line.remove_prefix(1);
    } else if (!ParseQuoted(line, &v->name)) {
        return false;
    }
    line = TrimLeft(line);
    if (line.empty() || line.front() != '=') return false;
    line = TrimRight(TrimLeft(line.substr(1)));
    if (line == "-") {
        v->remove = true;
        return true;
    }
    // After a quoted string, only a ';' comment may follow; the text is already UTF-8 because the
    // whole script was converted up front, and a terminating NUL is appended.
    if (!line.empty() && line.front() == '"') {
        std::string text;
        if (!ParseQuoted(line, &text)) return false;
        line = TrimLeft(line);
        if (!line.empty() && line.front() != ';') return false;
        v->type = REG_SZ;
        v->data.assign(text.begin(), text.end());
        v->data.push_back(0);
        return true;
    }
    // The number is stored least significant byte first: dword:00000102 gives 02 01 00 00.
    if (StartsWithNoCase(line, "dword:")) {
        std::uint32_t n = 0;
        if (!ParseHexNumber(line.substr(6), 8, &n)) return false;
        v->type = REG_DWORD;
        v->data = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                   static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
        return true;
    }
    if (!StartsWithNoCase(line, "hex")) return false;
    line.remove_prefix(3);
    v->type = REG_BINARY;
    // hex(t): sets the type t, read as hex with up to 8 digits, so hex(a): gives type 10; "()" or
    // a missing ')' fails.
    if (!line.empty() && line.front() == '(') {
        const auto close = line.find(')');
        std::uint32_t t = 0;
        if (close == std::string_view::npos || !ParseHexNumber(line.substr(1, close - 1), 8, &t))
            return false;
        v->type = t;
        line.remove_prefix(close + 1);
    }
    if (line.empty() || line.front() != ':') return false;
    if (!ParseHexBytes(line.substr(1), &v->data)) return false;
    // A type given only by number still goes through this conversion when it is one of the three
    // text types.
    if (IsStringType(v->type)) {
        // Text types are stored in the system's code page (UTF-8): version 5.00 scripts carry
        // them as UTF-16LE bytes, REGEDIT4 scripts in the code page of their machine.
        std::string text;
        if (version5) {
            text = plat::text::Utf16leToUtf8(v->data.data(), v->data.size());
        } else {
            text.assign(v->data.begin(), v->data.end());
            if (ansiIsCp1252) text = plat::text::Cp1252ToUtf8(text);
        }
        v->data.assign(text.begin(), text.end());
    }
    return true;
}

// The part before the first backslash names the root and the rest is the subkey; without a
// backslash the subkey is empty. The call fails when RootFromName yields 0 for the first part.
bool SplitRootPath(std::string_view path, HKEY* root, std::string_view* sub) {
    const auto slash = path.find('\\');
    *root = RootFromName(path.substr(0, slash));
    *sub = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    return *root != 0;
}

std::string Problem(std::size_t line, std::string_view what) {
    return "Line " + std::to_string(line) + ": " + std::string(what);
}

// Inverse of ParseQuoted: only backslash and double quote are escaped.
std::string Escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A REG_SZ value that a quoted string brings back byte for byte: one terminating NUL, no
// other NUL, no line break, valid text.
bool IsPlainString(const std::vector<std::uint8_t>& data) {
    // Empty data fails before data.size() - 1 is taken.
    if (data.empty() || data.back() != 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size() - 1);
    return text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos &&
           plat::text::IsValidUtf8(text);
}

// Hex data broken into lines of about 80 characters with "\" continuations, as the
// registry editor writes it.
void AppendHex(std::string& out, std::string prefix, const std::vector<std::uint8_t>& bytes) {
    // column counts the characters on the current output line; after 23 bytes behind an
    // 8-character prefix it reaches 77 and the line breaks, and each continuation line, starting
    // at column 2, holds 25 bytes. The last byte gets neither a comma nor a break.
    std::size_t column = prefix.size();
    out += prefix;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
        out += buf;
        column += 2;
        if (i + 1 == bytes.size()) break;
        out += ',';
        column += 1;
        if (column >= 77) {
            out += "\\\r\n  ";
            column = 2;
        }
    }
    out += "\r\n";
}

void AppendValue(std::string& out, const std::string& name, DWORD type,
                 const std::vector<std::uint8_t>& data) {
    // An empty name is written as @, matching how ParseValueLine reads it back.
    const std::string prefix = name.empty() ? "@=" : "\"" + Escaped(name) + "\"=";
    char buf[32];
    // A REG_SZ that fails IsPlainString falls through to the last branch and is written as
    // hex(...) of its UTF-16LE form.
    if (type == REG_SZ && IsPlainString(data)) {
        out +=
            prefix + "\"" +
            Escaped(std::string_view(reinterpret_cast<const char*>(data.data()), data.size() - 1)) +
            "\"\r\n";
    } else if (type == REG_DWORD && data.size() == 4) {
        const std::uint32_t n = data[0] | std::uint32_t{data[1]} << 8 |
                                std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24;
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        out += prefix + buf + "\r\n";
    } else if (type == REG_BINARY) {
        AppendHex(out, prefix + "hex:", data);
    } else {
        std::snprintf(buf, sizeof buf, "hex(%x):", type);
        // Text types are turned back into UTF-16LE, as a version 5.00 import expects them.
        if (IsStringType(type)) {
            const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
            AppendHex(out, prefix + buf, plat::text::Utf8ToUtf16le(text));
        } else {
            AppendHex(out, prefix + buf, data);
        }
    }
}

// Writes the section header, its values and a blank line, then each subkey in turn; all subkey
// names are collected before any is opened. On error, the partial text stays in out.
LONG ExportKey(HKEY key, const std::string& path, std::string& out) {
    out += "[" + path + "]\r\n";
    std::string name;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    LONG rc = ERROR_SUCCESS;
    for (DWORD i = 0; (rc = RegEnumValue(key, i, &name, &type, &data)) == ERROR_SUCCESS; ++i)
        AppendValue(out, name, type, data);
    // Enumeration ends normally with ERROR_NO_MORE_ITEMS; any other code aborts the export.
    if (rc != plat::ERROR_NO_MORE_ITEMS) return rc;
    out += "\r\n";
    std::vector<std::string> subkeys;
    for (DWORD i = 0; (rc = RegEnumKey(key, i, &name)) == ERROR_SUCCESS; ++i)
        subkeys.push_back(name);
    if (rc != plat::ERROR_NO_MORE_ITEMS) return rc;
    for (const auto& sub : subkeys) {
        HKEY child = 0;
        rc = RegOpenKey(key, sub, &child);
        if (rc == plat::ERROR_FILE_NOT_FOUND) continue;  // deleted meanwhile
        if (rc != ERROR_SUCCESS) return rc;
        // The child is closed before its result is checked, so a failing subtree does not leave it
        // open.
        rc = ExportKey(child, path + "\\" + sub, out);
        RegCloseKey(child);
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

}  // namespace

bool ImportScript(std::string_view bytes, const std::function<void(std::string)>& problem) {
    // The text is converted only where it is not UTF-8 already; then it is walked in place.
    std::string converted;
    std::string_view text;
    bool ansiIsCp1252 = false;
    // After a UTF-16LE mark, ansiIsCp1252 stays false, because the text is decoded from UTF-16LE
    // and not from a code page.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        converted = plat::text::Utf16leToUtf8(
            reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2, bytes.size() - 2);
        text = converted;
    } else {
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
        // A script written on a Windows machine is in its ANSI code page; ours is UTF-8.
        ansiIsCp1252 = !plat::text::IsValidUtf8(bytes);
        if (ansiIsCp1252) {
            converted = plat::text::Cp1252ToUtf8(bytes);
            text = converted;
        } else {
            text = bytes;
        }
    }
    LineCursor lines(text);
    std::string_view first;
    std::size_t lineNo = 0;
    // An empty script gives an empty header and is rejected; leading blanks before the header also
    // make it fail.
    const std::string_view header =
        lines.Next(&first, &lineNo) ? TrimRight(first) : std::string_view();
    if (header != kHeader4 && header != kHeader5) {
        problem("The specified file is not a registry script.");
        return false;
    }
    const bool version5 = header == kHeader5;
    bool failed = false;
    // Every problem sets failed, so the result is false, but later lines are still applied.
    auto report = [&](std::string p) {
        failed = true;
        problem(std::move(p));
    };

    // The values of the script are committed together at its end, with one sync to disk for
    // all of them; an import killed before that leaves the registry's values as they were.
    RegistryBatch batch;
    HKEY current = 0;
    bool keyFailed = false;  // the current section's key could not be created
    auto closeCurrent = [&] {
        if (current) RegCloseKey(current);
        current = 0;
    };
    std::string_view raw;
    while (lines.Next(&raw, &lineNo)) {
        std::string_view line = TrimRight(TrimLeft(raw));
        // Comment lines are recognised after trimming, so indented ';' lines are skipped as well.
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            closeCurrent();
            keyFailed = false;
            // The last ']' ends the name, so a key name containing ']' is kept, and any text after
            // it is ignored.
            const auto close = line.rfind(']');
            if (close == std::string_view::npos) {
                report(Problem(lineNo, "a key name lacks its closing bracket."));
                keyFailed = true;
                continue;
            }
            std::string_view path = line.substr(1, close - 1);
            const bool remove = !path.empty() && path.front() == '-';
            if (remove) path.remove_prefix(1);
            HKEY root = 0;
            std::string_view sub;
            // "[-HKEY_LOCAL_MACHINE\\]" names no key below the root: deleting it would empty
            // the whole hive.
            if (!SplitRootPath(path, &root, &sub) ||
                (remove && sub.find_first_not_of('\\') == std::string_view::npos)) {
                report(Problem(lineNo, "invalid key name \"" + std::string(path) + "\"."));
                keyFailed = true;
                continue;
            }
            if (remove) {
                // Deleting a key that does not exist is not reported.
                const LONG rc = RegDeleteTree(root, sub);
                if (rc != ERROR_SUCCESS && rc != plat::ERROR_FILE_NOT_FOUND)
                    report(Problem(lineNo, plat::SystemErrorText(rc)));
                keyFailed = true;  // values below a deleted key have nowhere to go
                continue;
            }
            // If creation fails, keyFailed makes the section's values be skipped without a message
            // of their own.
            const LONG rc = RegCreateKey(root, sub, &current);
            if (rc != ERROR_SUCCESS) {
                report(Problem(lineNo, "cannot create the key \"" + std::string(path) +
                                           "\": " + plat::SystemErrorText(rc)));
                keyFailed = true;
            }
            continue;
        }
        // A value line, possibly continued on the following lines with a trailing backslash.
        const std::size_t valueLine = lineNo;
        std::string joined(line);
        std::string_view next;
        // The backslash is dropped and the next line, trimmed, is appended; at the end of the
        // script a trailing backslash stays and the line is parsed as it is.
        while (!joined.empty() && joined.back() == '\\' && lines.Next(&next, &lineNo)) {
            joined.pop_back();
            joined += TrimRight(TrimLeft(next));
        }
        ParsedValue v;
        // Parsing comes before the keyFailed check, so syntax errors are reported even below a
        // failed or deleted key.
        if (!ParseValueLine(joined, version5, ansiIsCp1252, &v)) {
            report(Problem(valueLine, "not a valid value line."));
            continue;
        }
        if (keyFailed) continue;
        if (!current) {
            report(Problem(valueLine, "a value stands before any key."));
            continue;
        }
        // Deleting a value that does not exist is accepted, as the check below shows.
        const LONG rc = v.remove ? RegDeleteValue(current, v.name)
                                 : RegSetValueEx(current, v.name, v.type, v.data.data(),
                                                 static_cast<DWORD>(v.data.size()));
        if (rc != ERROR_SUCCESS && !(v.remove && rc == plat::ERROR_FILE_NOT_FOUND))
            report(Problem(valueLine, plat::SystemErrorText(rc)));
    }
    // The last key is closed before the batch is committed; a failed commit is reported as a
    // problem and makes the result false.
    closeCurrent();
    if (const LONG rc = batch.Commit(); rc != ERROR_SUCCESS)
        report("The values could not be stored: " + plat::SystemErrorText(rc));
    return !failed;
}

bool ImportScript(std::string_view bytes, std::vector<std::string>* problems) {
    // Each message is appended to problems, which must not be null.
    return ImportScript(bytes, [problems](std::string p) { problems->push_back(std::move(p)); });
}

LONG ExportScript(HKEY root, std::string_view rootName, std::string_view subKey,
                  std::string* fileBytes) {
    HKEY key = 0;
    // If the key cannot be opened, or if the export fails later, fileBytes is left unchanged,
    // since it is assigned only at the end.
    LONG rc = RegOpenKey(root, subKey, &key);
    if (rc != plat::ERROR_SUCCESS) return rc;
    std::string text = std::string(kHeader5) + "\r\n\r\n";
    std::string path(rootName);
    // An empty subKey exports the root itself under its bare name.
    if (!subKey.empty()) path += "\\" + std::string(subKey);
    rc = ExportKey(key, path, text);
    RegCloseKey(key);
    if (rc != plat::ERROR_SUCCESS) return rc;
    // The whole text, including the header and CR LF line breaks, is encoded as UTF-16LE behind an
    // FF FE mark, the form that ImportScript decodes first.
    const auto utf16 = plat::text::Utf8ToUtf16le(text);
    fileBytes->assign("\xFF\xFE", 2);
    fileBytes->append(reinterpret_cast<const char*>(utf16.data()), utf16.size());
    return plat::ERROR_SUCCESS;
}

}  // namespace regtool
