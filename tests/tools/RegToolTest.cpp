// The `reg` program end to end: started as a real process on a temporary machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/AsUser.h"
#include "tests/support/Kill.h"
#include "tests/support/MemoryLimit.h"
#include "tests/support/RegistryValues.h"
#include "tests/support/TestMachine.h"

// Spawned reg processes get the test's own environment through this pointer, passed unchanged to
// posix_spawn.
extern char** environ;

using namespace plat;
using namespace plat::reg;
namespace fs = std::filesystem;

namespace {

// What one reg run gave: exitCode stays -1 when the program could not be started or did not end by
// exiting, and standard output and standard error are kept apart so each can be compared exactly.
struct Result {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Starts `program` with `args` after it as argv and the given descriptors as its standard input,
// output and error. The dup2 copies do not carry close-on-exec, so the child keeps them while the
// parent's pipe ends, opened with O_CLOEXEC, stay out of it. Returns -1 and drops the error code
// when the spawn fails.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args, int in,
                   int out, int err) {
    // posix_spawn takes char* but does not write to them; the strings live in `program` and
    // `args`, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so `program` must be a full path, as BinDir and Strace
    // give.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The reg binary built beside the tests, with its arguments after it.
pid_t Spawn(const std::vector<std::string>& args, int in, int out, int err) {
    return SpawnProgram((testsupport::BinDir() / "reg").string(), args, in, out, err);
}

// The strace program, which can kill a process at a chosen system call; empty when missing.
std::string Strace() {
    // The first of the two usual places that is executable for this process wins.
    for (const char* p : {"/usr/bin/strace", "/bin/strace"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Blocks until `pid` ends. A process ended by a signal, such as the SIGKILL of ImportKilled, gives
// -1, so any exit code of 0 or more means it ran to an exit of its own.
int Wait(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `reg import file` in a process of its own, its output thrown away, and kills it after
// `killAfter` seconds (0: never) or, with `call`, through strace at the `when`-th call of `call`.
// Its exit code and how long it ran.
std::pair<int, double> ImportKilled(const fs::path& file, double killAfter,
                                    const std::string& strace = {}, const char* call = nullptr,
                                    int when = 0) {
    // One descriptor serves all three standard streams of the child; the parent closes its copy
    // once the child is started.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Timing starts before the spawn, so the measured time includes start-up; callers scale kill
    // delays by this whole time.
    const auto start = std::chrono::steady_clock::now();
    // Through strace: -f follows children, -qq and -o /dev/null silence it, and the inject rule
    // sends SIGKILL when the traced program makes its `when`-th call of `call`, e.g. renameat with
    // when 300 kills it at the 300th renameat. `strace` must then be a path; an empty one makes
    // the spawn fail and pid -1.
    const pid_t pid =
        call ? SpawnProgram(
                   strace,
                   {"-f", "-qq", "-o", "/dev/null", "-e",
                    "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(when),
                    "--", (testsupport::BinDir() / "reg").string(), "import", file.string()},
                   devnull, devnull, devnull)
             : Spawn({"import", file.string()}, devnull, devnull, devnull);
    ::close(devnull);
    // A timed kill happens only for a positive delay. Since the process is not yet waited for, its
    // pid cannot have been reused, so the kill reaches it or its unreaped remains and nothing
    // else.
    if (killAfter > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(killAfter));
        ::kill(pid, SIGKILL);
    }
    // With strace the code is that of the strace process, not of reg itself.
    const int code = Wait(pid);
    // Seconds, as a double, from just before the spawn to the reaping.
    return {code, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Runs reg with `args`, feeding `input` to its standard input.
Result Reg(const std::vector<std::string>& args, const std::string& input = "") {
    // in feeds the child's standard input, out and err collect its two output streams; index 0 is
    // the read end, 1 the write end.
    int in[2], out[2], err[2];
    // If any pipe cannot be made, the default Result, with exit code -1 and no output, is
    // returned.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
    // The child gets the read end of `in` and the write ends of `out` and `err`. The parent must
    // close its copies of those ends next, or its reads would never see end of file.
    const pid_t pid = Spawn(args, in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Filled from the two pipes, then given the exit code once both have ended.
    Result r;
    // A failed spawn gives exitCode -1 with both texts empty.
    if (pid < 0) return r;
    // All input is written before any output is read, so it must fit in the pipe buffer; the tests
    // send short answers such as "y\n". Closing the write end afterwards gives the child end of
    // file, which the tests rely on when no answer is given.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // Both streams are watched at once so that a child filling one pipe while the test waits on
    // the other cannot stall both processes.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    // sinks[k] is where the bytes read from fds[k] go: stdout to out, stderr to err.
    std::string* sinks[2] = {&r.out, &r.err};
    // Number of streams not yet at end of file; the loop ends when both are.
    int open = 2;
    // A timeout of -1 waits without limit; a failing poll also ends the loop, and what was read so
    // far is kept.
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
        for (int k = 0; k < 2; ++k) {
            // A closed entry (fd -1) or one with nothing to read is skipped. POLLHUP counts too,
            // since a writer that has closed may signal only that, and the read then returns 0.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            // Up to 4096 bytes per ready stream per round; a longer output takes further rounds.
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                // Output is kept byte for byte, so embedded zero bytes or partial UTF-8 sequences
                // stay intact.
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[k].fd);
                // poll ignores entries with a negative descriptor, so a stream at end of file is
                // no longer reported.
                fds[k].fd = -1;
                // A read error is counted as end of stream just as end of file is.
                --open;
            }
        }
    }
    // The process is reaped only after both streams ended, so all its output is in r before the
    // exit code is set.
    r.exitCode = Wait(pid);
    return r;
}

// The success line every successful add, delete, export and import prints on standard output,
// newline included.
constexpr const char* kDone = "The operation completed successfully.\n";
// Printed on standard error when a key or value is not there; the table of bad command lines
// compares its first line by dropping the trailing newline.
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

using testsupport::Bytes;

// All values below a key, by "subkey path|value name" -> (type, data).
using Snapshot = std::map<std::string, std::pair<DWORD, std::vector<std::uint8_t>>>;
// Walks a key recursively into `snap`: each value under "path|name", each subkey under "path\\sub"
// with an empty entry so that empty keys also count when snapshots are compared. Example: the
// opened key holding value A and subkey Sub with value x gives "|A", "\\Sub" and "\\Sub|x".
void Capture(HKEY key, const std::string& path, Snapshot* snap) {
    std::string name;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    // Enumeration by index stops at the first code other than success, so an error ends the
    // listing the same way the last value does.
    for (DWORD i = 0; RegEnumValue(key, i, &name, &type, &data) == ERROR_SUCCESS; ++i)
        (*snap)[path + "|" + name] = {type, data};
    std::vector<std::string> subs;
    // All subkey names are gathered before any child is opened, so the enumeration of this key is
    // finished before the recursion starts.
    for (DWORD i = 0; RegEnumKey(key, i, &name) == ERROR_SUCCESS; ++i) subs.push_back(name);
    for (const auto& s : subs) {
        HKEY child = 0;
        // An ASSERT in a void function leaves only this call; the caller goes on with what was
        // captured.
        ASSERT_EQ(RegOpenKey(key, s, &child), ERROR_SUCCESS);
        (*snap)[path + "\\" + s] = {};
        Capture(child, path + "\\" + s, snap);
        RegCloseKey(child);
    }
}

// A key that cannot be opened gives an empty snapshot, the same as an existing key with no values
// and no subkeys; the tests accept either as "gone".
Snapshot Take(HKEY root, std::string_view key) {
    Snapshot snap;
    HKEY h = 0;
    if (RegOpenKey(root, key, &h) != ERROR_SUCCESS) return snap;
    Capture(h, "", &snap);
    RegCloseKey(h);
    return snap;
}

// Reads one value as (type, bytes); a missing key or value gives nullopt. The first query asks
// only for the size, the second fills the buffer.
std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> Value(HKEY root, std::string_view key,
                                                                 std::string_view name) {
    HKEY h = 0;
    if (RegOpenKey(root, key, &h) != ERROR_SUCCESS) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> v;
    if (RegQueryValueEx(h, name, &type, nullptr, &size) == ERROR_SUCCESS) {
        // One byte more than needed, so that even a zero-length value gets a buffer with a valid
        // pointer.
        std::vector<std::uint8_t> data(size + 1);
        RegQueryValueEx(h, name, &type, data.data(), &size);
        // Cut back to the size the second query reported, so the extra byte never shows in a
        // comparison.
        data.resize(size);
        v.emplace(type, data);
    }
    RegCloseKey(h);
    return v;
}

// True exactly when the key can be opened; the handle is closed right away.
bool KeyExists(HKEY root, std::string_view key) {
    HKEY h = 0;
    if (RegOpenKey(root, key, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// UTF-8 text of the Basic Multilingual Plane <-> UTF-16LE, written independently of the tool.
std::string ToUtf16le(std::string_view s) {
    // Expects well-formed UTF-8 with at most three bytes per character; each character becomes one
    // 16-bit unit. Example: "ä" is C3 A4, which gives (3 << 6) | 0x24 = 0xE4, written as bytes E4
    // 00.
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        if (c >= 0xE0) {
            // Three-byte form: "€" is E2 82 AC, which gives (2 << 12) | (2 << 6) | 0x2C = 0x20AC.
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
            i += 3;
        } else if (c >= 0xC0) {
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
            i += 2;
        } else {
            ++i;
        }
        // Low byte first, as UTF-16LE requires.
        out.push_back(static_cast<char>(cp & 0xFF));
        out.push_back(static_cast<char>(cp >> 8));
    }
    return out;
}

// The inverse of ToUtf16le for units below 0x10000; a last odd byte is ignored.
std::string FromUtf16le(std::string_view s) {
    std::string out;
    // Steps two bytes at a time; the condition stops before a lone trailing byte.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
        const char32_t cp =
            static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8);
        // One byte for units below 0x80, two below 0x800 (0xE4 gives C3 A4), three above (0x20AC
        // gives E2 82 AC).
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// Each test case gets its own TestMachine member; File names paths below its Root(), and Write and
// Read move raw bytes to and from those files.
class RegToolTest : public ::testing::Test {
  protected:
    testsupport::TestMachine machine;
    fs::path File(const std::string& name) const { return machine.Root() / name; }
    // Binary mode with an ofstream truncates the file and keeps the bytes as given, with no
    // newline translation, which the UTF-16 and CRLF scripts need.
    void Write(const fs::path& p, std::string_view bytes) const {
        std::ofstream(p, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The whole file as bytes; a file that cannot be opened reads as an empty string.
    std::string Read(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

// The key as typed on the reg command line, with the short root name.
constexpr const char* kKey = "HKLM\\SOFTWARE\\Kestrovan\\Velquor";
// The same key for direct registry calls below HKEY_LOCAL_MACHINE.
constexpr const char* kKeyPath = "SOFTWARE\\Kestrovan\\Velquor";

// Each row adds a value through the tool, checks the stored bytes through the registry API,
// queries it back and deletes it. After the rows come the name length limits and case-insensitive
// lookup.
TEST_F(RegToolTest, AddQueryAndDeleteEveryType) {
    // One value's add arguments, the stored name, the query line expected and the exact stored
    // type and bytes.
    struct Row {
        std::vector<std::string> add;  // after "add KEY"
        std::string name;              // value name as stored
        std::string shown;             // the query line after the four blanks
        DWORD type;
        std::vector<std::uint8_t> stored;
    };
    // Stored strings include their terminating zero: "Zürich" is 7 UTF-8 bytes plus one. /v
    // without /d stores one zero byte. In REG_MULTI_SZ a literal \0 in /d, or the /s separator,
    // splits entries and two zeros end the list: 4+1+4+1+1 = 11 bytes. DWORD and QWORD are stored
    // little-endian and shown in lower-case hex; binary is shown in upper case.
    const Row rows[] = {
        {{"/v", "Pfad_N", "/d", "C:\\Programme\\Velquor\\"},
         "Pfad_N",
         "Pfad_N    REG_SZ    C:\\Programme\\Velquor\\",
         REG_SZ,
         Bytes(std::string_view("C:\\Programme\\Velquor\\\0", 22))},
        {{"/v", "Größe", "/t", "reg_sz", "/d", "Zürich"},
         "Größe",
         "Größe    REG_SZ    Zürich",
         REG_SZ,
         Bytes(std::string_view("Zürich\0", 8))},
        {{"/v", "Leer"}, "Leer", "Leer    REG_SZ    ", REG_SZ, {0}},
        {{"/v", "Exp", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"},
         "Exp",
         "Exp    REG_EXPAND_SZ    %TEMP%\\x",
         REG_EXPAND_SZ,
         Bytes(std::string_view("%TEMP%\\x\0", 9))},
        {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "eins\\0zwei"},
         "Multi",
         "Multi    REG_MULTI_SZ    eins\\0zwei",
         REG_MULTI_SZ,
         Bytes(std::string_view("eins\0zwei\0\0", 11))},
        {{"/v", "Sep", "/t", "REG_MULTI_SZ", "/s", "#", "/d", "a#b#c"},
         "Sep",
         "Sep    REG_MULTI_SZ    a\\0b\\0c",
         REG_MULTI_SZ,
         Bytes(std::string_view("a\0b\0c\0\0", 7))},
        {{"/v", "Dez", "/t", "REG_DWORD", "/d", "10"},
         "Dez",
         "Dez    REG_DWORD    0xa",
         REG_DWORD,
         {10, 0, 0, 0}},
        {{"/v", "Hex", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"},
         "Hex",
         "Hex    REG_DWORD    0xffffffff",
         REG_DWORD,
         {0xff, 0xff, 0xff, 0xff}},
        {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x1122334455667788"},
         "Q",
         "Q    REG_QWORD    0x1122334455667788",
         REG_QWORD,
         {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {{"/v", "Q10", "/t", "reg_qword", "/d", "10"},
         "Q10",
         "Q10    REG_QWORD    0xa",
         REG_QWORD,
         {10, 0, 0, 0, 0, 0, 0, 0}},
        {{"/v", "Bin", "/t", "REG_BINARY", "/d", "00ff1A"},
         "Bin",
         "Bin    REG_BINARY    00FF1A",
         REG_BINARY,
         {0, 0xff, 0x1a}},
        {{"/ve", "/d", "Vorgabe"},
         "",
         "(Default)    REG_SZ    Vorgabe",
         REG_SZ,
         Bytes(std::string_view("Vorgabe\0", 8))},
    };
    // Rows run one after another on the same key; each deletes its value before the next begins.
    for (const auto& r : rows) {
        std::vector<std::string> args{"add", kKey};
        args.insert(args.end(), r.add.begin(), r.add.end());
        // A plain add of a new value needs no /f and no answer.
        const Result added = Reg(args);
        EXPECT_EQ(added.exitCode, 0) << r.name << ": " << added.err;
        EXPECT_EQ(added.out, kDone);
        // The stored bytes are read through the registry API, not through the tool's own query.
        EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, kKeyPath, r.name),
                  std::make_optional(std::make_pair(r.type, r.stored)))
            << r.name;

        // The default value has the empty name and is addressed with /ve instead of /v.
        const std::vector<std::string> which = r.name.empty()
                                                   ? std::vector<std::string>{"/ve"}
                                                   : std::vector<std::string>{"/v", r.name};
        // The key is typed in lower case: the header expands the root to its long name and echoes
        // the rest of the path as typed.
        std::vector<std::string> query{"query", "hklm\\software\\kestrovan\\velquor"};
        query.insert(query.end(), which.begin(), which.end());
        const Result shown = Reg(query);
        EXPECT_EQ(shown.exitCode, 0) << r.name;
        // Query output is a blank line, the key, each value indented four spaces as name, type and
        // data separated by four spaces, and a closing blank line.
        EXPECT_EQ(shown.out,
                  "\nHKEY_LOCAL_MACHINE\\software\\kestrovan\\velquor\n    " + r.shown + "\n\n");

        // /f deletes without asking, so no input is needed.
        std::vector<std::string> del{"delete", kKey, "/f"};
        del.insert(del.end(), which.begin(), which.end());
        EXPECT_EQ(Reg(del).out, kDone) << r.name;
        EXPECT_FALSE(Value(HKEY_LOCAL_MACHINE, kKeyPath, r.name)) << r.name;
    }
    // Names longer than Windows takes are refused with its error, and nothing is written; the
    // longest it takes are stored.
    const std::string key255 = std::string(kKey) + "\\" + std::string(255, 'k');
    // 256 characters for one key name component, one more than the 255 that are accepted.
    const std::string key256 = std::string(kKey) + "\\" + std::string(256, 'k');
    // The longest value name that is accepted; one more character is refused.
    const std::string value16383(16383, 'v');
    // Characters, not bytes: 255 umlauts are 510 bytes.
    std::string umlauts;
    // Each "ä" is two UTF-8 bytes, so this name is 510 bytes but 255 characters and must be
    // accepted.
    for (int i = 0; i < 255; ++i) umlauts += "\u00E4";
    // Each command with whether it must succeed; refused ones must exit with 1 and report error 87
    // on standard error.
    for (const auto& [args, ok] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{"add", key255, "/v", "x", "/d", "1"}, true},
             {{"add", std::string(kKey) + "\\" + umlauts, "/v", "x", "/d", "1"}, true},
             {{"add", key256, "/v", "x", "/d", "1"}, false},
             {{"add", kKey, "/v", value16383, "/d", "1"}, true},
             {{"add", kKey, "/v", value16383 + "v", "/d", "1"}, false},
         }) {
        const Result r = Reg(args);
        // On failure the message shows the lengths of the key argument and of the value name
        // argument.
        EXPECT_EQ(r.exitCode, ok ? 0 : 1) << args[1].size() << " " << args[3].size() << r.err;
        if (!ok) {
            EXPECT_NE(r.err.find("(error 87)"), std::string::npos) << r.err;
        }
    }
    // The refused key name created nothing, not even partly.
    EXPECT_FALSE(
        KeyExists(HKEY_LOCAL_MACHINE, std::string(kKeyPath) + "\\" + std::string(256, 'k')));
    EXPECT_FALSE(Value(HKEY_LOCAL_MACHINE, kKeyPath, value16383 + "v"));
    // The longest accepted value name was really stored.
    EXPECT_TRUE(Value(HKEY_LOCAL_MACHINE, kKeyPath, value16383));
    // Asked in another case, a value shows the name it is stored under.
    ASSERT_EQ(Reg({"add", kKey, "/v", "Pfad_N", "/d", "P"}).exitCode, 0);
    // Looked up in another case, the value is found and shown under its stored name, while the key
    // path is still echoed as typed.
    EXPECT_EQ(Reg({"query", kKey, "/v", "PFAD_n"}).out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Velquor\n    Pfad_N    REG_SZ    P\n\n");
    // Deletion also finds the value regardless of case.
    ASSERT_EQ(Reg({"delete", kKey, "/v", "pfad_n", "/f"}).exitCode, 0);
    // A value that is not there: exit code 1 and the not-found line on standard error.
    const Result gone = Reg({"query", kKey, "/v", "Pfad_N"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, kNotFound);
    // Deleting a value that is not there gives the same error.
    EXPECT_EQ(Reg({"delete", kKey, "/v", "Pfad_N", "/f"}).err, kNotFound);
    // A default value never set is still listed, as REG_SZ with the text "(value not set)".
    EXPECT_EQ(Reg({"query", kKey, "/ve"}).out,
              "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Velquor\n"
              "    (Default)    REG_SZ    (value not set)\n\n");
}

// Values come first, sorted without regard to case (A before b), then subkeys as full paths, also
// sorted without regard to case (ast before Zweig).
TEST_F(RegToolTest, QueryListsValuesThenSubkeysAndRecurses) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"add", "HKCU\\Software\\Q", "/v", "b", "/d", "2"},
             {"add", "HKCU\\Software\\Q", "/v", "A", "/t", "REG_DWORD", "/d", "1"},
             {"add", "HKCU\\Software\\Q\\Zweig"},
             {"add", "HKEY_CURRENT_USER\\Software\\Q\\ast", "/v", "x", "/d", "y"}})
        ASSERT_EQ(Reg(args).exitCode, 0);
    // Without /s the subkeys are only named, and their values are not shown.
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Q"}).out,
              "\nHKEY_CURRENT_USER\\Software\\Q\n"
              "    A    REG_DWORD    0x1\n"
              "    b    REG_SZ    2\n"
              "\n"
              "HKEY_CURRENT_USER\\Software\\Q\\ast\n"
              "HKEY_CURRENT_USER\\Software\\Q\\Zweig\n");
    // A trailing backslash on the key is accepted. With /s each subkey gets its own block, and a
    // subkey without values ends with its header line only.
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Q\\", "/s"}).out,
              "\nHKEY_CURRENT_USER\\Software\\Q\n"
              "    A    REG_DWORD    0x1\n"
              "    b    REG_SZ    2\n"
              "\n"
              "HKEY_CURRENT_USER\\Software\\Q\\ast\n"
              "    x    REG_SZ    y\n"
              "\n"
              "HKEY_CURRENT_USER\\Software\\Q\\Zweig\n");
    // /v with /s searches the whole tree without regard to case and prints only keys holding a
    // match: "X" finds x in ast.
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Q", "/v", "X", "/s"}).out,
              "\nHKEY_CURRENT_USER\\Software\\Q\\ast\n    x    REG_SZ    y\n\n");
    // A recursive search without a match fails with 1.
    EXPECT_EQ(Reg({"query", "HKCU\\Software\\Q", "/v", "nirgends", "/s"}).exitCode, 1);
}

// Every row must exit with 1, print nothing on standard output and begin its standard error with
// the expected line.
TEST_F(RegToolTest, BadCommandLinesFailWithoutTouchingTheRegistry) {
    struct Row {
        std::vector<std::string> args;
        std::string error;  // first line of stderr
    };
    // /s is refused without REG_MULTI_SZ, and a separator of two characters is refused. 4294967296
    // is 2^32, one past the DWORD range; -1 and the non-hex "0g" are refused, and so is an empty
    // entry inside a multi-string. A bare root is no key name for add or delete.
    const Row rows[] = {
        {{}, "ERROR: Invalid syntax."},
        {{"frobnicate"}, "ERROR: Invalid syntax."},
        {{"query"}, "ERROR: Invalid syntax."},
        {{"query", "HKXX\\Software"}, "ERROR: Invalid key name."},
        {{"query", "HKLM\\SOFTWARE\\Missing"}, std::string(kNotFound, std::strlen(kNotFound) - 1)},
        {{"query", "HKLM\\SOFTWARE", "/q"}, "ERROR: Invalid syntax."},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v"}, "ERROR: Invalid syntax."},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/ve"}, "ERROR: Invalid syntax."},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/v", "b"}, "ERROR: Invalid syntax."},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/s", "#"}, "ERROR: Invalid syntax."},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_MULTI_SZ", "/s", "##"},
         "ERROR: Invalid syntax."},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_FOO"}, "ERROR: Invalid type"},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_DWORD", "/d", "zehn"},
         "ERROR: Invalid data"},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296"},
         "ERROR: Invalid data"},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_DWORD", "/d", "-1"},
         "ERROR: Invalid data"},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_BINARY", "/d", "0g"},
         "ERROR: Invalid data"},
        {{"add", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"},
         "ERROR: Invalid data"},
        {{"add", "HKLM"}, "ERROR: Invalid key name."},
        {{"delete", "HKLM"}, "ERROR: Invalid key name."},
        {{"delete", "HKLM\\SOFTWARE\\Neu", "/v", "a", "/va"}, "ERROR: Invalid syntax."},
        {{"import", (fs::path("/nonexistent") / "x.reg").string()},
         "ERROR: Error opening the file. There may be a disk or file system error."},
        {{"export", "HKLM\\SOFTWARE\\Missing", "/tmp/never-written.reg"},
         std::string(kNotFound, std::strlen(kNotFound) - 1)},
    };
    // Each row runs on the same machine; none of them may leave any trace.
    for (const auto& r : rows) {
        const Result res = Reg(r.args);
        std::string joined;
        for (const auto& a : r.args) joined += a + " ";
        EXPECT_EQ(res.exitCode, 1) << joined;
        // Only the start of standard error is compared, so further detail after the expected line
        // is allowed.
        EXPECT_EQ(res.err.substr(0, r.error.size()), r.error) << joined << "\n" << res.err;
        EXPECT_EQ(res.out, "") << joined;
    }
    // No row, not even one with a valid key, created the key before failing.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Neu"));
    // A refused export creates no file at all.
    EXPECT_FALSE(fs::exists("/tmp/never-written.reg"));
    // Usage comes from the command table.
    const Result usage = Reg({"add", "/?"});
    // Help for a command is a success, printed on standard output.
    EXPECT_EQ(usage.exitCode, 0);
    // The usage text must carry the syntax line of the add command.
    EXPECT_NE(usage.out.find("REG ADD KeyName [{/v ValueName | /ve}]"), std::string::npos);
    // The general help lists the five commands.
    EXPECT_NE(Reg({"/?"}).out.find("ADD | DELETE | EXPORT | IMPORT | QUERY"), std::string::npos);
}

