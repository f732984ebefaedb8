// `reg import` of 20,000 values against its anchor, in one run: the same values as plain files
// written the fastest way that still keeps each one whole after a power cut (write all, one
// syncfs, rename all, sync the folder). Each round times the anchor, the import into one key
// and the import spread over 200 keys, each in a fresh folder of its own; the best of the
// rounds are compared. Goals: the one-key import within 1.5 times the anchor, and within 1.2
// times the spread one (a key's size must not matter). The anchor and the one-key import
// are timed once more over the files and values they made, for the record. Prints every round, the
// best figures and the ratios; ends with 1 when a goal is missed.
//
// Usage: reg_import_bench [rounds]   (default 3; the temporary folders go to TMPDIR)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "tools/RegScript.h"

namespace fs = std::filesystem;

namespace {

constexpr int kValues = 20000;
constexpr double kAnchorLimit = 1.5;
constexpr double kSpreadLimit = 1.2;

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string ValueName(int i) { return "Value" + std::to_string(i); }
std::string ValueText(int i) { return "Inhalt " + std::to_string(i); }

// A REGEDIT4 script with kValues values over `keys` keys (values of one key together).
std::string Script(int keys) {
    std::string s = "REGEDIT4\r\n";
    const int perKey = kValues / keys;
    for (int k = 0; k < keys; ++k) {
        s += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Import\\Key" + std::to_string(k) +
             "]\r\n";
        for (int v = 0; v < perKey; ++v)
            s += "\"" + ValueName(k * perKey + v) + "\"=\"" + ValueText(v) + "\"\r\n";
    }
    return s;
}

fs::path FreshFolder() {
    std::string tmpl = (fs::temp_directory_path() / "velquor-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    return tmpl;
}

void Remove(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void Check(bool ok, const char* what) {
    if (ok) return;
    std::perror(what);
    std::exit(2);
}

// Seconds that importing the script takes in a machine root of its own; with `again`, also
// the seconds of a second import of it, over the values the first one made.
std::pair<double, double> TimedImport(const std::string& script, bool again) {
    const fs::path root = FreshFolder();
    ::setenv("KESTROVAN_ROOT", root.c_str(), 1);
    plat::MachineRoot();
    std::pair<double, double> seconds{0, 0};
    for (double* s : {&seconds.first, &seconds.second}) {
        if (s == &seconds.second && !again) break;
        std::vector<std::string> problems;
        const auto start = Clock::now();
        const bool ok = regtool::ImportScript(script, &problems);
        *s = Since(start);
        if (!ok) {
            std::fprintf(stderr, "import failed: %s\n",
                         problems.empty() ? "" : problems[0].c_str());
            std::exit(2);
        }
    }
    Remove(root);
    ::unsetenv("KESTROVAN_ROOT");
    return seconds;
}

// Seconds that the anchor takes: the values' files (as large as the store's, with the value's
// name, type, data and a checksum) written under temporary names in one folder, one syncfs,
// each renamed to its name, the folder synced. Then the seconds of the same once more, over
// the files the first pass made.
std::pair<double, double> TimedAnchor() {
    const fs::path dir = FreshFolder();
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Check(dfd >= 0, "open folder");
    std::pair<double, double> seconds{0, 0};
    for (double* s : {&seconds.first, &seconds.second}) {
        const auto start = Clock::now();
        for (int i = 0; i < kValues; ++i) {
            const std::string name = ValueName(i);
            const std::string text = ValueText(i % 100);
            const std::string content =
                "KRV1" + std::string(12, '\0') + name + text + '\0' + "CRC.";
            const fs::path temp = dir / (".t" + std::to_string(i));
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            Check(fd >= 0, "open");
            Check(
                ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
                "write");
            Check(::close(fd) == 0, "close");
        }
        Check(::syncfs(dfd) == 0, "syncfs");
        for (int i = 0; i < kValues; ++i)
            Check(::rename((dir / (".t" + std::to_string(i))).c_str(),
                           (dir / ("@" + plat::UpperCase(ValueName(i)))).c_str()) == 0,
                  "rename");
        Check(::fsync(dfd) == 0, "fsync folder");
        *s = Since(start);
    }
    ::close(dfd);
    Remove(dir);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string oneKey = Script(1);
    const std::string spread = Script(200);
    double bestAnchor = 1e9, bestOne = 1e9, bestSpread = 1e9;
    double bestAnchorAgain = 1e9, bestAgain = 1e9;
    for (int r = 1; r <= rounds; ++r) {
        const auto [anchor, anchorAgain] = TimedAnchor();
        const auto [one, again] = TimedImport(oneKey, true);
        const double keys = TimedImport(spread, false).first;
        std::printf(
            "round %d: anchor %.2f s, one key %.2f s, 200 keys %.2f s; over the values "
            "made: anchor %.2f s, one key %.2f s\n",
            r, anchor, one, keys, anchorAgain, again);
        std::fflush(stdout);
        bestAnchor = std::min(bestAnchor, anchor);
        bestOne = std::min(bestOne, one);
        bestSpread = std::min(bestSpread, keys);
        bestAnchorAgain = std::min(bestAnchorAgain, anchorAgain);
        bestAgain = std::min(bestAgain, again);
    }
    const double vsAnchor = bestOne / bestAnchor;
    const double vsSpread = bestOne / bestSpread;
    std::printf("best of %d rounds, %d values:\n", rounds, kValues);
    std::printf("  anchor (files: write all, syncfs, rename all, sync folder): %.2f s\n",
                bestAnchor);
    std::printf("  reg import into one key:                                    %.2f s\n", bestOne);
    std::printf("  reg import into 200 keys:                                   %.2f s\n",
                bestSpread);
    std::printf("ratio one key / anchor:   %.2f (at most %.1f)\n", vsAnchor, kAnchorLimit);
    std::printf("ratio one key / 200 keys: %.2f (at most %.1f)\n", vsSpread, kSpreadLimit);
    std::printf("over the files and values the first pass made (for the record):\n");
    std::printf("  anchor again %.2f s, reg import into one key again %.2f s, ratio %.2f\n",
                bestAnchorAgain, bestAgain, bestAgain / bestAnchorAgain);
    return vsAnchor <= kAnchorLimit && vsSpread <= kSpreadLimit ? 0 : 1;
}
