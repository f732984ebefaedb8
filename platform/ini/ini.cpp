#include "platform/ini/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "platform/files/beneath.h"
#include "platform/files/files.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

// An INI file is kept as the bytes it was read from, and walked line by line where they lie: a
// read keeps nothing of the lines it passes, so a large file costs its own size and no more. A
// write changes only the bytes of the lines it means to (a key's line, a line it adds, the end
// of the line it adds after) and copies every other byte as it was: comments, blank lines,
// unknown lines, CR LF / LF, and bytes that are no valid text (a lone surrogate, a stray last
// byte of a UTF-16 file). Files in UTF-16 (with its byte-order mark) are read and written in
// UTF-16; a UTF-8 byte-order mark is kept. A file without a byte-order mark that is no valid
// UTF-8 was written in the ANSI code page of a Windows machine, Windows-1252: it is read so,
// and lines written into it are written so.
//
// The encoding is decided when the file is read, and a write keeps it: what the encoding has no
// bytes for is not written, and a Windows-1252 file is not turned into one that the next reader
// would take for UTF-8 (and read other letters from the same bytes of its untouched lines).

namespace plat::ini {
namespace {

namespace fs = std::filesystem;

enum class Encoding { Utf8, Utf8Bom, Cp1252, Utf16Le };

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// One line of the file, as offsets into its bytes: the text [start, textEnd), its line end
// [textEnd, end).
struct LineSpan {
    std::size_t start = 0, textEnd = 0, end = 0;
};

struct IniFile {
    Encoding encoding = Encoding::Utf8;
    std::string bytes;
    std::size_t body = 0;  // where the text begins, after a byte-order mark

    std::size_t Unit() const { return encoding == Encoding::Utf16Le ? 2 : 1; }

    bool IsUnit(std::size_t at, char c) const {
        if (encoding != Encoding::Utf16Le) return at < bytes.size() && bytes[at] == c;
        return at + 2 <= bytes.size() && bytes[at] == c && bytes[at + 1] == '\0';
    }

    // The line at `pos`, moving `pos` past it; false at the end of the file. In UTF-16 a line
    // ends at the code unit LF, so that a byte 0x0A inside another character ends nothing.
    bool NextLine(std::size_t& pos, LineSpan* line) const {
        if (pos >= bytes.size()) return false;
        const std::size_t unit = Unit();
        std::size_t nl = pos;
        if (unit == 1) {
            const void* hit = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
            nl = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data())
                     : bytes.size();
        } else {
            while (nl < bytes.size() && !IsUnit(nl, '\n')) nl += unit;
            nl = std::min(nl, bytes.size());  // an odd last byte belongs to the last line
        }
        line->start = pos;
        line->end = nl < bytes.size() ? nl + unit : nl;
        line->textEnd = nl;
        if ((nl - pos) % unit == 0 && nl >= pos + unit && IsUnit(nl - unit, '\r'))
            line->textEnd = nl - unit;
        pos = line->end;
        return true;
    }

    std::string_view Raw(std::size_t from, std::size_t to) const {
        return std::string_view(bytes).substr(from, to - from);
    }

    // The line's text as UTF-8; `scratch` holds it where it had to be converted.
    std::string_view Text(const LineSpan& l, std::string& scratch) const {
        const std::string_view raw = Raw(l.start, l.textEnd);
        switch (encoding) {
            case Encoding::Utf16Le:
                scratch = text::Utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()),
                                              raw.size());
                return scratch;
            case Encoding::Cp1252:
                scratch = text::Cp1252ToUtf8(raw);
                return scratch;
            case Encoding::Utf8:
            case Encoding::Utf8Bom:
                break;
        }
        return raw;
    }

    // "\r\n", "\n", "\r" (a stray CR at the very end) or "".
    std::string_view Eol(const LineSpan& l) const {
        if (l.end == l.textEnd) return "";
        if (!IsUnit(l.end - Unit(), '\n')) return "\r";
        return l.end - l.textEnd == 2 * Unit() ? "\r\n" : "\n";
    }

    // Whether the text can be written into the file and read back as it is: text at all, and
    // nothing that the file's encoding has no bytes for.
    bool CanHold(std::string_view s) const {
        if (encoding == Encoding::Cp1252) return text::Utf8ToCp1252Exact(s).has_value();
        return text::IsValidUtf8(s);
    }

    std::string Encode(std::string_view s) const {
        switch (encoding) {
            case Encoding::Utf16Le: {
                std::vector<std::uint8_t> units = text::Utf8ToUtf16le(s);
                return std::string(units.begin(), units.end());
            }
            case Encoding::Cp1252:
                return text::Utf8ToCp1252(s);
            case Encoding::Utf8:
            case Encoding::Utf8Bom:
                break;
        }
        return std::string(s);
    }
};