// Without /f, overwriting or deleting asks on standard output and reads the answer from standard
// input; only a yes changes anything.
TEST_F(RegToolTest, QuestionsGuardOverwritesAndDeletions) {
    // The value whose overwriting and deletion is tried below.
    ASSERT_EQ(Reg({"add", kKey, "/v", "Sprache", "/d", "1"}).exitCode, 0);
    // Reads the value afresh each time it is called.
    const auto lang = [&] { return Value(HKEY_LOCAL_MACHINE, kKeyPath, "Sprache"); };

    // "n" refuses: exit 1, the question on standard output and the old data still stored.
    Result r = Reg({"add", kKey, "/v", "Sprache", "/d", "2"}, "n\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("Value Sprache exists, overwrite(Yes/No)?"), std::string::npos);
    EXPECT_EQ(lang()->second, Bytes(std::string_view("1\0", 2)));
    // No input at all, so end of file, counts as no.
    EXPECT_EQ(Reg({"add", kKey, "/v", "Sprache", "/d", "2"}).exitCode, 1) << "no answer is no";
    // The value name in another case addresses the same value; "y" allows the overwrite.
    EXPECT_EQ(Reg({"add", kKey, "/v", "SPRACHE", "/d", "2"}, "y\n").exitCode, 0);
    EXPECT_EQ(lang()->second, Bytes(std::string_view("2\0", 2)));

    // "no" keeps the value.
    EXPECT_EQ(Reg({"delete", kKey, "/v", "Sprache"}, "no\n").exitCode, 1);
    EXPECT_TRUE(lang());
    // An empty answer keeps the whole key.
    EXPECT_EQ(Reg({"delete", kKey}, "\n").exitCode, 1);
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kKeyPath));
    // "Yes" is accepted as well; /va removes every value of the key.
    r = Reg({"delete", kKey, "/va"}, "Yes\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(lang());
    // Adding below the key creates both missing levels on the way.
    ASSERT_EQ(Reg({"add", std::string(kKey) + "\\Sub\\Deeper", "/v", "x"}).exitCode, 0);
    // Deleting a key with subkeys asks once and removes the whole tree, while its parent stays.
    r = Reg({"delete", "HKLM\\SOFTWARE\\Kestrovan"}, "y\n");
    EXPECT_NE(
        r.out.find("Permanently delete the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan"),
        std::string::npos);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kestrovan"));
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE"));
}

