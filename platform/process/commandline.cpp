// Windows command lines: the program token and the arguments as CommandLineToArgvW splits them.
#include "platform/process/internal.h"
#include "platform/process/process.h"

namespace plat::process {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitArguments(std::string_view s) {
    // The state machine of CommandLineToArgvW: `quotes` counts the quotes of the current run;
    // odd means inside quotes. Three quotes in a row inside quotes give one literal quote, and
    // a closing quote followed by another gives a literal quote as well and leaves the quotes.
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i == s.size()) return args;
    std::string cur;
    int quotes = 0;
    std::size_t backslashes = 0;
    while (i < s.size()) {
        char c = s[i];
        if (IsBlank(c) && quotes == 0) {
            cur.append(backslashes, '\\');
            backslashes = 0;
            args.push_back(std::move(cur));
            cur.clear();
            while (i < s.size() && IsBlank(s[i])) ++i;
            if (i == s.size()) return args;
            continue;
        }
        if (c == '\\') {
            ++backslashes;
            ++i;
            continue;
        }
        if (c == '"') {
            // 2n backslashes and a quote: n backslashes and a quote that counts as one;
            // 2n+1 backslashes and a quote: n backslashes and a literal quote.
            cur.append(backslashes / 2, '\\');
            if (backslashes % 2 == 0) {
                ++quotes;
            } else {
                cur.push_back('"');
            }
            backslashes = 0;
            ++i;
            while (i < s.size() && s[i] == '"') {
                if (++quotes == 3) {
                    cur.push_back('"');
                    quotes = 0;
                }
                ++i;
            }
            if (quotes == 2) quotes = 0;
            continue;
        }
        cur.append(backslashes, '\\');
        backslashes = 0;
        cur.push_back(c);
        ++i;
    }
    cur.append(backslashes, '\\');
    args.push_back(std::move(cur));
    return args;
}

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < commandLine.size() && IsBlank(commandLine[i])) ++i;
    if (i == commandLine.size()) return args;
    // The program token knows no escapes: quoted, it runs to the next quote whatever lies
    // between; unquoted, to the first blank.
    std::string program;
    if (commandLine[i] == '"') {
        std::size_t end = commandLine.find('"', i + 1);
        if (end == std::string_view::npos) end = commandLine.size();
        program = std::string(commandLine.substr(i + 1, end - i - 1));
        i = end == commandLine.size() ? end : end + 1;
    } else {
        std::size_t end = i;
        while (end < commandLine.size() && !IsBlank(commandLine[end])) ++end;
        program = std::string(commandLine.substr(i, end - i));
        i = end;
    }
    args.push_back(std::move(program));
    for (auto& a : SplitArguments(commandLine.substr(i))) args.push_back(std::move(a));
    return args;
}

std::string QuoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out.push_back('"');
    return out;
}

}  // namespace plat::process