// Reads the file; nothing when it exists but cannot be read (a write must not replace it then).
// Whether an account besides the caller (and root) could have put the entries of the folder
// there: one that others may write, or that is neither the caller's nor root's.
bool OthersMayPlant(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return true;
    const std::string name = folder.filename().native();
    return files::NotWritableByOthers(::geteuid())(files::Reached{0, name, -1, st, false}) != 0;
}

// Reads the file. `planted`: its folder is one that others may write (OthersMayPlant), where a
// link or a second name of a file may be someone's way to have another user's file read and
// its contents written back into that folder: neither is read (nothing).
std::optional<IniFile> Load(const std::string& host, bool planted = false) {
    IniFile ini;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | (planted ? O_NOFOLLOW : 0));
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ini;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        ini.bytes.reserve(static_cast<std::size_t>(st.st_size));
    if (planted && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        ::close(fd);
        return std::nullopt;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;  // also a folder of that name
        }
        ini.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::string_view b = ini.bytes;
    if (b.starts_with("\xEF\xBB\xBF")) {
        ini.encoding = Encoding::Utf8Bom;
        ini.body = 3;
    } else if (b.starts_with("\xFF\xFE")) {
        ini.encoding = Encoding::Utf16Le;
        ini.body = 2;
    } else if (!text::IsValidUtf8(b)) {
        ini.encoding = Encoding::Cp1252;
    }
    return ini;
}

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed
};

Parsed ParseLine(std::string_view text) {
    Parsed p;
    std::string_view t = Trim(text);
    if (t.empty() || t.front() == ';') return p;
    if (t.front() == '[') {
        std::string_view inner = t.substr(1);
        std::size_t close = inner.rfind(']');
        p.kind = Kind::Section;
        p.name = Trim(close == std::string_view::npos ? inner : inner.substr(0, close));
        return p;
    }
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return p;  // a line without "=" is no key
    p.kind = Kind::Key;
    p.name = Trim(t.substr(0, eq));
    p.value = Trim(t.substr(eq + 1));
    return p;
}

// The value as the profile functions hand it out: one pair of enclosing quotes removed.
std::string Unquoted(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

// Walks the lines of the first section named `section`: `onLine` sees every line after its
// header up to the next header (and returns false to stop). False when there is no such section.
template <typename F>
bool WalkSection(const IniFile& ini, std::string_view section, LineSpan* header, F onLine) {
    const std::string_view wanted = Trim(section);
    std::size_t pos = ini.body;
    LineSpan l;
    std::string scratch;
    bool inside = false;
    while (ini.NextLine(pos, &l)) {
        const Parsed p = ParseLine(ini.Text(l, scratch));
        if (p.kind == Kind::Section) {
            if (inside) break;
            if (EqualsNoCase(p.name, wanted)) {
                inside = true;
                if (header) *header = l;
            }
            continue;
        }
        if (inside && !onLine(l, p)) break;
    }
    return inside;
}

// The values of several keys of one section from one reading of the file.
std::vector<std::optional<std::string>> Lookup(std::string_view section,
                                               const std::vector<std::string_view>& keys,
                                               std::string_view file) {
    std::vector<std::optional<std::string>> found(keys.size());
    auto host = files::ResolveForRead(file);
    if (!host) return found;
    auto ini = Load(*host);
    if (!ini) return found;
    std::size_t missing = keys.size();
    WalkSection(*ini, section, nullptr, [&](const LineSpan&, const Parsed& p) {
        if (p.kind != Kind::Key) return true;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // The first of duplicate keys wins.
            if (found[i] || !EqualsNoCase(p.name, Trim(keys[i]))) continue;
            found[i] = Unquoted(p.value);
            --missing;
        }
        return missing > 0;
    });
    return found;
}

std::string DefaultValue(std::string_view d) {
    // Windows drops trailing blanks of the default.
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    return std::string(d);
}

// A change to the file's bytes: [from, to) replaced by `bytes`.
struct Edit {
    std::size_t from, to;
    std::string bytes;
};

