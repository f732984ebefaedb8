/*
 * A root run sends messages to its caller as single lines on standard output. Each line holds the
 * mark, the flags in decimal, and the caption and text in lowercase hex, separated by tabs. Hex
 * keeps tabs and line breaks inside the texts from splitting the record. The caller's side cuts
 * captured output into lines, turns each well-formed record back into a message and passes every
 * other line through unchanged. HandBackToCaller and ParseRecord must agree on this format.
 */
#include "platform/machine/handback.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace plat {
namespace {

// A mark no message text starts a line with, so plain output is never taken for a message.
constexpr std::string_view kMark = "\x1eVELQUOR-MESSAGE\t";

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

// Accepts only lowercase digits, as Hex writes them, so an odd length or any other character
// fails. out is cleared first and may hold a partial result after a failure. For example, "ab"
// gives 0xAB.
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

// Both tabs are required. For example, "48\t4869\t…" gives flags 48 and the caption "Hi".
bool ParseRecord(std::string_view line, HandedBackMessage* message) {
    if (line.substr(0, kMark.size()) != kMark) return false;
    line.remove_prefix(kMark.size());
    const auto tab1 = line.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return false;
    const std::string flags(line.substr(0, tab1));
    char* end = nullptr;
    const unsigned long value = std::strtoul(flags.c_str(), &end, 10);
    // strtoul on an empty string leaves end at the terminating NUL, so without the empty check an
    // empty field would pass as 0.
    if (flags.empty() || *end != '\0') return false;
    message->flags = static_cast<unsigned>(value);
    return Unhex(line.substr(tab1 + 1, tab2 - tab1 - 1), &message->caption) &&
           Unhex(line.substr(tab2 + 1), &message->text);
}

}  // namespace

bool RunsOnCallersBehalf() { return ::geteuid() == 0 && std::getenv("PKEXEC_UID") != nullptr; }

void HandBackToCaller(const HandedBackMessage& message) {
    const std::string record = std::string(kMark) + std::to_string(message.flags) + "\t" +
                               Hex(message.caption) + "\t" + Hex(message.text) + "\n";
    std::fwrite(record.data(), 1, record.size(), stdout);
    // Flushes at once, so the record leaves the process now rather than only when the buffer fills
    // or stdio is flushed at exit.
    std::fflush(stdout);
}

// The last piece, if it has no newline, goes to rest without one. A trailing newline ends the loop
// with nothing left over. For example, "x\n<record>\ny" yields one message and the rest "x\ny".
std::vector<HandedBackMessage> ParseHandedBack(std::string_view output, std::string* rest) {
    std::vector<HandedBackMessage> messages;
    rest->clear();
    while (!output.empty()) {
        const auto newline = output.find('\n');
        const std::string_view line = output.substr(0, newline);
        HandedBackMessage message;
        if (ParseRecord(line, &message)) {
            messages.push_back(std::move(message));
        } else {
            rest->append(line);
            if (newline != std::string_view::npos) rest->push_back('\n');
        }
        if (newline == std::string_view::npos) break;
        output.remove_prefix(newline + 1);
    }
    return messages;
}

void TakeHandedBack(std::string_view output,
                    const std::function<void(const HandedBackMessage&)>& show) {
    std::string rest;
    for (const HandedBackMessage& m : ParseHandedBack(output, &rest)) show(m);
    // All messages are shown before any of the rest is written, so the order between messages and
    // plain lines is not kept.
    if (!rest.empty()) std::fwrite(rest.data(), 1, rest.size(), stdout);
    std::fflush(stdout);
}

void PrintHandedBack(std::string_view output) {
    TakeHandedBack(output, [](const HandedBackMessage& m) {
        std::fprintf(stderr, "%s: %s\n", m.caption.c_str(), m.text.c_str());
    });
}

}  // namespace plat
