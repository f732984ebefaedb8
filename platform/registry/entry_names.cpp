// The store on disk: how keys and values are named in a hive.
//
// A hive is a folder. A key is a subfolder; a value is a file in its key's folder. Key and
// value names may hold characters a host file name cannot ("/"), or would hide (a leading
// "."), so names are escaped on disk:
//
//   key folder    escape(name), where "%", "/" and NUL become %XX (two upper-case hex
//                 digits), and so do a leading "." or "@"
//   value file    "@" + escape(NAME), NAME the value's name upper-cased; the file holds the
//                 name in the case it was created with. The default value (the empty name) is
//                 the file "@".
//   older values  hives written before value files were named by the upper-cased name hold
//                 "@" + escape(name) in the case the name was created with, and an index file
//                 (".cv", below) where that differs from the upper-cased form. Such a folder is
//                 read as it is (its values found by name as asked, through the index file, or
//                 entry by entry); its next writer renames each such file to the upper-cased
//                 name's and removes the index files of values.
//   long names    an escaped name longer than 200 bytes is cut at a character boundary below
//                 160 bytes and gets "%~" and the 16 hex digits of the FNV-1a-64 hash of the
//                 upper-cased name appended; the real name of such a key is in the file
//                 ".name" inside its folder (written before the folder gets its final name)
//   ".folded"     marker: every value file of this folder is named by its upper-cased name, and
//                 every key folder that needs an index file has one, under the case folding of
//                 platform/machine/letter_case.h. The marker ".index" of the version before
//                 (whose folding left Greek and Cyrillic letters alone, and which kept older
//                 value files where they were) counts for nothing and goes with the next writer.
//   ".c" kind NAME  index file (kind "k" for a key; "v" for an older value, written only by the
//                 version before; NAME the escaped upper-cased name, shortened like a long name
//                 with reserve 3); its content is the folder entry of the key or value of that
//                 name, in the case it was created with. Only keys whose entry differs from the
//                 entry of their upper-cased name need one.
//   ".t" / ".k"   temporaries of writers in progress: ".t<pid>.<n>.<rnd>" a file,
//                 ".k<pid>.<n>.<rnd>" the folder of a long-named key before its rename
//   ".*"          every other entry beginning with "." belongs to the store too and is no key
//                 or value
//
// Names keep the case they were created with. In a folder with the marker a look-up tries at
// most three entries, whatever the size of the key: for a value its upper-cased name's file
// (once more when the marker appeared during the look-up: a writer putting the folder in order
// renames before it marks); for a key the name as asked, its upper-cased form and where the
// index leads; a name found in none of them is not there, and a listing shows no value file of
// another form either, so look-up and listing agree. A folder without the marker is searched
// entry by entry where those miss, and its next writer puts it in order (index files synced,
// renames synced, then the marker).
#include "platform/registry/entry_names.h"

#include <algorithm>
#include <cstdint>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/registry/registry_store.h"

namespace plat::reg::store {

namespace {

constexpr std::size_t kMaxPlainName = 200;
constexpr std::size_t kLongPrefix = 160;

std::string NameHash(std::string_view name) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : UpperCase(name)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char* hex = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = hex[h & 15];
    return out;
}

}  // namespace

std::string Escape(std::string_view name, bool escapeLead, std::size_t reserve) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size() + 4);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool esc =
            c == '%' || c == '/' || c == 0 || (escapeLead && i == 0 && (c == '.' || c == '@'));
        if (esc) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (out.size() + reserve <= kMaxPlainName) return out;
    // Long name: a readable prefix plus the hash of the whole name; cut neither inside an
    // escape nor inside a UTF-8 sequence.
    std::size_t cut = std::min(kLongPrefix - reserve, out.size());
    while (cut > 0) {
        const auto c = static_cast<unsigned char>(out[cut]);
        const bool inEscape =
            (cut >= 1 && out[cut - 1] == '%') || (cut >= 2 && out[cut - 2] == '%');
        if ((c & 0xC0) != 0x80 && !inEscape) break;
        --cut;
    }
    out.resize(cut);
    out += "%~";
    out += NameHash(name);
    return out;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexDigit(s[i + 1]);
            const int lo = HexDigit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

bool IsLongEntry(std::string_view entry) { return entry.find("%~") != std::string_view::npos; }

bool IsStoreEntry(const char* n) { return n[0] == '.'; }

bool IsValueEntry(const char* n) { return n[0] == '@'; }

std::string KeyFolderName(std::string_view keyName) { return Escape(keyName, true, 0); }

std::string ValueFileName(std::string_view valueName) {
    return "@" + Escape(UpperCase(valueName), false, 1);
}

// The entry of a name in the case it is given: a key's folder, or an older value's file.
std::string EntryAsGiven(char kind, std::string_view name) {
    return kind == kKeyKind ? KeyFolderName(name) : "@" + Escape(name, false, 1);
}

// The entry of the upper-cased name: where a new value's file goes.
std::string FoldedEntry(char kind, std::string_view name) {
    return EntryAsGiven(kind, UpperCase(name));
}

// The index file that leads from the case-folded name to the entry, for names whose entry is
// not the entry of their folded form.
std::string AliasName(char kind, std::string_view name) {
    return std::string(".c") + kind + Escape(UpperCase(name), false, 3);
}

bool NeedsAlias(char kind, std::string_view name, std::string_view entry) {
    return entry != FoldedEntry(kind, name);
}

// Whether a value file is named by the upper-cased name, as this version names them (the
// readable part of a long one, before its hash, is upper-cased too).
bool IsFoldedValueEntry(std::string_view entry) {
    std::string_view rest = entry.substr(1);
    rest = rest.substr(0, rest.find("%~"));
    return UpperCase(rest) == rest;
}

}  // namespace plat::reg::store