std::string Apply(const IniFile& ini, std::vector<Edit> edits) {
    std::stable_sort(edits.begin(), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.from < b.from; });
    std::string out;
    out.reserve(ini.bytes.size() + 256);
    std::size_t at = 0;
    for (const Edit& e : edits) {
        out.append(ini.bytes, at, e.from - at);
        out += e.bytes;
        at = e.to;
    }
    out.append(ini.bytes, at, std::string::npos);
    return out;
}

// Writes the bytes to a new file beside `target` and names it into place, so that a reader sees
// the old file or the new one, never half of one. A folder that takes no new names but holds a
// file we may write gets the file rewritten where it is, as Windows does it: a full disk or a
// killed write still leaves the old file whole there (RewriteInPlace); `planted` (a folder that
// others may write) keeps that rewrite off a file with a second name.
bool WriteAtomically(const fs::path& target, const std::string& bytes, bool planted) {
    const files::UniqueFd folder(
        ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    const std::string name = target.filename().native();
    struct stat old {};
    const bool existed = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    // A new file gets what the caller's mask leaves of 0666, or what the folder's inherited list
    // gives; a rewritten one keeps its mode.
    const int err = files::WriteWholeFile(folder.get(), name, 0666, [&](int file) {
        if (const int e = files::WriteAll(file, bytes)) return e;
        if (existed && ::fchmod(file, old.st_mode & 07777) != 0 && errno != EPERM) return errno;
        return 0;
    });
    if (err == 0) return true;
    if ((err != EACCES && err != EPERM) || !existed) return false;
    files::Walk how;
    how.access = O_RDWR;
    how.singleName = planted;  // never another user's file under a second name
    files::UniqueFd file;
    return files::WalkBelow(folder.get(), {name}, how, &file) == 0 &&
           files::RewriteInPlace(file.get(), bytes) == 0;
}

// Whether the next reader of a file without a byte-order mark takes these bytes for UTF-8 and
// reads something else from them than Windows-1252 would: valid UTF-8 with a byte above 0x7F.
bool ReadsAsUtf8(std::string_view bytes) {
    const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return !ascii && text::IsValidUtf8(bytes);
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The edits of one WritePrivateProfileString; nothing when it changes nothing.
std::vector<Edit> PlanWrite(IniFile& ini, std::string_view sec, const char* key,
                            const char* value) {
    std::vector<Edit> edits;
    std::string scratch;
    // Only "\n" ends a line for the reader: a stray "\r" at the very end of the file neither
    // sets the style for new lines nor may be all that stands between the last line and one
    // added after it.
    std::string eol = "\r\n";
    LineSpan l;
    LineSpan last;
    bool any = false;
    for (std::size_t pos = ini.body; ini.NextLine(pos, &l);) {
        if (!any && ini.Eol(l).ends_with('\n')) {
            eol = std::string(ini.Eol(l));
            any = true;
        }
        last = l;
    }
    const bool empty = ini.bytes.size() <= ini.body;
    // Ends a line that has no "\n" before a line is added after it. A stray CR stays where it
    // is and gets the "\n" that makes it a line end; one in front of the file's own line end
    // would become part of the line's text.
    auto endLine = [&](const LineSpan& line) {
        if (ini.Eol(line).ends_with('\n')) return;
        // A UTF-16 line ending after an odd byte would shift every character after it.
        if (ini.encoding == Encoding::Utf16Le && (line.textEnd - line.start) % 2) {
            edits.push_back(
                {line.start, line.end, ini.Encode(std::string(ini.Text(line, scratch)) + eol)});
        } else if (ini.Eol(line) == "\r") {
            edits.push_back({line.end, line.end, ini.Encode("\n")});
        } else {
            edits.push_back({line.textEnd, line.end, ini.Encode(eol)});
        }
    };

    LineSpan header;
    std::optional<LineSpan> keyLine;
    std::string keyName;
    LineSpan lastNonBlank;
    std::size_t sectionEnd = ini.bytes.size();
    const std::string_view wantedKey = key ? Trim(key) : std::string_view();
    bool firstLine = true;
    const bool found = WalkSection(ini, sec, &header, [&](const LineSpan& line, const Parsed& p) {
        if (firstLine) {
            lastNonBlank = header;
            firstLine = false;
        }
        sectionEnd = line.end;
        if (!Trim(ini.Text(line, scratch)).empty()) lastNonBlank = line;
        if (key && p.kind == Kind::Key && EqualsNoCase(p.name, wantedKey)) {
            if (!value) {
                edits.push_back({line.start, line.end, {}});  // every line of the key goes
            } else if (!keyLine) {
                keyLine = line;
                keyName = std::string(p.name);  // the key keeps the spelling it has in the file
            }
        }
        return true;
    });
    if (found && firstLine) {
        lastNonBlank = header;
        sectionEnd = header.end;
    }
    if (!key) {
        if (found) edits.push_back({header.start, sectionEnd, {}});
        return edits;
    }
    if (!value) return edits;
    const std::string k(wantedKey);
    if (keyLine) {
        edits.push_back({keyLine->start, keyLine->textEnd, ini.Encode(keyName + "=" + value)});
    } else if (found) {
        endLine(lastNonBlank);
        edits.push_back({lastNonBlank.end, lastNonBlank.end, ini.Encode(k + "=" + value + eol)});
    } else {
        if (!empty) endLine(last);
        edits.push_back({ini.bytes.size(), ini.bytes.size(),
                         ini.Encode("[" + std::string(sec) + "]" + eol + k + "=" + value + eol)});
    }
    return edits;
}

}  // namespace

DWORD GetPrivateProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::string* returned,
                              DWORD bufferSize, std::string_view file) {
    if (!returned || bufferSize == 0) return 0;
    const std::string value = ReadProfileString(section, key, defaultValue, file);
    // The buffer counts characters as the ANSI code page has them: one for each.
    *returned = std::string(text::LeftCharacters(value, bufferSize - 1));
    return static_cast<DWORD>(text::CharacterCount(*returned));
}

