#include "platform/ini/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <vector>

#include "platform/files/files.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"

// An INI file is kept as its lines, each with its own line ending, so that a write changes only
// the lines it means to and leaves comments, blank lines, unknown lines and CR LF / LF as they
// were. A line that a write does not touch goes back as the very bytes it was read from, even
// where they are no valid text (a lone surrogate, a stray last byte of a UTF-16 file). Files in
// UTF-16 (with its byte-order mark) are read and written back in UTF-16; a UTF-8 byte-order
// mark is kept as well. A file without a byte-order mark that is no valid UTF-8 was written in
// the ANSI code page of a Windows machine, Windows-1252: it is read so, and lines written into
// it are written so.

namespace plat::ini {
namespace {

namespace fs = std::filesystem;

enum class Encoding { Utf8, Utf8Bom, Cp1252, Utf16Le };

struct Line {
    std::string text;                // as UTF-8
    std::string eol;                 // "\r\n", "\n", or "" for a last line without one
    std::optional<std::string> raw;  // the text's bytes in the file, while the line is untouched

    void SetText(std::string t) {
        text = std::move(t);
        raw.reset();
    }
};

struct IniFile {
    Encoding encoding = Encoding::Utf8;
    std::vector<Line> lines;
};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Decode(Encoding e, std::string_view bytes) {
    switch (e) {
        case Encoding::Utf16Le:
            return text::Utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                       bytes.size());
        case Encoding::Cp1252: return text::Cp1252ToUtf8(bytes);
        case Encoding::Utf8:
        case Encoding::Utf8Bom: break;
    }
    return std::string(bytes);
}

std::string Encode(Encoding e, std::string_view s) {
    switch (e) {
        case Encoding::Utf16Le: {
            std::vector<std::uint8_t> units = text::Utf8ToUtf16le(s);
            return std::string(units.begin(), units.end());
        }
        case Encoding::Cp1252: return text::Utf8ToCp1252(s);
        case Encoding::Utf8:
        case Encoding::Utf8Bom: break;
    }
    return std::string(s);
}

// Splits the file's bytes (after any byte-order mark) into lines of raw bytes. In UTF-16 a line
// ends at the code unit LF, so that a byte 0x0A inside another character ends nothing.
void SplitLines(IniFile& ini, std::string_view bytes) {
    const bool wide = ini.encoding == Encoding::Utf16Le;
    const std::size_t unit = wide ? 2 : 1;
    auto isUnit = [&](std::size_t at, char c) {
        return at + unit <= bytes.size() && bytes[at] == c && (!wide || bytes[at + 1] == '\0');
    };
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        while (end < bytes.size() && !isUnit(end, '\n')) end += unit;
        if (end > bytes.size()) end = bytes.size();  // an odd last byte of a UTF-16 file
        Line line;
        std::size_t textEnd = end;
        if (end < bytes.size()) {
            line.eol = "\n";
            if (textEnd >= start + unit && isUnit(textEnd - unit, '\r')) {
                textEnd -= unit;
                line.eol = "\r\n";
            }
        } else if (textEnd >= start + unit && isUnit(textEnd - unit, '\r')) {
            textEnd -= unit;
            line.eol = "\r";
        }
        line.raw = std::string(bytes.substr(start, textEnd - start));
        line.text = Decode(ini.encoding, *line.raw);
        ini.lines.push_back(std::move(line));
        start = end < bytes.size() ? end + unit : end;
    }
}

