/*
 * Turns records into single text lines (mark, kind, then tab-separated hex-coded fields) and finds
 * them again in a run's captured output, keeping every other line apart as plain text. Writers go
 * either to standard output (HandBackToCaller) or to a descriptor (WriteRecord). Report sends to
 * the descriptor held in g_report once ReportOnto has set it, and otherwise prints to standard
 * error. Readers split the output with ParseHandedBackRecords and turn the "MESSAGE" records into
 * HandedBackMessage through MessageOf, which reads the field order that MessageRecord writes.
 */
#include "platform/security/handback.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace plat {
namespace {

// A mark no message text starts a line with, so plain output is never taken for a record.
constexpr std::string_view kMark = "\x1eVELQUOR\t";

// Each byte becomes two lowercase digits, high half first: "\n" (0x0a) becomes "0a", so an encoded
// field never holds a tab or a newline.
std::string Hex(std::string_view text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() * 2);
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Accepts only an even count of lowercase digits, so "0A" or "abc" fail; an empty text decodes to
// an empty string and succeeds. On failure `out` keeps the bytes decoded so far.
bool Unhex(std::string_view hex, std::string* out) {
    if (hex.size() % 2) return false;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// A kind is one or more of the uppercase letters A to Z, nothing else.
bool IsKind(std::string_view kind) {
    if (kind.empty()) return false;
    for (char c : kind)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

// The kind runs from after the mark to the first tab; each further tab opens one field, and a
// trailing tab gives an empty field. For example, mark + "MESSAGE\t30\t61" gives kind "MESSAGE"
// and fields "0" and "a". On false, `record` may be half filled.
bool ParseRecord(std::string_view line, HandedBackRecord* record) {
    if (line.substr(0, kMark.size()) != kMark) return false;
    line.remove_prefix(kMark.size());
    std::size_t next = line.find('\t');
    record->kind = std::string(line.substr(0, next));
    record->fields.clear();
    if (!IsKind(record->kind)) return false;
    while (next != std::string_view::npos) {
        const std::size_t at = next + 1;
        next = line.find('\t', at);
        std::string field;
        // With no further tab, the length npos takes the rest of the line as the last field.
        if (!Unhex(line.substr(at, next == std::string_view::npos ? next : next - at), &field))
            return false;
        record->fields.push_back(std::move(field));
    }
    return true;
}

// Fields are read as flags, caption, text, the order MessageRecord writes. Any other kind, or a
// field count other than 3, is not a message.
std::optional<HandedBackMessage> MessageOf(const HandedBackRecord& record) {
    if (record.kind != kMessageRecord || record.fields.size() != 3) return std::nullopt;
    const std::string& flags = record.fields[0];
    char* end = nullptr;
    const unsigned long value = std::strtoul(flags.c_str(), &end, 10);
    // The empty test is needed because strtoul on "" leaves `end` at a '\0' and returns 0;
    // trailing text such as "48x" also fails.
    if (flags.empty() || *end != '\0') return std::nullopt;
    return HandedBackMessage{record.fields[2], record.fields[1], static_cast<unsigned>(value)};
}

// Exactly one newline, at the end, since every field is hex-coded.
std::string RecordLine(const HandedBackRecord& record) {
    std::string line = std::string(kMark) + record.kind;
    for (const std::string& field : record.fields) line += "\t" + Hex(field);
    line += "\n";
    return line;
}

HandedBackRecord MessageRecord(const HandedBackMessage& message) {
    return HandedBackRecord{std::string(kMessageRecord),
                            {std::to_string(message.flags), message.caption, message.text}};
}

// The descriptor Report writes to; -1 while ReportOnto has not named one. It is never closed here.
int g_report = -1;

}  // namespace

// pkexec sets PKEXEC_UID in the environment of the program it starts.
bool RunsOnCallersBehalf() { return ::geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr; }

void HandBackToCaller(const HandedBackRecord& record) {
    const std::string line = RecordLine(record);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // The flush hands the line over at once, even when standard output is a fully buffered pipe to
    // the caller.
    std::fflush(stdout);
}

void HandBackToCaller(const HandedBackMessage& message) {
    HandBackToCaller(MessageRecord(message));
}

void WriteRecord(int fd, const HandedBackRecord& record) {
    const std::string line = RecordLine(record);
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        // An interrupted write is retried, and a partial write goes on from where it stopped. Any
        // other error, or a write of zero bytes, ends silently with the line cut short.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void ReportOnto(int fd) { g_report = fd; }

bool Reporting() { return g_report >= 0; }

void Report(const HandedBackMessage& message) {
    if (g_report >= 0) {
        // What went to standard error before stays before the record, which starts a line of
        // its own even after a line that somebody left open there.
        std::fflush(stderr);
        (void)!::write(g_report, "\n", 1);
        WriteRecord(g_report, MessageRecord(message));
        return;
    }
    std::fprintf(stderr, "%s: %s\n", message.caption.c_str(), message.text.c_str());
    std::fflush(stderr);
}

// Splits on '\n'. Record lines go to the result in order, and every other line goes to `rest` with
// its newline. For example, "hi\n" + record + "\nbye" gives one record and a `rest` of "hi\nbye".
// An empty `output` gives nothing.
std::vector<HandedBackRecord> ParseHandedBackRecords(std::string_view output, std::string* rest) {
    std::vector<HandedBackRecord> records;
    rest->clear();
    while (!output.empty()) {
        const auto newline = output.find('\n');
        const std::string_view line = output.substr(0, newline);
        HandedBackRecord record;
        if (ParseRecord(line, &record)) {
            records.push_back(std::move(record));
        } else {
            rest->append(line);
            if (newline != std::string_view::npos) rest->push_back('\n');
        }
        // A last line without a newline ends the loop; "a\n" also ends after "a" because nothing
        // remains.
        if (newline == std::string_view::npos) break;
        output.remove_prefix(newline + 1);
    }
    return records;
}

std::vector<HandedBackMessage> ParseHandedBack(std::string_view output, std::string* rest) {
    std::vector<HandedBackMessage> messages;
    for (const HandedBackRecord& record : ParseHandedBackRecords(output, rest))
        if (auto message = MessageOf(record)) messages.push_back(std::move(*message));
    return messages;
}

// Records are taken in order. A non-message record, or a "MESSAGE" record that MessageOf rejects,
// goes to `other` and is dropped when `other` is empty. `rest` is written only after all records,
// so the text no longer interleaves with them.
void TakeHandedBack(std::string_view output,
                    const std::function<void(const HandedBackMessage&)>& show,
                    const std::function<void(const HandedBackRecord&)>& other) {
    std::string rest;
    for (const HandedBackRecord& record : ParseHandedBackRecords(output, &rest)) {
        if (auto message = MessageOf(record)) {
            show(*message);
        } else if (other) {
            other(record);
        }
    }
    if (!rest.empty()) std::fwrite(rest.data(), 1, rest.size(), stdout);
    std::fflush(stdout);
}

// No `other` handler is given, so records of any other kind are dropped.
void PrintHandedBack(std::string_view output) {
    TakeHandedBack(output, [](const HandedBackMessage& m) {
        std::fprintf(stderr, "%s: %s\n", m.caption.c_str(), m.text.c_str());
    });
}

}  // namespace plat
