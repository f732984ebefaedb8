// `reg import` of 20,000 values into one key against the same values spread over 200 keys, one
// after the other in fresh machine roots. A look-up must cost the same whatever the size of the
// key, so the one-key import may take at most 1.5 times as long as the spread one; the program
// prints both times and their ratio and ends with 1 when the ratio is above that.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "tools/RegScript.h"

namespace fs = std::filesystem;

namespace {

constexpr int kValues = 20000;
constexpr double kLimit = 1.5;

// A REGEDIT4 script with kValues values over `keys` keys (values of one key together).
std::string Script(int keys) {
    std::string s = "REGEDIT4\r\n";
    const int perKey = kValues / keys;
    for (int k = 0; k < keys; ++k) {
        s += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Import\\Key" + std::to_string(k) +
             "]\r\n";
        for (int v = 0; v < perKey; ++v)
            s += "\"Value" + std::to_string(k * perKey + v) + "\"=\"Inhalt " + std::to_string(v) +
                 "\"\r\n";
    }
    return s;
}

// Seconds that importing the script takes in a machine root of its own.
double TimedImport(const std::string& script) {
    std::string tmpl = (fs::temp_directory_path() / "velquor-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    ::setenv("KESTROVAN_ROOT", tmpl.c_str(), 1);
    plat::MachineRoot();
    std::vector<std::string> problems;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = regtool::ImportScript(script, &problems);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    ::unsetenv("KESTROVAN_ROOT");
    if (!ok) {
        std::fprintf(stderr, "import failed: %s\n", problems.empty() ? "" : problems[0].c_str());
        std::exit(2);
    }
    return seconds;
}

}  // namespace

int main() {
    const double spread = TimedImport(Script(200));
    const double single = TimedImport(Script(1));
    const double ratio = single / spread;
    std::printf("reg import of %d values into 200 keys: %.2f s\n", kValues, spread);
    std::printf("reg import of %d values into one key:  %.2f s\n", kValues, single);
    std::printf("ratio one key / 200 keys: %.2f (at most %.1f)\n", ratio, kLimit);
    return ratio <= kLimit ? 0 : 1;
}
