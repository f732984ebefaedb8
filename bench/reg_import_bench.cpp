// `reg import` against its anchor, side by side: the same values as plain files written the
// fastest way that still keeps each one whole after a power cut (write all, one syncfs, rename
// all, sync each folder). At 2,000, 20,000 and 200,000 values, all in one key and spread over
// keys of 100 values each (the anchor then spreads its files over as many folders).
//
// Each side runs as a process of its own, started fresh in a folder of its own: the import is
// the real `reg import` of a script file (beside this program in the build's bin folder), the
// anchor this program started again with --anchor. Rounds are paired: each round runs both
// sides, the first side alternating from round to round, so that a drift of the machine falls
// on both alike. Printed per size and layout: the medians of wall time, CPU time (user and
// system) and peak memory (maximum resident set) of both sides and the medians of the rounds'
// ratios. Goals: wall and CPU at most 1.1 times the anchor's, peak memory at most 2 times; the
// program ends with 1 when one is missed.
//
// Usage: reg_import_bench [rounds [values...]]   (default 5 rounds at 2,000, 20,000 and 200,000
// values; the temporary folders go to TMPDIR)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kPerKey = 100;
constexpr double kTimeLimit = 1.1;
constexpr double kMemoryLimit = 2.0;

using Clock = std::chrono::steady_clock;

std::string ValueName(int i) { return "Value" + std::to_string(i); }
std::string ValueText(int i) { return "Inhalt " + std::to_string(i); }
std::string KeyName(int k) { return "Key" + std::to_string(k); }

// A REGEDIT4 script with `values` values over `keys` keys (values of one key together).
std::string Script(int values, int keys) {
    std::string s = "REGEDIT4\r\n";
    const int perKey = values / keys;
    for (int k = 0; k < keys; ++k) {
        s += "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Import\\" + KeyName(k) + "]\r\n";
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

// The anchor itself, in a process of its own: the values' files (as large as the store's, with
// the value's name, type, data and a checksum) under temporary names in their folders, one
// syncfs, each renamed to its name, each folder synced.
int RunAnchor(int values, int folders, const fs::path& dir) {
    std::vector<int> fds;
    for (int f = 0; f < folders; ++f) {
        const fs::path folder = dir / KeyName(f);
        Check(::mkdir(folder.c_str(), 0777) == 0, "mkdir");
        fds.push_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Check(fds.back() >= 0, "open folder");
    }
    const int perFolder = values / folders;
    for (int i = 0; i < values; ++i) {
        const std::string content = "KRV1" + std::string(12, '\0') + ValueName(i) +
                                    ValueText(i % perFolder) + '\0' + "CRC.";
        const std::string temp = ".t" + std::to_string(i);
        const int fd = ::openat(fds[static_cast<std::size_t>(i / perFolder)], temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        Check(fd >= 0, "open");
        Check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
              "write");
        Check(::close(fd) == 0, "close");
    }
    Check(::syncfs(fds[0]) == 0, "syncfs");
    for (int i = 0; i < values; ++i) {
        const int fd = fds[static_cast<std::size_t>(i / perFolder)];
        Check(::renameat(fd, (".t" + std::to_string(i)).c_str(), fd,
                         ("@" + plat::UpperCase(ValueName(i))).c_str()) == 0,
              "rename");
    }
    for (int fd : fds) Check(::fsync(fd) == 0, "fsync folder");
    return 0;
}

struct Run {
    double wall = 0;
    double cpu = 0;
    double peakMiB = 0;
};

// Starts a program and waits for it: its wall time, CPU time and peak memory.
Run Measure(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    Check(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0, "spawn");
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    Check(::wait4(pid, &status, 0, &usage) == pid, "wait4");
    Run r;
    r.wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(2);
    }
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    r.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    r.peakMiB = usage.ru_maxrss / 1024.0;
    return r;
}

std::vector<std::string> Environment(const std::string& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "KESTROVAN_ROOT=", 15) != 0) env.emplace_back(*e);
    if (!extra.empty()) env.push_back(extra);
    return env;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    if (argc == 5 && std::string(argv[1]) == "--anchor")
        return RunAnchor(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string reg = (self.parent_path() / "reg").string();
    bool met = true;
    std::printf("%-22s %26s %26s %26s\n", "", "wall s (anchor/reg/ratio)",
                "CPU s (anchor/reg/ratio)", "peak MiB (anchor/reg/ratio)");
    std::vector<int> sizes;
    for (int a = 2; a < argc; ++a) sizes.push_back(std::max(kPerKey, std::atoi(argv[a])));
    if (sizes.empty()) sizes = {2000, 20000, 200000};
    for (const int values : sizes) {
        for (const bool spread : {false, true}) {
            const int keys = spread ? values / kPerKey : 1;
            const fs::path scriptDir = FreshFolder();
            const fs::path script = scriptDir / "import.reg";
            {
                const std::string text = Script(values, keys);
                std::ofstream(script, std::ios::binary).write(text.data(), text.size());
            }
            std::vector<Run> anchor, import;
            std::vector<double> wallRatio, cpuRatio, memRatio;
            for (int r = 0; r < rounds; ++r) {
                Run a, i;
                for (int side = 0; side < 2; ++side) {
                    const fs::path dir = FreshFolder();
                    if ((side == 0) == (r % 2 == 0)) {
                        a = Measure({self.string(), "--anchor", std::to_string(values),
                                     std::to_string(keys), dir.string()},
                                    Environment(""));
                    } else {
                        i = Measure({reg, "import", script.string()},
                                    Environment("KESTROVAN_ROOT=" + dir.string()));
                    }
                    Remove(dir);
                }
                anchor.push_back(a);
                import.push_back(i);
                wallRatio.push_back(i.wall / a.wall);
                cpuRatio.push_back(i.cpu / a.cpu);
                memRatio.push_back(i.peakMiB / a.peakMiB);
            }
            Remove(scriptDir);
            auto med = [](const std::vector<Run>& runs, double Run::*field) {
                std::vector<double> v;
                for (const auto& r : runs) v.push_back(r.*field);
                return Median(v);
            };
            const double wall = Median(wallRatio), cpu = Median(cpuRatio), mem = Median(memRatio);
            char label[64];
            std::snprintf(label, sizeof label, "%d values, %s", values,
                          spread ? (std::to_string(keys) + " keys").c_str() : "one key");
            std::printf("%-22s %8.3f %8.3f %6.2fx   %8.3f %8.3f %6.2fx   %8.1f %8.1f %6.2fx\n",
                        label, med(anchor, &Run::wall), med(import, &Run::wall), wall,
                        med(anchor, &Run::cpu), med(import, &Run::cpu), cpu,
                        med(anchor, &Run::peakMiB), med(import, &Run::peakMiB), mem);
            std::fflush(stdout);
            met = met && wall <= kTimeLimit && cpu <= kTimeLimit && mem <= kMemoryLimit;
        }
    }
    std::printf(
        "ratios: medians of %d paired rounds, sides alternating; goals: wall and CPU at "
        "most %.1fx, peak memory at most %.0fx\n",
        rounds, kTimeLimit, kMemoryLimit);
    return met ? 0 : 1;
}