std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::string_view file) {
    return ReadProfileStrings(section, {key}, defaultValue, file)[0];
}

std::vector<std::string> ReadProfileStrings(std::string_view section,
                                            const std::vector<std::string_view>& keys,
                                            std::string_view defaultValue, std::string_view file) {
    std::vector<std::string> values;
    values.reserve(keys.size());
    for (auto& found : Lookup(section, keys, file))
        values.push_back(found ? std::move(*found) : DefaultValue(defaultValue));
    return values;
}

bool WritePrivateProfileString(std::string_view section, const char* key, const char* value,
                               std::string_view file) {
    // A line break would start a line of its own in the file (and with it another key), a "]"
    // would end the section name early and a "=" would end the key; a key line that begins
    // with "[" would be read as a section header and one with ";" as a comment: such texts
    // cannot be written back as they were given.
    std::string_view sec = Trim(section);
    if (sec.empty() || HasLineBreak(sec) || sec.find(']') != std::string_view::npos) return false;
    if (key && (HasLineBreak(key) || std::strchr(key, '=') || Trim(key).empty() ||
                Trim(key).front() == '[' || Trim(key).front() == ';'))
        return false;
    if (value && HasLineBreak(value)) return false;

    auto readHost = files::ResolveForRead(file);
    if (!readHost) return false;
    auto ini = Load(*readHost, OthersMayPlant(fs::path(*readHost).parent_path()));
    if (!ini) return false;
    // Written with "?" for what the encoding lacks, a name or a path would read back as another.
    if (!ini->CanHold(sec) || (key && !ini->CanHold(key)) || (value && !ini->CanHold(value)))
        return false;
    std::vector<Edit> edits = PlanWrite(*ini, sec, key, value);
    if (edits.empty()) return true;
    const std::string bytes = Apply(*ini, std::move(edits));
    if (ini->encoding == Encoding::Cp1252 && ReadsAsUtf8(bytes)) return false;
    ini->bytes.clear();
    ini->bytes.shrink_to_fit();

    auto writeHost = files::ResolveForWrite(file);
    if (!writeHost) return false;
    fs::path target = *writeHost;
    std::error_code ec;
    const bool planted = OthersMayPlant(target.parent_path());
    if (fs::is_symlink(target, ec)) {
        // A link that another account may have put there leads wherever it wanted.
        if (planted) return false;
        target = fs::canonical(target, ec);  // replace the file the link names, not the link
        if (ec) return false;
    }
    return WriteAtomically(target, bytes, planted);
}

std::vector<std::string> SectionNames(std::string_view file) {
    std::vector<std::string> names;
    auto host = files::ResolveForRead(file);
    if (!host) return names;
    auto ini = Load(*host);
    if (!ini) return names;
    std::set<std::string> seen;
    std::string scratch;
    LineSpan l;
    for (std::size_t pos = ini->body; ini->NextLine(pos, &l);) {
        Parsed p = ParseLine(ini->Text(l, scratch));
        if (p.kind != Kind::Section) continue;
        if (seen.insert(UpperCase(p.name)).second) names.emplace_back(p.name);
    }
    return names;
}

}  // namespace plat::ini