// A key tree with every kind of value is exported, its file checked line by line, deleted,
// imported and compared to the snapshot taken before export; a second export must give the same
// bytes.
TEST_F(RegToolTest, ExportWritesVersion5AndImportBringsEverythingBack) {
    const std::string longBinary(100, 'x');
    // 200 hex digits give 100 bytes of 0xAA for Lang, long enough for the export to wrap its line.
    const std::vector<std::vector<std::string>> adds = {
        {"add", kKey, "/ve", "/d", "Standard"},
        {"add", kKey, "/v", "Pfad_N", "/d", "C:\\Programme\\Velquor\\"},
        {"add", kKey, "/v", "Zitat", "/d", "er sagt \"grüezi\""},
        {"add", kKey, "/v", "Zahl", "/t", "REG_DWORD", "/d", "10"},
        {"add", kKey, "/v", "Lang", "/t", "REG_BINARY", "/d", std::string(200, 'a')},
        {"add", kKey, "/v", "Exp", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\ä"},
        {"add", kKey, "/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "Zürich\\0Genève"},
        {"add", kKey + std::string("\\Größe"), "/v", "Straße", "/d", "Bahnhofstraße 1"},
        {"add", kKey + std::string("\\Leer")},
    };
    // All adds must succeed; the message names the key argument of the add that failed.
    for (const auto& a : adds) ASSERT_EQ(Reg(a).exitCode, 0) << a[2];
    // Values the tool cannot make but a program can: they must survive the round trip too.
    HKEY h = 0;
    // The values below are written through the registry API because the tool cannot make them.
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, kKeyPath, &h), ERROR_SUCCESS);
    // A REG_SZ with a line break: 11 characters plus the zero, 12 bytes.
    const std::string odd("zwei\nZeilen\0", 12);
    RegSetValueEx(h, "Zeilen", REG_SZ, reinterpret_cast<const std::uint8_t*>(odd.data()), 12);
    // A REG_SZ of 3 bytes without a terminating zero.
    RegSetValueEx(h, "OhneNull", REG_SZ, reinterpret_cast<const std::uint8_t*>("abc"), 3);
    // A REG_NONE value of length zero.
    RegSetValueEx(h, "Nichts", REG_NONE, nullptr, 0);
    RegCloseKey(h);
    // The reference the import must restore exactly, types and bytes included.
    const Snapshot before = Take(HKEY_LOCAL_MACHINE, kKeyPath);

    const fs::path file = File("export.reg");
    // The export reports success on standard output.
    ASSERT_EQ(Reg({"export", kKey, file.string()}).out, kDone);
    const std::string bytes = Read(file);
    // At least the two bytes of the byte-order mark must be there before they are compared.
    ASSERT_GE(bytes.size(), 2u);
    // FF FE is the UTF-16LE byte-order mark.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    // The rest, decoded to UTF-8 so the expected lines can be written as plain text.
    const std::string text = FromUtf16le(std::string_view(bytes).substr(2));
    // Each fragment is searched anywhere, so the order of values is not checked. Backslashes and
    // quotes are escaped, DWORD is eight lower-case hex digits, expandable and multi-strings are
    // UTF-16LE hex with their zeros, and long hex lines break with ",\\", CRLF and a two-space
    // indent. Strings that cannot be written as text (a line break, no terminator) become hex(1),
    // and REG_NONE is hex(0) with no bytes. The Lang and Zeilen fragments stop early because their
    // lines wrap.
    const std::string expectedLines[] = {
        "Windows Registry Editor Version "
        "5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Velquor]\r\n",
        "@=\"Standard\"\r\n",
        "\"Pfad_N\"=\"C:\\\\Programme\\\\Velquor\\\\\"\r\n",
        "\"Zitat\"=\"er sagt \\\"grüezi\\\"\"\r\n",
        "\"Zahl\"=dword:0000000a\r\n",
        "\"Exp\"=hex(2):25,00,54,00,45,00,4d,00,50,00,25,00,5c,00,e4,00,00,00\r\n",
        "\"Multi\"=hex(7):5a,00,fc,00,72,00,69,00,63,00,68,00,00,00,47,00,65,00,6e,00,e8,\\\r\n"
        "  00,76,00,65,00,00,00,00,00\r\n",
        "\"Lang\"=hex:aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,aa,\\\r\n  "
        "aa,",
        "\"Zeilen\"=hex(1):7a,00,77,00,65,00,69,00,0a,00,",
        "\"OhneNull\"=hex(1):61,00,62,00,63,00\r\n",
        "\"Nichts\"=hex(0):\r\n",
        "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Velquor\\Größe]\r\n\"Straße\"="
        "\"Bahnhofstraße 1\"\r\n",
        "\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Velquor\\Leer]\r\n\r\n",
    };
    for (const auto& line : expectedLines)
        EXPECT_NE(text.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << text;
    // Checks every CRLF-ended line: `pos` is where a line starts and `end` is its CRLF, so end -
    // pos is its length without the line break, at most 80.
    for (std::size_t pos = 0, end; (end = text.find("\r\n", pos)) != std::string::npos;
         pos = end + 2)
        EXPECT_LE(end - pos, 80u) << text.substr(pos, end - pos);

    // Deletes the parent of the exported key with /f.
    ASSERT_EQ(Reg({"delete", "HKLM\\SOFTWARE\\Kestrovan", "/f"}).exitCode, 0);
    // Nothing of the exported key is left, so the comparison below shows only what the import
    // restored.
    ASSERT_TRUE(Take(HKEY_LOCAL_MACHINE, kKeyPath).empty());
    // The same file is imported back into the emptied registry.
    const Result imported = Reg({"import", file.string()});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_EQ(imported.out, kDone);
    // The import must recreate every key and value with the same types and bytes, the odd ones
    // included.
    EXPECT_EQ(Take(HKEY_LOCAL_MACHINE, kKeyPath), before);

    // Exporting again gives the same file; an existing file is only replaced when confirmed.
    EXPECT_EQ(Reg({"export", kKey, file.string()}, "n\n").exitCode, 1);
    // A new file, so the export needs no confirmation; /y would also have skipped it.
    const fs::path again = File("again.reg");
    // /y replaces an existing file without asking.
    ASSERT_EQ(Reg({"export", kKey, again.string(), "/y"}).exitCode, 0);
    // The same tree exports to the same bytes.
    EXPECT_EQ(Read(again), bytes);
}

// A value or a key that cannot be read is an error of the command that met it, never a value
// or key that is not there. The errors are real ones: a value file, and a key folder, that the
// reading account may not open (EACCES), in a key it may read.
TEST_F(RegToolTest, AKeyOrValueThatCannotBeReadFailsTheCommandWithItsCode) {
    // Without root the test cannot run commands as a second account or set up folders it may not
    // read.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to read as another account";
    // Twenty values and a subkey with a value, all readable at first.
    const std::string key = "HKLM\\SOFTWARE\\Lesen";
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Reg({"add", key, "/v", "Wert" + std::to_string(i), "/d", "x"}).exitCode, 0);
    // The subkey made here is the one locked later.
    ASSERT_EQ(Reg({"add", key + "\\Gesperrt", "/v", "Geheim", "/d", "y"}).exitCode, 0);
    HKEY h = 0;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Lesen", &h), ERROR_SUCCESS);
    // The folder backing the key. The test relies on a value's file within it being named '@' plus
    // the value name in upper case.
    const fs::path dir = *KeyStorePath(h);
    RegCloseKey(h);
    // An output folder every account may write, so the second account can replace the export in
    // it.
    const fs::path out = File("ausgabe");
    fs::create_directory(out);
    // Opened to every account so the second account can write the export there.
    fs::permissions(out, fs::perms::all);
    const fs::path exported = out / "lesen.reg";
    // Runs the reg binary as the account Nobody() gives; the result has exitCode, output and
    // errorOutput.
    auto asNobody = [&](const std::vector<std::string>& args) {
        return testsupport::RunProgram(testsupport::BinDir() / "reg", args, {},
                                       testsupport::Nobody());
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // A plain query, one value asked in lower case, a recursive query from the parent and an
    // export: all read the whole key.
    const std::vector<Case> cases = {
        {"query", {"query", key}},
        {"query /v", {"query", key, "/v", "wert7"}},
        {"query /s", {"query", "HKLM\\SOFTWARE", "/s"}},
        {"export", {"export", key, exported.string(), "/y"}},
    };
    // Every command reads the whole key: with everything readable it succeeds.
    for (const auto& c : cases) {
        // The baseline: as the second account, every case succeeds while all is readable.
        const auto run = asNobody(c.args);
        EXPECT_EQ(run.exitCode, 0) << c.what << ": " << run.errorOutput;
    }
    // The good export, compared against after each failing run.
    const std::string whole = Read(exported);
    ASSERT_FALSE(whole.empty());
    // Every listed command must exit with 1 and report access denied, error 5; the earlier export
    // file must stay as it was.
    auto fails = [&](const char* cause, const std::vector<Case>& which) {
        for (const auto& c : which) {
            const auto run = asNobody(c.args);
            EXPECT_EQ(run.exitCode, 1) << cause << ", " << c.what << "\n" << run.output;
            EXPECT_NE(run.errorOutput.find("Access is denied. (error 5)"), std::string::npos)
                << cause << ", " << c.what << ": " << run.errorOutput;
        }
        EXPECT_EQ(Read(exported), whole) << cause << ": an export that failed leaves the old file";
    };
    // One value file is closed to every account: all four commands meet it and must fail.
    fs::permissions(dir / "@WERT7", fs::perms::none);
    fails("a value", cases);
    // Back to 0644, so the value is readable again for the next step.
    fs::permissions(dir / "@WERT7", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
    // The subkey's folder opened to its owner only. Only commands that descend into the subkey are
    // listed next; a plain query only names it.
    fs::permissions(dir / "Gesperrt", fs::perms::owner_all);
    // Recursive queries from both levels and the export reach the locked subkey.
    fails("a key", {cases[2], {"query /s", {"query", key, "/s"}}, cases[3]});
}

// An export over an existing file on a disk too full for the new one leaves the old file as it
// was, byte for byte, and nothing beside it: a small tmpfs of its own, in a private mount
// namespace.
TEST_F(RegToolTest, AnExportThatDoesNotFitLeavesTheOldFileWhole) {
    // Mounting needs root.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
    HKEY h = 0;
    // 100 values of 2000 characters plus a zero each. In UTF-16 each value's text alone is at
    // least 4000 bytes, so the export is over 400000 bytes, which needs room the full disk will
    // not have.
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Gross", &h), ERROR_SUCCESS);
    const std::string data(2000, 'x');
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(RegSetValueEx(h, "Wert" + std::to_string(i), REG_SZ,
                                reinterpret_cast<const std::uint8_t*>(data.c_str()),
                                static_cast<DWORD>(data.size() + 1)),
                  ERROR_SUCCESS);
    RegCloseKey(h);
    // The mount point; it stays an ordinary folder outside the child.
    const fs::path disk = File("voll");
    fs::create_directory(disk);
    // The body runs in a child process; each failing step returns its own code from 10 to 16, so
    // the reported number tells which step failed.
    const int rc = testsupport::InChild([&]() -> int {
        // A private mount namespace, with all mounts made private, keeps the tmpfs out of the rest
        // of the system.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 10;
        // A tmpfs of 1 MiB: big enough for the new export once the filler is gone, too small while
        // it is there.
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) return 11;
        // The old export, then a filler that leaves far less room than the new one needs.
        std::string old = "\xFF\xFE";
        // The old file: the byte-order mark and 2000 letters, 2002 bytes.
        for (int i = 0; i < 2000; ++i) old += static_cast<char>('a' + i % 26);
        // Written before the filler, so the old file gets its room first.
        Write(disk / "alt.reg", old);
        // Filled in blocks of 4 KiB until a write fails, which it does when the file system is
        // full.
        const int filler = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        const std::string block(4096, 'f');
        while (::write(filler, block.data(), block.size()) > 0) {
        }
        ::close(filler);
        // The file system must be fully used, or the test would not show what it is meant to.
        if (fs::space(disk).available > 0) return 12;
        // The export over the old file must fail with 1.
        const Result r =
            Reg({"export", "HKLM\\SOFTWARE\\Gross", (disk / "alt.reg").string(), "/y"});
        if (r.exitCode != 1) return 13;
        // The old file is untouched, byte for byte.
        if (Read(disk / "alt.reg") != old) return 14;
        // Nothing beside the old file and the filler, so no temporary file was left behind.
        for (const auto& e : fs::directory_iterator(disk))
            if (e.path().filename() != "alt.reg" && e.path().filename() != "filler") return 15;
        // With room, the same export replaces it whole.
        fs::remove(disk / "filler");
        // With the filler removed the same export fits and replaces the file.
        const Result fits =
            Reg({"export", "HKLM\\SOFTWARE\\Gross", (disk / "alt.reg").string(), "/y"});
        // The new file must be at least 100 values times 4000 bytes long.
        if (fits.exitCode != 0 || Read(disk / "alt.reg").size() < 100 * 4000) return 16;
        return 0;
    });
    // The child's code names the step that failed; 0 means every step passed.
    EXPECT_EQ(rc, 0) << "step that failed in the child";
}

// A key open to everyone (as the printer's key is) may hold another account's link to a folder
// elsewhere: an administrator's writes below that key never reach where the link points, in
// whatever case the key is named, and no listing shows the link as a key.
TEST_F(RegToolTest, AKeyFolderReachedThroughALinkIsNeverEntered) {
    // A second account is needed to create links the administrator did not make.
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to act as a second account";
    // The key stands for a key open to every account.
    ASSERT_EQ(Reg({"add", "HKLM\\SOFTWARE\\Drucker", "/v", "Name", "/d", "PDF"}).exitCode, 0);
    HKEY h = 0;
    ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Drucker", &h), ERROR_SUCCESS);
    // The folder that backs the key.
    const fs::path open = *KeyStorePath(h);
    RegCloseKey(h);
    // Open to every account, so another account may create entries in it.
    fs::permissions(open, fs::perms::all);
    // The link's target; it must stay empty.
    const fs::path victim = File("opfer");
    fs::create_directory(victim);
    // As the second account, two links named as keys point to the target folder; both must be
    // created.
    ASSERT_TRUE(testsupport::AsUser(*testsupport::Nobody(), {}, [&] {
        return ::symlink(victim.c_str(), (open / "Ziel").c_str()) == 0 &&
               ::symlink(victim.c_str(), (open / "Fremd").c_str()) == 0;
    }));
    // Named as the link is, the key cannot be made; named in another case, it is made as a
    // folder of its own beside the link. Neither write reaches the link's target.
    const Result exact = Reg({"add", "HKLM\\SOFTWARE\\Drucker\\Ziel", "/v", "X", "/d", "1", "/f"});
    // Named exactly as the link, the key cannot be created; the command fails with 1.
    EXPECT_EQ(exact.exitCode, 1) << exact.out;
    // The failure reports access denied, error 5.
    EXPECT_NE(exact.err.find("(error 5)"), std::string::npos) << exact.err;
    // Other cases of the link names, a key below one, and a deletion; their results are ignored
    // and only their effect on the target and the links is checked.
    for (const auto& w : std::vector<std::vector<std::string>>{
             {"add", "HKLM\\SOFTWARE\\Drucker\\ZIEL\\Unten", "/v", "X", "/d", "1", "/f"},
             {"add", "HKLM\\software\\drucker\\fremd", "/v", "X", "/d", "1", "/f"},
             {"add", "HKLM\\software\\drucker\\Fremd\\Tiefer", "/f"},
             {"delete", "HKLM\\SOFTWARE\\Drucker\\Fremd", "/f"},
         })
        (void)Reg(w);
    // No write went through either link.
    EXPECT_TRUE(fs::is_empty(victim));
    // The links themselves are still there, not removed and not replaced by a key.
    EXPECT_TRUE(fs::is_symlink(open / "Ziel"));
    EXPECT_TRUE(fs::is_symlink(open / "Fremd"));
    // The recursive listing must succeed and show neither link as a key.
    const Result listed = Reg({"query", "HKLM\\SOFTWARE\\Drucker", "/s"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    // The search is case-sensitive, so a key made in another case beside the link does not match
    // here.
    EXPECT_EQ(listed.out.find("\\Ziel"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("\\Fremd"), std::string::npos) << listed.out;
}

// Old keys and values exist first so that the script's deletions and its leaving of untouched
// values can be seen.
TEST_F(RegToolTest, ImportsARegedit4Script) {
    // Keep is not named in the script and must survive it.
    ASSERT_EQ(
        Reg({"add", "HKCU\\Software\\Kestrovan\\Velquor", "/v", "Keep", "/d", "bleibt"}).exitCode,
        0);
    // Alt is removed by the script's "=-" line.
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kestrovan\\Velquor", "/v", "Alt", "/d", "weg"}).exitCode,
              0);
    // Sub, with its child Tief, is removed by the script's "[-...]" section.
    ASSERT_EQ(Reg({"add", "HKCU\\Software\\Kestrovan\\Velquor\\Sub\\Tief", "/v", "x"}).exitCode, 0);
    const fs::path file = File("v4.reg");
    // Covers a comment line, '@' for the default value, escaped backslashes and quotes, UTF-8
    // text, an upper-case dword, hex continued over two lines, hex(2) and hex(7) as single-byte
    // text, value and key deletion, and HKCU as a root in a section name that creates two levels.
    Write(file,
          "REGEDIT4\n"
          "\n"
          "; settings of the launcher\n"
          "[HKEY_CURRENT_USER\\Software\\Kestrovan\\Velquor]\n"
          "\"Sprache\"=\"2\"\n"
          "@=\"Vorgabe\"\n"
          "\"Pfad\"=\"C:\\\\Programme\\\\Velquor\\\\\"\n"
          "\"Zitat\"=\"er sagt \\\"ja\\\"\"\n"
          "\"Ort\"=\"Zürich\"\n"
          "\"Zahl\"=dword:0000002A\n"
          "\"Bin\"=hex:de,ad,\\\n"
          "  be,ef\n"
          "\"Expand\"=hex(2):25,54,45,4d,50,25,00\n"
          "\"Multi\"=hex(7):61,00,c3,a4,00,00\n"
          "\"Alt\"=-\n"
          "\n"
          "[-HKEY_CURRENT_USER\\Software\\Kestrovan\\Velquor\\Sub]\n"
          "[HKCU\\Software\\Kestrovan\\Velquor\\Neu\\Tiefer]\n");
    // The whole script must apply without error.
    const Result r = Reg({"import", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string key = "Software\\Kestrovan\\Velquor";
    struct Row {
        const char* name;
        DWORD type;
        std::string data;
    };
    // In REGEDIT4 the hex(2) and hex(7) bytes are taken as text: "%TEMP%" plus zero is 7 bytes,
    // and "a", "ä" as C3 A4 and the zeros make 6.
    const Row rows[] = {
        {"Sprache", REG_SZ, std::string("2\0", 2)},
        {"", REG_SZ, std::string("Vorgabe\0", 8)},
        {"Pfad", REG_SZ, std::string("C:\\Programme\\Velquor\\\0", 22)},
        {"Zitat", REG_SZ, std::string("er sagt \"ja\"\0", 13)},
        {"Ort", REG_SZ, std::string("Zürich\0", 8)},
        {"Zahl", REG_DWORD, std::string("\x2a\0\0\0", 4)},
        {"Bin", REG_BINARY, "\xde\xad\xbe\xef"},
        {"Expand", REG_EXPAND_SZ, std::string("%TEMP%\0", 7)},
        {"Multi", REG_MULTI_SZ, std::string("a\0ä\0\0", 6)},
        {"Keep", REG_SZ, std::string("bleibt\0", 7)},
    };
    // Each row's type and bytes must be exactly as stored.
    for (const auto& row : rows)
        EXPECT_EQ(Value(HKEY_CURRENT_USER, key, row.name),
                  std::make_optional(std::make_pair(row.type, Bytes(row.data))))
            << row.name;
    // "=-" removed the value.
    EXPECT_FALSE(Value(HKEY_CURRENT_USER, key, "Alt"));
    // The deleted section removed Sub together with its child Tief.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, key + "\\Sub"));
    // A section naming a missing key creates it with all levels above it.
    EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, key + "\\Neu\\Tiefer"));
}

TEST_F(RegToolTest, ImportsUtf16AndAnsiScriptsWithUmlauts) {
    // Version 5.00, UTF-16LE with byte-order mark, CRLF; hex(7) data in UTF-16LE.
    const fs::path v5 = File("v5.reg");
    // The whole file after the byte-order mark is UTF-16LE. The hex(7) bytes are UTF-16LE too: e4
    // 00 is ä, then its zero, 62 00 is b, then two zeros; hex(2) 25 00 41 00 25 00 00 00 is "%A%"
    // with its zero.
    Write(v5,
          "\xFF\xFE" + ToUtf16le("Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kestrovan\\Velquor\\Zürich]\r\n"
                                 "\"Größe\"=\"Straße\"\r\n"
                                 "\"Multi\"=hex(7):e4,00,00,00,62,00,00,00,00,00\r\n"
                                 "\"Exp\"=hex(2):25,00,41,00,25,00,00,00\r\n"));
    // The UTF-16LE script must apply without error.
    Result r = Reg({"import", v5.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Looked up with Ü in upper case: the key created as "Zürich" must be found regardless of
    // case, non-ASCII letters included.
    const std::string zurich = "SOFTWARE\\Kestrovan\\Velquor\\ZÜRICH";
    // ß is not folded to SS, so this name does not match.
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, zurich, "GRÖSSE"), std::nullopt)
        << "ß has no capital: GRÖSSE is another name";
    // Only Ö against ö differs here, so the value is found; it is stored as UTF-8, 7 bytes plus a
    // zero.
    EXPECT_EQ(Value(HKEY_LOCAL_MACHINE, zurich, "GRÖßE"),
              std::make_optional(std::make_pair(REG_SZ, Bytes(std::string_view("Straße\0", 8)))));
    // Stored as UTF-8: "ä" (2 bytes), zero, "b", zero, zero, 6 bytes.
    EXPECT_EQ(
        Value(HKEY_LOCAL_MACHINE, zurich, "Multi"),
        std::make_optional(std::make_pair(REG_MULTI_SZ, Bytes(std::string_view("ä\0b\0\0", 6)))));
    // The expandable string is stored as UTF-8 with its zero, 4 bytes.
    EXPECT_EQ(
        Value(HKEY_LOCAL_MACHINE, zurich, "Exp"),
        std::make_optional(std::make_pair(REG_EXPAND_SZ, Bytes(std::string_view("%A%\0", 4)))));

    // REGEDIT4 written on a Windows machine: Windows-1252 bytes (0xFC is ü, 0x80 is €).
    const fs::path ansi = File("ansi.reg");
    // Without a byte-order mark and with the REGEDIT4 header, the bytes are read as Windows-1252
    // and stored as UTF-8.
    Write(ansi,
          "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Z\xFCrich]\r\n"
          "\"Preis\"=\"5 \x80\"\r\n\"Exp\"=hex(2):e4,00\r\n");
    // The Windows-1252 script must apply without error.
    r = Reg({"import", ansi.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // "5 €" is 5 bytes in UTF-8, 6 with the zero.
    EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Zürich", "Preis"),
              std::make_optional(std::make_pair(REG_SZ, Bytes(std::string_view("5 €\0", 6)))));
    // hex(2) e4,00 in this script is the single character ä, stored as C3 A4 plus a zero.
    EXPECT_EQ(Value(HKEY_CURRENT_USER, "Software\\Zürich", "Exp"),
              std::make_optional(std::make_pair(REG_EXPAND_SZ, Bytes(std::string_view("ä\0", 3)))));
}

// The first file has no script header and is refused as a whole.
TEST_F(RegToolTest, ABadScriptLineIsReportedAndTheRestApplied) {
    const fs::path notScript = File("plain.txt");
    Write(notScript, "just some text\n");
    Result r = Reg({"import", notScript.string()});
    // A file without a header fails with 1.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("not a registry script"), std::string::npos) << r.err;

    const fs::path file = File("bad.reg");
    Write(file,
          "Windows Registry Editor Version 5.00\n"
          "\"Waise\"=\"before any key\"\n"
          "[HKEY_CURRENT_USER\\Software\\T]\n"
          "\"Gut\"=\"1\"\n"
          "\"Kaputt\"=dword:123456789\n"
          "\"Auch\"=hex:zz\n"
          "[HKEY_NOWHERE\\X]\n"
          "\"Verloren\"=\"x\"\n"
          "[HKEY_CURRENT_USER\\Software\\T]\n"
          "\"Danach\"=\"2\"\n");
    // Bad lines make the import fail with 1 while its good lines are still applied.
    r = Reg({"import", file.string()});
    EXPECT_EQ(r.exitCode, 1);
    // Each bad line is reported with its number.
    for (const char* line : {"Line 2:", "Line 5:", "Line 6:", "Line 7:"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    // A good line before the bad ones is applied.
    EXPECT_TRUE(Value(HKEY_CURRENT_USER, "Software\\T", "Gut"));
    // A good line after them is applied too.
    EXPECT_TRUE(Value(HKEY_CURRENT_USER, "Software\\T", "Danach"));
    // A bad line writes nothing.
    EXPECT_FALSE(Value(HKEY_CURRENT_USER, "Software\\T", "Kaputt"));
    // A value under the unknown root is not written anywhere.
    EXPECT_FALSE(Value(HKEY_CURRENT_USER, "Software\\T", "Verloren"));

    // A deletion naming no key below its root would empty the whole hive, and a lone
    // continuation backslash before a blank line joins to nothing: both are bad lines.
    ASSERT_EQ(Reg({"add", kKey, "/v", "Bleibt", "/d", "1"}).exitCode, 0);
    const fs::path hostile = File("hostile.reg");
    Write(hostile,
          "REGEDIT4\n"
          "[-HKEY_CURRENT_USER\\]\n"
          "[-HKEY_LOCAL_MACHINE\\\\\\]\n"
          "[HKEY_CURRENT_USER\\Software\\T]\n"
          "\\\n"
          "\n"
          "\"Zuletzt\"=\"3\"\n");
    // The hostile lines make the import fail with 1.
    r = Reg({"import", hostile.string()});
    EXPECT_EQ(r.exitCode, 1);
    // Each hostile line is reported with its number.
    for (const char* line : {"Line 2:", "Line 3:", "Line 5:"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    // The current-user hive was not emptied: the earlier value is still there.
    EXPECT_TRUE(Value(HKEY_CURRENT_USER, "Software\\T", "Gut"));
    // The good line after the hostile ones is applied.
    EXPECT_TRUE(Value(HKEY_CURRENT_USER, "Software\\T", "Zuletzt"));
    // The machine hive kept its value as well.
    EXPECT_TRUE(Value(HKEY_LOCAL_MACHINE, kKeyPath, "Bleibt"));
}

TEST_F(RegToolTest, ImportOfALargeScriptTakesASmallMultipleOfItsSize) {
    // 48 MB of blank lines between a key and its value: no record per line may be kept.
    constexpr std::size_t kSize = 48u << 20;
    // The key section, followed by the blank lines.
    std::string script = "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\Big]\n";
    script.append(kSize, '\n');
    // The value is read only after all the blank lines.
    script += "\"Ende\"=\"1\"\n";
    const fs::path file = File("big.reg");
    // Written to disk; the import reads it from there.
    Write(file, script);
    // Frees the test's own 48 MiB copy once it is on disk.
    script = {};
    const std::string program = (testsupport::BinDir() / "reg").string();
    // The import gets six times the file size, 288 MiB; execl returns only when it cannot start
    // reg, which counts as failure.
    EXPECT_TRUE(testsupport::RunsWithinMemory(6 * kSize, [&] {
        ::execl(program.c_str(), program.c_str(), "import", file.c_str(), nullptr);
        return false;
    }));
    // The value after all the blank lines was still imported.
    EXPECT_TRUE(Value(HKEY_CURRENT_USER, "Software\\Big", "Ende"));
}

TEST_F(RegToolTest, AnImportKilledAtAnyMomentLeavesEveryValueOldOrNew) {
    // Two keys of values; each import writes all of them again with a text of its own and adds
    // new ones. Importers are killed at points spread over the time a whole import takes.
    constexpr int kValues = 1000;
    // 200 new values per round, named Neu<round>_<i>, so names written by a killed round can be
    // told apart.
    constexpr int kNew = 200;
    // The keys, below the current-user root.
    const char* const keys[] = {"Software\\Abbruch\\Eins", "Software\\Abbruch\\Zwei"};
    // For each key 1000 values Wert<i> with the text "r<round> <i>", followed by the round's new
    // values.
    auto script = [&](int round) {
        std::string s = "REGEDIT4\n";
        for (const char* key : keys) {
            s += "\n[HKEY_CURRENT_USER\\" + std::string(key) + "]\n";
            const std::string r = "r" + std::to_string(round) + " ";
            for (int i = 0; i < kValues; ++i)
                s += "\"Wert" + std::to_string(i) + "\"=\"" + r + std::to_string(i) + "\"\n";
            for (int i = 0; i < kNew; ++i)
                s += "\"Neu" + std::to_string(round) + "_" + std::to_string(i) + "\"=\"" + r +
                     std::to_string(i) + "\"\n";
        }
        return s;
    };
    // Each round writes its own script file, then runs the import, possibly killed.
    auto import = [&](int round, double killAfter) {
        const fs::path file = File("round" + std::to_string(round) + ".reg");
        Write(file, script(round));
        return ImportKilled(file, killAfter);
    };
    // How long a whole import takes here, to spread the kills over it.
    const auto [code, whole] = import(0, 0);
    // The reference import must end on its own.
    ASSERT_EQ(code, 0);

    // Round 0 was the timed reference import, so the killed rounds start at 1.
    int round = 1;
    // Kill points as shares of the whole import time; the last, 0.0, is not killed and must run to
    // its end.
    for (double share : {0.02, 0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 0.95, 0.0}) {
        // Both keys as they were just before this round, as the reference for the checks below.
        std::map<std::string, Snapshot> before;
        // Taken relative to the current-user root; the names then look like "|Wert5" or "|Neu3_7".
        for (const char* key : keys) before[key] = Take(HKEY_CURRENT_USER, key);
        import(round, share * whole);
        // Every value as it was before this import or as this import writes it: never gone,
        // never damaged, never a text of neither.
        for (const char* key : keys) {
            // Both keys as the killed import left them.
            const Snapshot after = Take(HKEY_CURRENT_USER, key);
            for (const auto& [name, value] : after) {
                // The index is taken from the name: "|Wert5" gives "5", and since it holds no '_'
                // the find is npos, and npos + 1 wraps to 0, so the whole string is used.
                // "|Neu3_7" gives "3_7" and then "7".
                const std::string digits = name.substr(name.find_first_of("0123456789"));
                const std::string index = digits.substr(digits.find('_') + 1);
                // What this round writes for that index, as Sz builds it for a REG_SZ value.
                const auto written = testsupport::Sz("r" + std::to_string(round) + " " + index);
                // The value as it was before this round, if it existed then.
                const auto old = before[key].find(name);
                // A value left by an earlier killed round counts as old here, as long as it is
                // unchanged.
                EXPECT_TRUE((old != before[key].end() && old->second == value) ||
                            value == std::make_pair(REG_SZ, written))
                    << key << " " << name << " after a kill at " << share;
            }
            // No value present before this round may be gone.
            for (const auto& [name, value] : before[key])
                EXPECT_TRUE(after.count(name)) << key << " lost " << name << " at " << share;
        }
        // Each share is its own round, with its own texts and new value names.
        ++round;
    }
    // The last import ran to its end; the next writer of each key removes what the killed
    // importers left.
    for (const char* key : keys) {
        // round was incremented once more after the last, unkilled, round; with nine rounds it is
        // 10, so Neu9_7 must hold "r9 7".
        EXPECT_EQ(Value(HKEY_CURRENT_USER, key, "Neu" + std::to_string(round - 1) + "_7"),
                  std::make_optional(std::make_pair(
                      REG_SZ, testsupport::Sz("r" + std::to_string(round - 1) + " 7"))));
        // One more ordinary write to each key.
        ASSERT_EQ(Reg({"add", std::string("HKCU\\") + key, "/v", "Danach", "/d", "1"}).exitCode, 0);
        HKEY h = 0;
        // Opened to reach the folder that backs the key.
        ASSERT_EQ(RegOpenKey(HKEY_CURRENT_USER, key, &h), ERROR_SUCCESS);
        // The test expects no file starting with ".t" in the key's folder after that write.
        for (const auto& e : fs::directory_iterator(*KeyStorePath(h)))
            EXPECT_FALSE(e.path().filename().string().starts_with(".t")) << e.path();
        RegCloseKey(h);
    }
}

// An import gives what applying its file section by section gives (each section imported on its
// own takes effect before the next), also where it deletes keys and makes them again, in the
// same case or another.
TEST_F(RegToolTest, AnImportThatDeletesAndRemakesKeysGivesWhatItsSectionsGiveOneByOne) {
    // A description for the failure message and the sections of one script.
    struct Case {
        const char* what;
        std::vector<std::string> sections;
    };
    // The prefix every section name below starts with.
    const std::string h = "HKEY_CURRENT_USER\\Software\\";
    // Sections delete keys and make them again, in the same case or another, and write values
    // before and after the deletions.
    const std::vector<Case> cases = {
        {"made again in another case",
         {"[" + h + "Imp\\Sub]\n\"x\"=\"1\"", "[" + h + "ImpOld]\n\"Neu\"=\"n\"",
          "[-" + h + "Imp\\Sub]", "[" + h + "imp\\sub]\n\"y\"=\"2\""}},
        {"old values, made again in its case",
         {"[-" + h + "Alt\\Sub]", "[" + h + "Alt\\Sub]\n\"A\"=\"neu\"\n\"c\"=\"neu\""}},
        {"parent deleted, a new child made in another case",
         {"[-" + h + "Alt]", "[" + h + "ALT\\Neu]\n\"z\"=\"1\""}},
        {"deleted twice, made again below",
         {"[" + h + "Imp\\Sub]\n\"x\"=\"1\"", "[-" + h + "Imp]", "[" + h + "imp\\SUB]\n\"y\"=\"2\"",
          "[-" + h + "imp\\sub]", "[" + h + "Imp\\sub\\Tief]\n\"t\"=\"3\""}},
        {"a key that was not there", {"[-" + h + "Nix]", "[" + h + "nix]\n\"n\"=\"1\""}},
        {"values before the deletion go",
         {"[" + h + "Alt\\Sub]\n\"v\"=\"1\"", "[-" + h + "Alt]", "[" + h + "Alt]\n\"w\"=\"2\""}},
        {"a value deleted in a key made again",
         {"[-" + h + "Alt\\Sub]", "[" + h + "alt\\sub]\n\"b\"=-\n\"A\"=\"neu\""}},
    };
    // Resets the current-user Software tree to the same start: ImpOld with one value, Alt with
    // Oben, Alt\\Sub with a and b, and Alt\\Sub\\Unten with u.
    auto prepare = [&] {
        // Clears everything the previous run left below the key.
        RegDeleteTree(HKEY_CURRENT_USER, "Software");
        for (const auto& a : std::vector<std::vector<std::string>>{
                 {"add", "HKCU\\Software\\ImpOld", "/v", "Kanton_J", "/d", "ZH", "/f"},
                 {"add", "HKCU\\Software\\Alt\\Sub", "/v", "a", "/d", "alt", "/f"},
                 {"add", "HKCU\\Software\\Alt\\Sub", "/v", "b", "/d", "alt", "/f"},
                 {"add", "HKCU\\Software\\Alt\\Sub\\Unten", "/v", "u", "/d", "alt", "/f"},
                 {"add", "HKCU\\Software\\Alt", "/v", "Oben", "/d", "alt", "/f"},
             })
            ASSERT_EQ(Reg(a).exitCode, 0);
    };
    // One script with a REGEDIT4 header and the sections separated by blank lines, in one file
    // reused by every run.
    auto import = [&](const std::vector<std::string>& sections) {
        std::string text = "REGEDIT4\n";
        for (const auto& section : sections) text += "\n" + section + "\n";
        const fs::path file = File("script.reg");
        Write(file, text);
        const Result r = Reg({"import", file.string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    // Each case runs from the same start twice, once as one import and once section by section.
    for (const auto& c : cases) {
        prepare();
        import(c.sections);
        // The tree after the single import.
        const Snapshot whole = Take(HKEY_CURRENT_USER, "Software");
        prepare();
        // The same sections as separate imports, each on its own and in order.
        for (const auto& section : c.sections) import({section});
        // Both ways must give the same tree, keys and values alike.
        EXPECT_EQ(whole, Take(HKEY_CURRENT_USER, "Software")) << c.what;
    }
}

// A script that deletes keys and writes one of them again, killed at moments spread over its
// run and at chosen system calls (the n-th rename, removal, sync or folder made): each value it
// writes into the key it makes again is there, old or new; the key it only deletes is whole or
// gone.
TEST_F(RegToolTest, AnImportKilledWhileItReplacesKeysLeavesThemOldOrNew) {
    // Values per key, written by fill and by every script.
    constexpr int kValues = 600;
    // Deleted and then written again by each script.
    const std::string again = "Software\\Ersatz\\Wieder";
    // Only deleted by each script.
    const std::string gone = "Software\\Ersatz\\Weg";
    // Writes Wert0..Wert599 with `text` plus the index directly through the registry API while a
    // RegistryBatch is alive. An ASSERT here leaves only the lambda.
    auto fill = [&](const std::string& key, const std::string& text) {
        RegistryBatch batch;
        HKEY h = 0;
        ASSERT_EQ(RegCreateKey(HKEY_CURRENT_USER, key, &h), ERROR_SUCCESS);
        for (int i = 0; i < kValues; ++i) {
            // The REG_SZ bytes for this text, as Sz builds them.
            const auto data = testsupport::Sz(text + std::to_string(i));
            ASSERT_EQ(RegSetValueEx(h, "Wert" + std::to_string(i), REG_SZ, data.data(),
                                    static_cast<DWORD>(data.size())),
                      ERROR_SUCCESS);
        }
        // All values are written before the key is closed.
        RegCloseKey(h);
    };
    // Deletes both keys, then makes `again` anew with the round's texts "r<round> <i>".
    auto script = [&](int round) {
        std::string s = "REGEDIT4\n\n[-HKEY_CURRENT_USER\\" + again + "]\n\n[-HKEY_CURRENT_USER\\" +
                        gone + "]\n\n[HKEY_CURRENT_USER\\" + again + "]\n";
        // The values written into the remade key, with this round's texts.
        for (int i = 0; i < kValues; ++i)
            s += "\"Wert" + std::to_string(i) + "\"=\"r" + std::to_string(round) + " " +
                 std::to_string(i) + "\"\n";
        return s;
    };
    // A kill after a share of a whole import's time, or by strace at the `when`-th call of
    // `call`.
    struct Kill {
        // Share of the whole import time after which it is killed; 0 for no timed kill.
        double share;
        // The system call at which strace kills the import; null for a timed kill or none.
        const char* call;
        // Which call of that kind, counted from 1.
        int when;
    };
    // Empty when strace is not there; then only the timed kills run.
    const std::string strace = Strace();
    // A row with a call goes through strace. Its share is 0, so no timed kill is added.
    auto import = [&](int round, double killAfter, const Kill* at = nullptr) {
        const fs::path file = File("ersatz.reg");
        Write(file, script(round));
        return at && at->call ? ImportKilled(file, killAfter, strace, at->call, at->when)
                              : ImportKilled(file, killAfter);
    };
    // Old texts in both keys before the reference import.
    fill(again, "r0 ");
    fill(gone, "weg ");
    // The reference import, unkilled, gives the whole time the shares are scaled by.
    const auto [code, whole] = import(0, 0);
    // The reference import must end on its own.
    ASSERT_EQ(code, 0);
    // A full import removes the key it only deletes.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, gone));

    // The import writes each value aside (openat2), syncs them all (syncfs), renames each into
    // place (renameat), renames the key it only deletes aside (rename) and empties it
    // (unlinkat), and syncs the folders it changed (fsync).
    std::vector<Kill> kills{{0.1, nullptr, 0},
                            {0.3, nullptr, 0},
                            {0.5, nullptr, 0},
                            {0.7, nullptr, 0},
                            {0.9, nullptr, 0}};
    // Calls counted per import: 600 renameat for the 600 values, so 600 is the last. unlinkat is
    // counted up to 599, and openat2 at the first and the 300th file written aside.
    if (!strace.empty()) {
        // The first, the middle and the last rename of a value into place.
        for (int when : {1, 300, kValues}) kills.push_back({0, "renameat", when});
        // Removals while the deleted key is emptied.
        for (int when : {1, 300, kValues - 1}) kills.push_back({0, "unlinkat", when});
        // Writing values aside.
        for (int when : {1, 300}) kills.push_back({0, "openat2", when});
        // The syncs of the folders changed.
        for (int when : {1, 2}) kills.push_back({0, "fsync", when});
        // The one rename that moves the deleted key aside.
        kills.push_back({0, "rename", 1});
        // The one sync of the written values.
        kills.push_back({0, "syncfs", 1});
    }
    // The last row kills nothing, so the final import ends and the deleted key must be gone
    // afterwards.
    kills.push_back({0, nullptr, 0});

    // Round 0 was the reference import, so the killed rounds start at 1.
    int round = 1;
    // Each kill row is its own round, with its own texts.
    for (const Kill& kill : kills) {
        // The share is 0 for the strace rows, so they get no timed kill.
        const double share = kill.share;
        // The row's kill point, shown with any failure in the round.
        SCOPED_TRACE(kill.call ? std::string(kill.call) + " #" + std::to_string(kill.when)
                               : "after " + std::to_string(share));
        // Each import deletes this key, so it is filled again before each round.
        fill(gone, "weg ");
        // How the deleted key looks before this round.
        const Snapshot goneBefore = Take(HKEY_CURRENT_USER, gone);
        // How the remade key looks before this round.
        const Snapshot before = Take(HKEY_CURRENT_USER, again);
        // Only the exit code is needed; -1 means the import was killed.
        const int ended = import(round, share * whole, &kill).first;
        // A row whose call the import never makes that often would test nothing.
        if (kill.call) {
            // A row with a call must have stopped the import early, or it tested nothing.
            EXPECT_NE(ended, 0) << "not killed";
        }
        // The remade key as the import left it.
        const Snapshot after = Take(HKEY_CURRENT_USER, again);
        // Every one of the 600 values of the remade key must be there, old or new.
        for (int i = 0; i < kValues; ++i) {
            // Names in the snapshot start with '|' because it was taken from the key itself.
            const std::string name = "|Wert" + std::to_string(i);
            const auto found = after.find(name);
            // An ASSERT: a value gone would also make the comparison below meaningless. Every
            // value was there after the previous round, so before.at finds each name.
            ASSERT_NE(found, after.end()) << name << " lost at " << share;
            // The data this round writes for the value.
            const auto fresh = std::make_pair(
                REG_SZ, testsupport::Sz("r" + std::to_string(round) + " " + std::to_string(i)));
            // Each value holds the data from before this round or this round's data, nothing else.
            EXPECT_TRUE(found->second == before.at(name) || found->second == fresh)
                << name << " at " << share;
        }
        // The deleted key as the import left it.
        const Snapshot goneAfter = Take(HKEY_CURRENT_USER, gone);
        // The deleted key is either untouched or has nothing left; a missing key and an empty one
        // both give an empty snapshot.
        EXPECT_TRUE(goneAfter.empty() || goneAfter == goneBefore) << "half deleted at " << share;
        // The next row is a new round, with its own texts.
        ++round;
    }
    // The last, unkilled, round removed the key it only deletes.
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, gone));
}

// Eight processes add different values to one key at the same time; every add must succeed and
// every value must be there afterwards.
TEST_F(RegToolTest, EightConcurrentAddsToOneKeyAllLand) {
    // All eight are started before any is waited for, so their writes can overlap.
    std::vector<pid_t> pids;
    // Shared by the eight as their standard streams.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Each process writes its own name with data i * 1000, with /f so none waits for an answer.
    for (int i = 0; i < 8; ++i)
        pids.push_back(Spawn({"add", kKey, "/v", "Wert" + std::to_string(i), "/t", "REG_DWORD",
                              "/d", std::to_string(i * 1000), "/f"},
                             devnull, devnull, devnull));
    // Every process must have started and ended with 0.
    for (pid_t pid : pids) {
        // A pid of -1 means the spawn failed.
        ASSERT_GT(pid, 0);
        EXPECT_EQ(Wait(pid), 0);
    }
    ::close(devnull);
    // Each of the eight values is checked.
    for (int i = 0; i < 8; ++i) {
        // Looked up with a lower-case name, so the lookup is case-insensitive. Stored
        // little-endian: 7000 is 0x1B58, giving 58 1B 00 00, and with at most 7000 the upper two
        // bytes are always zero.
        const std::uint32_t n = static_cast<std::uint32_t>(i * 1000);
        // The value must be a REG_DWORD with exactly these four bytes.
        EXPECT_EQ(
            Value(HKEY_LOCAL_MACHINE, kKeyPath, "wert" + std::to_string(i)),
            std::make_optional(std::make_pair(
                REG_DWORD, std::vector<std::uint8_t>{static_cast<std::uint8_t>(n),
                                                     static_cast<std::uint8_t>(n >> 8), 0, 0})))
            << i;
    }
}

}  // namespace
