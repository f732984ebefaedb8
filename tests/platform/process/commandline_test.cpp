#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process/process.h"

namespace {

using Args = std::vector<std::string>;

std::string Show(const Args& args) {
    std::string s = "{";
    for (const auto& a : args) s += "[" + a + "]";
    return s + "}";
}

struct SplitCase {
    const char* line;
    Args expected;
};

// Raw strings keep the backslashes as Windows sees them.
const SplitCase kSplitCases[] = {
    {R"(prog a b)", {"prog", "a", "b"}},
    {"  prog \t a  ", {"prog", "a"}},
    {R"()", {}},
    {R"(   )", {}},
    {R"("C:\Program Files (x86)\Velquor\x.exe" -a)",
     {R"(C:\Program Files (x86)\Velquor\x.exe)", "-a"}},
    // The program token ends at its closing quote whatever follows, and knows no escapes.
    {R"("C:\dir\"x y)", {R"(C:\dir\)", "x", "y"}},
    {R"(C:\dir\"x" y)", {R"(C:\dir\"x")", "y"}},
    {R"("C:\no end)", {R"(C:\no end)"}},
    {R"(prog "a b" c)", {"prog", "a b", "c"}},
    {R"(prog a"b c"d)", {"prog", "ab cd"}},
    {R"(prog "")", {"prog", ""}},
    // Backslashes are literal unless a quote follows them.
    {R"(prog C:\a\b\ x)", {"prog", R"(C:\a\b\)", "x"}},
    {R"(prog a\\b)", {"prog", R"(a\\b)"}},
    {R"(prog a\"b)", {"prog", R"(a"b)"}},
    {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
    {R"(prog a\\\\"b c")", {"prog", R"(a\\b c)"}},
    {R"(prog "C:\x y\\")", {"prog", R"(C:\x y\)"}},
    // Doubled quotes inside quotes give one quote and leave the quoted part.
    {R"(prog "a""b")", {"prog", R"(a"b)"}},
    {R"(prog "a""b c")", {"prog", R"(a"b)", "c"}},
    {R"(prog """a""")", {"prog", R"("a")"}},
    // An unbalanced quote runs to the end of the line.
    {R"(prog "a b)", {"prog", "a b"}},
    {R"(prog a "b c   )", {"prog", "a", "b c   "}},
};

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    for (const auto& c : kSplitCases) {
        EXPECT_EQ(Show(plat::process::SplitCommandLine(c.line)), Show(c.expected))
            << "line: " << c.line;
    }
}

TEST(QuoteArgument, SplitGivesEveryArgumentBackUnchanged) {
    const char* const args[] = {"plain",      "",       "a b",
                                "tab\there",  R"(a"b)", R"(C:\dir\)",
                                R"(C:\x y\)", R"(\\")", R"(\\server\share)",
                                R"(a\\"b c)", "\"\""};
    for (const char* a : args) {
        std::string line = "prog " + plat::process::QuoteArgument(a);
        EXPECT_EQ(Show(plat::process::SplitCommandLine(line)), Show({"prog", a}))
            << "argument: " << a << " line: " << line;
    }
    EXPECT_EQ(plat::process::QuoteArgument("plain"), "plain");
}

}  // namespace
