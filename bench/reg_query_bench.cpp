// `reg query KEY /v NAME` on a key of 20,000 values against the same on a key of 11 values, in
// one run and one machine root: a look-up must cost the same whatever the size of its key.
// Each round times a series of queries on either key (names asked in another case than
// stored, alternately near the start and the end of the key), and the best rounds are
// compared. Goal: at most 1.5 times. Prints every round, the best figures and the ratio;
// ends with 1 when the goal is missed.
//
// Usage: reg_query_bench [rounds]   (default 5)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "tools/RegScript.h"
#include "tools/RegTool.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLarge = 20000;
constexpr int kSmall = 11;
constexpr int kQueries = 2000;
constexpr double kLimit = 1.5;

const char* const kLargeKey = "HKLM\\SOFTWARE\\Kestrovan\\Gross";
const char* const kSmallKey = "HKLM\\SOFTWARE\\Kestrovan\\Klein";

std::string Script() {
    std::string s = "REGEDIT4\r\n";
    for (const auto& [key, count] : {std::pair{kLargeKey, kLarge}, std::pair{kSmallKey, kSmall}}) {
        s += "\r\n[HKEY_LOCAL_MACHINE" + std::string(key).substr(4) + "]\r\n";
        for (int v = 0; v < count; ++v)
            s += "\"Wert_" + std::to_string(v) + "\"=\"Inhalt " + std::to_string(v) + "\"\r\n";
    }
    return s;
}

// Microseconds per query of `key` over kQueries queries.
double TimedQueries(const char* key, int values) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kQueries; ++i) {
        const int v = (i % 2) ? i % values : values - 1 - i % values;
        out.str({});
        if (regtool::Run({"query", key, "/v", "WERT_" + std::to_string(v)}, in, out, err) != 0) {
            std::fprintf(stderr, "query failed: %s\n", err.str().c_str());
            std::exit(2);
        }
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           kQueries;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string tmpl = (fs::temp_directory_path() / "velquor-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    ::setenv("KESTROVAN_ROOT", tmpl.c_str(), 1);
    plat::MachineRoot();
    std::vector<std::string> problems;
    if (!regtool::ImportScript(Script(), &problems)) {
        std::fprintf(stderr, "import failed: %s\n", problems.empty() ? "" : problems[0].c_str());
        return 2;
    }
    double bestLarge = 1e18, bestSmall = 1e18;
    for (int r = 1; r <= rounds; ++r) {
        const double large = TimedQueries(kLargeKey, kLarge);
        const double small = TimedQueries(kSmallKey, kSmall);
        std::printf("round %d: %d values %.1f us, %d values %.1f us a query\n", r, kLarge, large,
                    kSmall, small);
        bestLarge = std::min(bestLarge, large);
        bestSmall = std::min(bestSmall, small);
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    const double ratio = bestLarge / bestSmall;
    std::printf("best of %d rounds of %d queries (reg query KEY /v NAME, in process):\n", rounds,
                kQueries);
    std::printf("  key of %d values: %.1f us\n", kLarge, bestLarge);
    std::printf("  key of %d values:    %.1f us\n", kSmall, bestSmall);
    std::printf("ratio %d / %d values: %.2f (at most %.1f)\n", kLarge, kSmall, ratio, kLimit);
    return ratio <= kLimit ? 0 : 1;
}