// Reads the file; nothing when it exists but cannot be read (a write must not replace it then).
std::optional<IniFile> Load(const std::string& host) {
    IniFile ini;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return ini;
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;  // also a folder of that name
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view body = bytes;
    if (body.starts_with("\xEF\xBB\xBF")) {
        ini.encoding = Encoding::Utf8Bom;
        body.remove_prefix(3);
    } else if (body.starts_with("\xFF\xFE")) {
        ini.encoding = Encoding::Utf16Le;
        body.remove_prefix(2);
    } else if (!text::IsValidUtf8(body)) {
        ini.encoding = Encoding::Cp1252;
    }
    SplitLines(ini, body);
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

// The lines [begin, end) of the first section of that name, the header at begin - 1.
struct Range {
    std::size_t header, begin, end;
};
std::optional<Range> FindSection(const IniFile& ini, std::string_view section) {
    std::string_view wanted = Trim(section);
    for (std::size_t i = 0; i < ini.lines.size(); ++i) {
        Parsed p = ParseLine(ini.lines[i].text);
        if (p.kind != Kind::Section || !EqualsNoCase(p.name, wanted)) continue;
        std::size_t end = i + 1;
        while (end < ini.lines.size() && ParseLine(ini.lines[end].text).kind != Kind::Section) ++end;
        return Range{i, i + 1, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(const IniFile& ini, const Range& r, std::string_view key) {
    std::string_view wanted = Trim(key);
    for (std::size_t i = r.begin; i < r.end; ++i) {
        Parsed p = ParseLine(ini.lines[i].text);
        if (p.kind == Kind::Key && EqualsNoCase(p.name, wanted)) return i;
    }
    return std::nullopt;
}

// The value as the profile functions hand it out: one pair of enclosing quotes removed.
std::string Unquoted(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::optional<std::string> Lookup(std::string_view section, std::string_view key, std::string_view file) {
    auto host = files::ResolveForRead(file);
    if (!host) return std::nullopt;
    auto ini = Load(*host);
    if (!ini) return std::nullopt;
    auto range = FindSection(*ini, section);
    if (!range) return std::nullopt;
    auto at = FindKey(*ini, *range, key);
    if (!at) return std::nullopt;
    return Unquoted(ParseLine(ini->lines[*at].text).value);
}

std::string DefaultValue(std::string_view d) {
    // Windows drops trailing blanks of the default.
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    return std::string(d);
}

std::string Serialize(const IniFile& ini) {
    std::string out;
    if (ini.encoding == Encoding::Utf8Bom) out = "\xEF\xBB\xBF";
    if (ini.encoding == Encoding::Utf16Le) out = "\xFF\xFE";
    for (const Line& l : ini.lines) {
        out += l.raw ? *l.raw : Encode(ini.encoding, l.text);
        out += Encode(ini.encoding, l.eol);
    }
    return out;
}

bool WriteAll(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += static_cast<std::size_t>(w);
    }
    return true;
}

// A folder that takes no new names but holds a file we may write: the file is rewritten where
// it is, as Windows does it.
bool WriteInPlace(const fs::path& target, const std::string& bytes) {
    int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Writes the bytes to a new file beside `target` and renames it over, so that a reader sees the
// old file or the new one, never half of one.
bool WriteAtomically(const fs::path& target, const std::string& bytes) {
    struct stat old;
    bool existed = ::stat(target.c_str(), &old) == 0;
    std::random_device rd;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = (target.parent_path() / ("." + target.filename().string() + ".~" + std::to_string(rd()))).string();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno == EACCES || errno == EPERM) && existed) return WriteInPlace(target, bytes);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = WriteAll(fd, bytes);
    if (ok && existed) ok = ::fchmod(fd, old.st_mode & 07777) == 0 || errno == EPERM;
    if (ok) ok = ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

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
    return Lookup(section, key, file).value_or(DefaultValue(defaultValue));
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
    auto ini = Load(*readHost);
    if (!ini) return false;
    // Only "\n" ends a line for the reader: a stray "\r" at the very end of the file neither
    // sets the style for new lines nor may be all that stands between the last line and one
    // added after it.
    std::string eol = "\r\n";
    for (const Line& l : ini->lines) {
        if (l.eol.ends_with('\n')) {
            eol = l.eol;
            break;
        }
    }
    auto endLine = [&](Line& l) {
        if (l.eol.ends_with('\n')) return;
        l.eol = eol;
        // A UTF-16 line ending after an odd byte would shift every character after it.
        if (ini->encoding == Encoding::Utf16Le && l.raw && l.raw->size() % 2) l.raw.reset();
    };
    auto range = FindSection(*ini, sec);
    bool changed = false;
    if (!key) {
        if (range) {
            ini->lines.erase(ini->lines.begin() + static_cast<std::ptrdiff_t>(range->header),
                             ini->lines.begin() + static_cast<std::ptrdiff_t>(range->end));
            changed = true;
        }
    } else if (!value) {
        if (range) {
            std::string_view wanted = Trim(key);
            for (std::size_t i = range->end; i-- > range->begin;) {
                Parsed p = ParseLine(ini->lines[i].text);
                if (p.kind == Kind::Key && EqualsNoCase(p.name, wanted)) {
                    ini->lines.erase(ini->lines.begin() + static_cast<std::ptrdiff_t>(i));
                    changed = true;
                }
            }
        }
    } else {
        std::string_view k = Trim(key);
        changed = true;
        if (range) {
            if (auto at = FindKey(*ini, *range, k)) {
                // The key keeps the spelling it has in the file.
                std::string name(ParseLine(ini->lines[*at].text).name);
                ini->lines[*at].SetText(name + "=" + value);
            } else {
                std::size_t after = range->header;
                for (std::size_t i = range->begin; i < range->end; ++i) {
                    if (!Trim(ini->lines[i].text).empty()) after = i;
                }
                endLine(ini->lines[after]);
                ini->lines.insert(ini->lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                                  Line{std::string(k) + "=" + value, eol, std::nullopt});
            }
        } else {
            if (!ini->lines.empty()) endLine(ini->lines.back());
            ini->lines.push_back(Line{"[" + std::string(sec) + "]", eol, std::nullopt});
            ini->lines.push_back(Line{std::string(k) + "=" + value, eol, std::nullopt});
        }
    }
    if (!changed) return true;

    auto writeHost = files::ResolveForWrite(file);
    if (!writeHost) return false;
    fs::path target = *writeHost;
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        target = fs::canonical(target, ec);  // replace the file the link names, not the link
        if (ec) return false;
    }
    return WriteAtomically(target, Serialize(*ini));
}

std::vector<std::string> SectionNames(std::string_view file) {
    std::vector<std::string> names;
    auto host = files::ResolveForRead(file);
    if (!host) return names;
    auto ini = Load(*host);
    if (!ini) return names;
    for (const Line& l : ini->lines) {
        Parsed p = ParseLine(l.text);
        if (p.kind != Kind::Section) continue;
        bool seen = std::any_of(names.begin(), names.end(),
                                [&](const std::string& n) { return EqualsNoCase(n, p.name); });
        if (!seen) names.emplace_back(p.name);
    }
    return names;
}

}  // namespace plat::ini
