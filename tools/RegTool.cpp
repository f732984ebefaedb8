/*
 * Implements a REG-style command-line tool for the registry. Run looks the first argument up in
 * the Commands table, sorts the remaining arguments into an Invocation of positionals and
 * lower-cased options, and checks the positional count. It then calls that command's function with
 * a Console holding the input, output and error streams. Each command parses its key with
 * ParseKey, works through plat::reg calls whose handles KeyHandle closes, and ends through Fail,
 * FailStatus or Done, which print the message and yield exit code 1 or 0. Import and Export hand
 * the file format to ImportScript and ExportScript.
 */
#include "tools/RegTool.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include "platform/files/beneath.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/registry/registry.h"
#include "tools/RegScript.h"

namespace regtool {

using namespace plat::reg;
using plat::DWORD;
using plat::ERROR_SUCCESS;
using plat::LONG;

namespace {

// Printed by FailStatus for ERROR_FILE_NOT_FOUND, and by Query when a /v or /ve lookup finds
// nothing.
constexpr std::string_view kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";
constexpr std::string_view kDone = "The operation completed successfully.";
constexpr std::string_view kCancelled = "The operation was canceled by the user.";
constexpr std::string_view kFileError =
    "ERROR: Error opening the file. There may be a disk or file system error.";

// The streams Run was given, held by reference, so a Console must not outlive them; prompts read
// from `in`, results go to `out` and errors to `err`.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// One command line after its options were sorted out.
struct Invocation {
    std::string command;  // upper case, for the usage hints
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // option name in lower case -> its argument
    // Only presence counts: a flag option such as /f or /ve is stored with an empty string.
    bool Has(const std::string& o) const { return options.count(o) != 0; }
    // Uses at(), which throws std::out_of_range for an absent option, so callers test Has first.
    const std::string& Get(const std::string& o) const { return options.at(o); }
};

struct OptionSpec {
    std::string_view name;  // without the slash, lower case
    bool takesArgument;
    std::string_view help;
};

struct CommandSpec {
    std::string_view name;
    std::string_view synopsis;
    // The exact number of positional arguments Run demands; any other count is a syntax error.
    std::size_t positionals;
    std::vector<std::string_view> positionalHelp;
    std::vector<OptionSpec> options;
    // Called only after parsing succeeded; its return value is the exit code Run passes on.
    int (*run)(const Invocation&, Console&);
};

int Add(const Invocation&, Console&);
int Query(const Invocation&, Console&);
int Delete(const Invocation&, Console&);
int Import(const Invocation&, Console&);
int Export(const Invocation&, Console&);

constexpr std::string_view kKeyHelp =
    "KeyName  ROOTKEY\\SubKey\n"
    "    ROOTKEY  [ HKLM | HKCU | HKCR | HKU ] (or HKEY_LOCAL_MACHINE, ...)\n"
    "    SubKey   The full name of a registry key under the selected ROOTKEY.";

// Every command of the tool; the usage texts are printed from this table too.
const std::vector<CommandSpec>& Commands() {
    // Function-local static, built on the first call, so the CommandSpec pointers Run takes into
    // it stay valid.
    static const std::vector<CommandSpec> commands = {
        {"ADD",
         "REG ADD KeyName [{/v ValueName | /ve}] [/t Type] [/s Separator] [/d Data] [/f]",
         1,
         {kKeyHelp},
         {{"v", true, "The value name, under the selected key, to add."},
          {"ve", false, "Adds the empty value name (Default) for the key."},
          {"t", true,
           "REG_SZ | REG_EXPAND_SZ | REG_MULTI_SZ | REG_DWORD | REG_QWORD | REG_BINARY "
           "(default REG_SZ)."},
          {"s", true,
           "The one character that separates the strings of REG_MULTI_SZ data "
           "(default \"\\0\")."},
          {"d", true,
           "The data to assign to the value: text, a number (decimal or 0x hex) "
           "for REG_DWORD and REG_QWORD, hex digits for REG_BINARY."},
          {"f", false, "Overwrites an existing value without asking."}},
         Add},
        {"DELETE",
         "REG DELETE KeyName [{/v ValueName | /ve | /va}] [/f]",
         1,
         {kKeyHelp},
         {{"v", true, "The value name, under the selected key, to delete."},
          {"ve", false, "Deletes the value of the empty value name (Default)."},
          {"va", false, "Deletes all values under this key."},
          {"f", false,
           "Deletes without asking. Without /v, /ve or /va the key is deleted "
           "with everything below it."}},
         Delete},
        {"EXPORT",
         "REG EXPORT KeyName FileName [/y]",
         2,
         {kKeyHelp,
          "FileName  The file to write (Windows Registry Editor Version 5.00, "
          "UTF-16LE)."},
         {{"y", false, "Overwrites an existing file without asking."}},
         Export},
        {"IMPORT",
         "REG IMPORT FileName",
         1,
         {"FileName  The .reg file to apply (REGEDIT4 or Windows Registry Editor Version "
          "5.00)."},
         {},
         Import},
        {"QUERY",
         "REG QUERY KeyName [{/v ValueName | /ve}] [/s]",
         1,
         {kKeyHelp},
         {{"v", true, "Queries one value of the key."},
          {"ve", false, "Queries the empty value name (Default)."},
          {"s", false, "Queries all subkeys and values recursively."}},
         Query},
    };
    return commands;
}

void PrintMainUsage(std::ostream& os) {
    os << "\nREG Operation [Parameter List]\n\n  Operation  [";
    bool first = true;
    for (const auto& c : Commands()) {
        // Joins the names with bars: "[ ADD | DELETE | EXPORT | IMPORT | QUERY ]".
        os << (first ? " " : " | ") << c.name;
        first = false;
    }
    os << " ]\n\nReturn Code:\n\n  0 - Successful\n  1 - Failed\n\n"
          "For help on a specific operation type:\n\n  REG Operation /?\n";
}

void PrintUsage(const CommandSpec& c, std::ostream& os) {
    os << "\n" << c.synopsis << "\n\n";
    for (auto h : c.positionalHelp) os << "  " << h << "\n\n";
    for (const auto& o : c.options) {
        std::string flag = "/" + std::string(o.name);
        // Pads to at least six characters so the help texts line up: "/v" becomes "/v" plus four
        // spaces, while a longer flag keeps its length.
        flag.resize(std::max<std::size_t>(flag.size(), 6), ' ');
        os << "  " << flag << "  " << o.help << "\n";
    }
}

// "/?" and "-?" must match exactly; "/h" matches in any case, but "-h" is not help.
bool IsHelp(std::string_view a) { return a == "/?" || a == "-?" || plat::EqualsNoCase(a, "/h"); }

// Something meant as an option rather than a file or key name: "/x" or "-x" (a host path like
// "/tmp/a.reg" is a name).
bool LooksLikeOption(std::string_view a) {
    // Up to four characters, starting with a slash or dash, with no further slash: "/xyz" counts
    // as an option, "/tmp/a.reg" has a second slash and "-abcd" is too long, so both are names.
    return a.size() >= 2 && a.size() <= 4 && (a[0] == '/' || a[0] == '-') &&
           a.find('/', 1) == std::string_view::npos;
}

std::string SyntaxError(const Invocation& inv) {
    return "ERROR: Invalid syntax.\nType \"REG " + inv.command + " /?\" for usage.";
}

// Asks a yes/no question; anything but yes (also no answer at all) cancels, and says so.
bool Confirmed(Console& con, const std::string& question) {
    // Flushed so the question shows before getline blocks.
    con.out << question << " " << std::flush;
    std::string answer;
    // At end of input the answer stays empty, so it cancels; the newline first ends the prompt
    // line.
    if (!std::getline(con.in, answer)) con.out << "\n";
    if (plat::EqualsNoCase(answer, "y") || plat::EqualsNoCase(answer, "yes")) return true;
    con.out << kCancelled << "\n";
    return false;
}

// A value's name as the tool shows it.
std::string ValueLabel(const std::string& name) { return name.empty() ? "(Default)" : name; }

// Every error goes to the error stream, and the 1 becomes the command's exit code.
int Fail(Console& con, std::string_view message) {
    con.err << message << "\n";
    return 1;
}

// A failure other than "not found" names its Windows error code too, so that a script or a
// person can tell a key that could not be read from one that is not there.
int FailStatus(Console& con, LONG rc) {
    // Not-found gets the fixed message without a code; every other status gets its system text and
    // number.
    if (rc == plat::ERROR_FILE_NOT_FOUND) return Fail(con, kNotFound);
    return Fail(con, "ERROR: " + plat::SystemErrorText(rc) + " (error " + std::to_string(rc) + ")");
}

int Done(Console& con) {
    con.out << kDone << "\n";
    return 0;
}

struct KeySpec {
    // Zero means no root was recognised; ParseKey returns false in that case.
    HKEY root = 0;
    std::string rootName;  // full name, as output shows it
    std::string subKey;    // components joined by single backslashes
    std::string Display() const { return subKey.empty() ? rootName : rootName + "\\" + subKey; }
};

bool ParseKey(std::string_view text, KeySpec* key) {
    // The root is the text before the first backslash, or the whole text when there is none;
    // RootFromName yields 0 for a name it does not know.
    const auto slash = text.find('\\');
    key->root = RootFromName(text.substr(0, slash));
    if (!key->root) return false;
    // Whatever abbreviation was typed, output shows the full root name; any root other than the
    // first three is named HKEY_USERS.
    switch (key->root) {
        case HKEY_LOCAL_MACHINE:
            key->rootName = "HKEY_LOCAL_MACHINE";
            break;
        case HKEY_CURRENT_USER:
            key->rootName = "HKEY_CURRENT_USER";
            break;
        case HKEY_CLASSES_ROOT:
            key->rootName = "HKEY_CLASSES_ROOT";
            break;
        default:
            key->rootName = "HKEY_USERS";
            break;
    }
    key->subKey.clear();
    if (slash == std::string_view::npos) return true;
    std::string_view rest = text.substr(slash + 1);
    // Empty components are dropped, so "HKCU\Software\\A\" gives the subKey "Software\A" and
    // "HKCU\" gives an empty subKey.
    while (!rest.empty()) {
        const auto next = rest.find('\\');
        const auto part = rest.substr(0, next);
        if (!part.empty()) {
            if (!key->subKey.empty()) key->subKey += '\\';
            key->subKey += part;
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    return true;
}

int InvalidKey(const Invocation& inv, Console& con) {
    return Fail(con, "ERROR: Invalid key name.\nType \"REG " + inv.command + " /?\" for usage.");
}

// ---- value types and their text --------------------------------------------------------

struct TypeName {
    DWORD type;
    std::string_view name;
    bool settable;  // accepted by /t
};

// Only entries marked settable are accepted by /t in Add; the others serve only to name a type
// when values are printed.
constexpr TypeName kTypes[] = {
    {REG_SZ, "REG_SZ", true},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ", true},
    {REG_MULTI_SZ, "REG_MULTI_SZ", true},
    {REG_DWORD, "REG_DWORD", true},
    {REG_BINARY, "REG_BINARY", true},
    {REG_NONE, "REG_NONE", false},
    {5, "REG_DWORD_BIG_ENDIAN", false},
    {6, "REG_LINK", false},
    {8, "REG_RESOURCE_LIST", false},
    {REG_QWORD, "REG_QWORD", true},
};

std::string TypeText(DWORD type) {
    for (const auto& t : kTypes)
        if (t.type == type) return std::string(t.name);
    // A type missing from kTypes is shown as its number in hex with a 0x prefix.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", type);
    return buf;
}

std::string HexText(const std::vector<std::uint8_t>& data) {
    std::string s;
    // Three chars hold two hex digits and the NUL; {0x0A, 0xFF} gives "0AFF".
    char buf[3];
    for (auto b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

std::string DataText(DWORD type, const std::vector<std::uint8_t>& data) {
    // The bytes are viewed as characters as they are stored; string data is printed without any
    // conversion.
    const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            // Cut at the first NUL; data without a NUL is printed whole.
            return std::string(raw.substr(0, raw.find('\0')));
        case REG_MULTI_SZ: {
            std::string s;
            std::string_view rest = raw;
            bool first = true;
            // Items are joined by the two characters backslash and zero, and the first empty item
            // ends the list: bytes a NUL b NUL NUL print as "a\0b".
            while (!rest.empty()) {
                const auto nul = rest.find('\0');
                const auto item = rest.substr(0, nul);
                if (item.empty()) break;
                if (!first) s += "\\0";
                s += item;
                first = false;
                if (nul == std::string_view::npos) break;
                rest.remove_prefix(nul + 1);
            }
            return s;
        }
        case REG_DWORD:
            // Little-endian: bytes 78 56 34 12 print as 0x12345678; data of any other length falls
            // back to hex bytes.
            if (data.size() == 4) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "0x%x",
                              data[0] | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
                                  std::uint32_t{data[3]} << 24);
                return buf;
            }
            return HexText(data);
        case REG_QWORD:
            if (data.size() == 8) {
                std::uint64_t n = 0;
                // Built from the last byte down, so data[0] ends up as the lowest byte.
                for (int i = 7; i >= 0; --i) n = n << 8 | data[static_cast<std::size_t>(i)];
                char buf[24];
                std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
                return buf;
            }
            return HexText(data);
        default:
            return HexText(data);
    }
}

void PrintValue(Console& con, const std::string& name, DWORD type,
                const std::vector<std::uint8_t>& data) {
    // Four-space indent and separators, such as "    (Default)    REG_SZ    text".
    con.out << "    " << ValueLabel(name) << "    " << TypeText(type) << "    "
            << DataText(type, data) << "\n";
}

// /d text -> the bytes of a value of `type`; false when the text does not fit the type.
bool EncodeData(DWORD type, const std::string& text, const std::string& separator,
                std::vector<std::uint8_t>* out) {
    out->clear();
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            // Text bytes as given plus one NUL: "ab" gives 61 62 00.
            out->assign(text.begin(), text.end());
            out->push_back(0);
            return true;
        case REG_MULTI_SZ: {
            // "a\0b" -> a NUL b NUL NUL; an empty string inside would end the list early.
            if (!text.empty()) {
                std::size_t start = 0;
                for (;;) {
                    // The separator may be several bytes (the default is the two characters
                    // backslash and zero, or one multi-byte UTF-8 character), hence the step of
                    // separator.size(). "a\0b" gives a NUL b NUL NUL; empty text gives just one
                    // NUL; "a\0" or "a\0\0b" contain an empty item and are refused.
                    const auto end = text.find(separator, start);
                    const auto item = std::string_view(text).substr(
                        start, end == std::string::npos ? std::string::npos : end - start);
                    if (item.empty()) return false;
                    out->insert(out->end(), item.begin(), item.end());
                    out->push_back(0);
                    if (end == std::string::npos) break;
                    start = end + separator.size();
                }
            }
            out->push_back(0);
            return true;
        }
        case REG_DWORD:
        case REG_QWORD: {
            // A sign is refused because std::stoull accepts a leading minus and wraps it to a huge
            // unsigned value.
            if (text.empty() || text[0] == '-' || text[0] == '+') return false;
            std::size_t used = 0;
            unsigned long long n = 0;
            try {
                // Base 0 lets the prefix choose: "0x10" is hex, a leading 0 means octal, anything
                // else decimal; out-of-range or non-numeric text throws and is refused.
                n = std::stoull(text, &used, 0);
            } catch (const std::exception&) {
                return false;
            }
            const int bytes = type == REG_DWORD ? 4 : 8;
            // Every character must be consumed, so "12abc" is refused, and a DWORD must fit 32
            // bits. The value is stored little-endian: 0x1234 gives 34 12 00 00.
            if (used != text.size() || (bytes == 4 && n > 0xFFFFFFFFull)) return false;
            for (int i = 0; i < bytes; ++i) out->push_back(static_cast<std::uint8_t>(n >> (8 * i)));
            return true;
        }
        case REG_BINARY: {
            std::string digits = text;
            // An odd count of digits gets a leading zero: "ABC" gives 0A BC. Empty text gives no
            // bytes and is accepted.
            if (digits.size() % 2) digits.insert(digits.begin(), '0');
            for (std::size_t i = 0; i < digits.size(); i += 2) {
                unsigned v = 0;
                for (int k = 0; k < 2; ++k) {
                    const char c = digits[i + static_cast<std::size_t>(k)];
                    int d = -1;
                    if (c >= '0' && c <= '9') d = c - '0';
                    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
                    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
                    if (d < 0) return false;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                out->push_back(static_cast<std::uint8_t>(v));
            }
            return true;
        }
        default:
            // Only settable types reach this function, because Add checks /t against kTypes first.
            return false;
    }
}

// ---- the commands ------------------------------------------------------------------------

class KeyHandle {
  public:
    // Owns at most one open key and closes it when the handle leaves scope; copying is deleted so
    // that a key is closed only once.
    KeyHandle() = default;
    ~KeyHandle() {
        if (h_) RegCloseKey(h_);
    }
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    // For open and create calls to fill in; meant for an empty handle, since an earlier key would
    // not be closed.
    HKEY* Out() { return &h_; }
    HKEY Get() const { return h_; }

  private:
    HKEY h_ = 0;
};

int Add(const Invocation& inv, Console& con) {
    KeySpec key;
    // A bare root is refused: Add needs a key below it.
    if (!ParseKey(inv.positional[0], &key) || key.subKey.empty()) return InvalidKey(inv, con);
    if (inv.Has("v") && inv.Has("ve")) return Fail(con, SyntaxError(inv));
    DWORD type = REG_SZ;
    if (inv.Has("t")) {
        bool known = false;
        for (const auto& t : kTypes) {
            if (t.settable && plat::EqualsNoCase(inv.Get("t"), t.name)) {
                type = t.type;
                known = true;
            }
        }
        if (!known)
            return Fail(con, "ERROR: Invalid type \"" + inv.Get("t") +
                                 "\"; use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                                 "REG_QWORD or REG_BINARY.");
    }
    std::string separator = "\\0";
    if (inv.Has("s")) {
        const std::string& s = inv.Get("s");
        // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" in two bytes
        // counts 1, "ab" counts 2. /s is accepted only together with REG_MULTI_SZ.
        const auto characters = std::count_if(s.begin(), s.end(), [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        });
        if (type != REG_MULTI_SZ || characters != 1) return Fail(con, SyntaxError(inv));
        separator = inv.Get("s");
    }
    // Without /v, /ve, /t or /d only the key is created; any of them writes a value, under the
    // empty name unless /v is given.
    const bool setsValue = inv.Has("v") || inv.Has("ve") || inv.Has("t") || inv.Has("d");
    std::vector<std::uint8_t> data;
    // The data is encoded before anything is created, so bad data leaves the registry untouched.
    // Without /d the empty text is used: REG_SZ gets one NUL, REG_DWORD is refused.
    if (setsValue && !EncodeData(type, inv.Has("d") ? inv.Get("d") : "", separator, &data))
        return Fail(con, "ERROR: Invalid data \"" + (inv.Has("d") ? inv.Get("d") : "") +
                             "\" for type " + TypeText(type) + ".");

    KeyHandle handle;
    LONG rc = RegCreateKey(key.root, key.subKey, handle.Out());
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    if (!setsValue) return Done(con);
    const std::string name = inv.Has("v") ? inv.Get("v") : "";
    // Asks only when /f is absent and the value already exists; a refusal returns 1 after
    // Confirmed printed the cancel message.
    if (!inv.Has("f") &&
        RegQueryValueEx(handle.Get(), name, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        !Confirmed(con, "Value " + ValueLabel(name) + " exists, overwrite(Yes/No)?"))
        return 1;
    rc = RegSetValueEx(handle.Get(), name, type, data.data(), static_cast<DWORD>(data.size()));
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    return Done(con);
}

// Prints one key: its name, then its values (all, or the one named `only`). *printed counts
// the values it printed; ERROR_SUCCESS, or the status that stopped it (a value `only` that is
// not there is no failure).
LONG PrintKey(Console& con, HKEY key, const std::string& display, const std::string* only,
              int* printed) {
    std::string name;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    *printed = 0;
    if (only) {
        // The name as stored, whatever the case it was asked in.
        const LONG rc = RegQueryValueWithName(key, *only, &name, &type, &data);
        // A missing named value prints nothing, not even the key's name, so /s with /v lists only
        // keys that hold the value.
        if (rc == plat::ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (rc != ERROR_SUCCESS) return rc;
        con.out << display << "\n";
        PrintValue(con, name, type, data);
        con.out << "\n";
        *printed = 1;
        return ERROR_SUCCESS;
    }
    con.out << display << "\n";
    LONG rc = ERROR_SUCCESS;
    // Values are enumerated by index until a call fails; ERROR_NO_MORE_ITEMS is the normal end.
    for (DWORD i = 0; (rc = RegEnumValue(key, i, &name, &type, &data)) == ERROR_SUCCESS; ++i) {
        PrintValue(con, name, type, data);
        ++*printed;
    }
    // The blank line follows only a key that printed values.
    if (*printed) con.out << "\n";
    return rc == plat::ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

LONG Subkeys(HKEY key, std::vector<std::string>* names) {
    std::string name;
    LONG rc = ERROR_SUCCESS;
    // Appends to `names` without clearing it; QueryTree and Query pass an empty vector.
    for (DWORD i = 0; (rc = RegEnumKey(key, i, &name)) == ERROR_SUCCESS; ++i)
        names->push_back(name);
    return rc == plat::ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

// A key and everything below it; stops at the first key or value that cannot be read.
LONG QueryTree(Console& con, HKEY key, const std::string& display, const std::string* only,
               int* found) {
    int printed = 0;
    // Depth-first: a key is printed before its subkeys, and `found` adds up the printed values
    // over the whole tree.
    LONG rc = PrintKey(con, key, display, only, &printed);
    *found += printed;
    std::vector<std::string> subkeys;
    // The subkeys are listed only when the key itself printed without error, and all names are
    // collected before any is opened.
    if (rc == ERROR_SUCCESS) rc = Subkeys(key, &subkeys);
    for (const auto& sub : subkeys) {
        if (rc != ERROR_SUCCESS) break;
        KeyHandle child;
        rc = RegOpenKey(key, sub, child.Out());
        if (rc == plat::ERROR_FILE_NOT_FOUND) {  // deleted meanwhile
            rc = ERROR_SUCCESS;
            continue;
        }
        if (rc == ERROR_SUCCESS)
            rc = QueryTree(con, child.Get(), display + "\\" + sub, only, found);
    }
    return rc;
}

int Query(const Invocation& inv, Console& con) {
    KeySpec key;
    // Unlike Add and Delete, a bare root is accepted, and it is queried directly.
    if (!ParseKey(inv.positional[0], &key)) return InvalidKey(inv, con);
    if (inv.Has("v") && inv.Has("ve")) return Fail(con, SyntaxError(inv));
    KeyHandle handle;
    LONG rc = RegOpenKey(key.root, key.subKey, handle.Out());
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    const bool one = inv.Has("v") || inv.Has("ve");
    const std::string name = inv.Has("v") ? inv.Get("v") : "";
    con.out << "\n";
    int found = 0;
    if (inv.Has("s")) {
        rc = QueryTree(con, handle.Get(), key.Display(), one ? &name : nullptr, &found);
        if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
        // With /s, a /v or /ve that matched nowhere is an error; the "(value not set)" line is
        // shown only without /s.
        if (one && found == 0) return Fail(con, kNotFound);
        return 0;
    }
    if (one) {
        rc = PrintKey(con, handle.Get(), key.Display(), &name, &found);
        if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
        if (found) return 0;
        // An unset default value is not an error: a placeholder line stands for it.
        if (inv.Has("ve")) {
            con.out << key.Display() << "\n    (Default)    REG_SZ    (value not set)\n\n";
            return 0;
        }
        return Fail(con, kNotFound);
    }
    // A plain query shows the key's values, then the full name of each direct subkey, one per
    // line.
    rc = PrintKey(con, handle.Get(), key.Display(), nullptr, &found);
    std::vector<std::string> subkeys;
    if (rc == ERROR_SUCCESS) rc = Subkeys(handle.Get(), &subkeys);
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    for (const auto& sub : subkeys) con.out << key.Display() << "\\" << sub << "\n";
    return 0;
}

int Delete(const Invocation& inv, Console& con) {
    KeySpec key;
    if (!ParseKey(inv.positional[0], &key)) return InvalidKey(inv, con);
    // The booleans add as 0 or 1, so more than one of /v, /ve and /va is a syntax error.
    if (inv.Has("v") + inv.Has("ve") + inv.Has("va") > 1) return Fail(con, SyntaxError(inv));
    const bool force = inv.Has("f");
    if (!inv.Has("v") && !inv.Has("ve") && !inv.Has("va")) {
        // Deleting a whole key requires one below the root; a bare root is refused.
        if (key.subKey.empty()) return InvalidKey(inv, con);
        {
            // In its own block, so the probe handle is closed before RegDeleteTree; a missing key
            // fails here, before any question is asked.
            KeyHandle probe;
            const LONG rc = RegOpenKey(key.root, key.subKey, probe.Out());
            if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
        }
        if (!force &&
            !Confirmed(con, "Permanently delete the registry key " + key.Display() + " (Yes/No)?"))
            return 1;
        const LONG rc = RegDeleteTree(key.root, key.subKey);
        return rc == ERROR_SUCCESS ? Done(con) : FailStatus(con, rc);
    }
    KeyHandle handle;
    LONG rc = RegOpenKey(key.root, key.subKey, handle.Out());
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    if (inv.Has("va")) {
        if (!force && !Confirmed(con, "Delete all values under the registry key " + key.Display() +
                                          " (Yes/No)?"))
            return 1;
        std::vector<std::string> names;
        std::string name;
        // All names are collected before any is deleted, since deleting while enumerating by index
        // could shift the values that remain.
        for (DWORD i = 0;
             (rc = RegEnumValue(handle.Get(), i, &name, nullptr, nullptr)) == ERROR_SUCCESS; ++i)
            names.push_back(name);
        if (rc != plat::ERROR_NO_MORE_ITEMS) return FailStatus(con, rc);
        for (const auto& n : names) {
            rc = RegDeleteValue(handle.Get(), n);
            // A value already gone by the time it is deleted is not counted as a failure.
            if (rc != ERROR_SUCCESS && rc != plat::ERROR_FILE_NOT_FOUND) return FailStatus(con, rc);
        }
        return Done(con);
    }
    const std::string name = inv.Has("v") ? inv.Get("v") : "";
    // Existence is checked first, so a missing value fails without a prompt.
    rc = RegQueryValueEx(handle.Get(), name, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    if (!force && !Confirmed(con, "Delete the registry value " + ValueLabel(name) + " (Yes/No)?"))
        return 1;
    rc = RegDeleteValue(handle.Get(), name);
    return rc == ERROR_SUCCESS ? Done(con) : FailStatus(con, rc);
}

int Import(const Invocation& inv, Console& con) {
    // The file once in memory, at its own size; problems go out as they are found.
    std::ifstream file(inv.positional[0], std::ios::binary | std::ios::ate);
    if (!file) return Fail(con, kFileError);
    const std::streamoff size = file.tellg();
    if (size < 0) return Fail(con, kFileError);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.seekg(0);
    if (!file.read(bytes.data(), size)) return Fail(con, kFileError);
    const bool ok =
        ImportScript(bytes, [&con](std::string p) { con.err << "ERROR: " << p << "\n"; });
    // Done is printed only when ImportScript reports no problem; one bad line makes the exit code
    // 1 even though the other lines were applied.
    return ok ? Done(con) : 1;
}

// The export's file, written whole beside its place, synced and then named into it: a failure
// (a full disk) leaves the file that was there as it was. errno-style.
int WriteExportFile(const std::filesystem::path& target, std::string_view bytes) {
    // A bare file name has no parent path, so the current directory is used.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The directory is opened first so that the new file is written and named relative to it; the
    // return value is 0 on success, otherwise the errno.
    plat::files::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    return plat::files::WriteNewFile(dir.get(), target.filename().native(), 0666,
                                     [&](int file) { return plat::files::WriteAll(file, bytes); });
}

int Export(const Invocation& inv, Console& con) {
    KeySpec key;
    if (!ParseKey(inv.positional[0], &key)) return InvalidKey(inv, con);
    std::string bytes;
    // The key is read before the file is looked at, so an unreadable key fails without a prompt
    // and without touching the file.
    const LONG rc = ExportScript(key.root, key.rootName, key.subKey, &bytes);
    if (rc != ERROR_SUCCESS) return FailStatus(con, rc);
    const std::filesystem::path target = inv.positional[1];
    std::error_code ec;
    // With an error_code, exists returns false when the check itself fails, so that case counts as
    // no file and gets no prompt.
    if (std::filesystem::exists(target, ec) && !inv.Has("y") &&
        !Confirmed(con, "File " + inv.positional[1] + " already exists. Overwrite (Yes/No)?"))
        return 1;
    if (WriteExportFile(target, bytes) != 0) return Fail(con, kFileError);
    return Done(con);
}

}  // namespace

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
    Console con{in, out, err};
    // No arguments at all is a syntax error, and the main usage goes to the error stream.
    if (args.empty()) {
        err << "ERROR: Invalid syntax.\n";
        PrintMainUsage(err);
        return 1;
    }
    if (IsHelp(args[0])) {
        PrintMainUsage(out);
        return 0;
    }
    const CommandSpec* command = nullptr;
    // Matched in any case: "add" selects ADD.
    for (const auto& c : Commands())
        if (plat::EqualsNoCase(args[0], c.name)) command = &c;
    if (!command) {
        err << "ERROR: Invalid syntax.\n";
        PrintMainUsage(err);
        return 1;
    }
    Invocation inv;
    inv.command = std::string(command->name);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help anywhere after the command prints that command's usage and returns 0; later
        // arguments are ignored.
        if (IsHelp(a)) {
            PrintUsage(*command, out);
            return 0;
        }
        const OptionSpec* opt = nullptr;
        // Options are matched against this command's table only, so /s is the separator in ADD but
        // recursion in QUERY.
        if (a.size() >= 2 && (a[0] == '/' || a[0] == '-')) {
            for (const auto& o : command->options)
                if (plat::EqualsNoCase(std::string_view(a).substr(1), o.name)) opt = &o;
        }
        if (!opt) {
            // An unknown "/x" is a syntax error, while an argument that fails LooksLikeOption
            // becomes a positional.
            if (LooksLikeOption(a)) return Fail(con, SyntaxError(inv));
            inv.positional.push_back(a);
            continue;
        }
        const std::string optName = plat::LowerCase(opt->name);
        // Stored in lower case, so /V and /v are the same option, and giving it twice is a syntax
        // error.
        if (inv.Has(optName)) return Fail(con, SyntaxError(inv));
        std::string value;
        if (opt->takesArgument) {
            if (i + 1 >= args.size()) return Fail(con, SyntaxError(inv));
            // The next argument is taken as is, even if it looks like an option: "/d /f" sets the
            // data to "/f".
            value = args[++i];
        }
        inv.options[optName] = value;
    }
    // Checked after all arguments are parsed; commands then index `positional` up to their count
    // without further checks.
    if (inv.positional.size() != command->positionals) return Fail(con, SyntaxError(inv));
    return command->run(inv, con);
}

}  // namespace regtool
