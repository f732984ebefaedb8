/*
 * Builds installer packages with msibuild and reads them back with msiinfo. RunTool is the one
 * place that starts a tool. MustRun wraps it and turns a nonzero exit into an exception that
 * carries the command and its stderr. BuildPackage writes the tables as IDT text files into a
 * scratch folder beside the target, builds there, and copies the result over the target only when
 * every tool has succeeded. PropertyRows and TakeSnapshot split msiinfo's line output with Lines.
 */
#include "tests/support/PackageTool.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/AsUser.h"

extern char** environ;

namespace msitest {
namespace {

// The file is opened in binary mode so that the "\r\n" row ends are written exactly as given.
void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        // IDT text ends its rows with "\r\n", and getline removes only the "\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

ToolResult MustRun(const std::vector<std::string>& argv, const fs::path& folder = {}) {
    // The error text lists each argument followed by a blank.
    ToolResult r = RunTool(argv, folder);
    if (r.exitCode != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error(cmd + "failed (" + std::to_string(r.exitCode) + "): " + r.err);
    }
    return r;
}

}  // namespace

// Both pipes are read through poll, so a child that fills one pipe while the other stays empty
// cannot stall either side.
ToolResult RunTool(const std::vector<std::string>& argv, const fs::path& folder) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    // The child closes its copies of the read ends, so each pipe's only reader is this process.
    posix_spawn_file_actions_addclose(&actions, outPipe[0]);
    posix_spawn_file_actions_addclose(&actions, errPipe[0]);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The write ends must be closed here as well. Otherwise a read would never see end of file
    // after the child exits, and the loop would not end.
    close(outPipe[1]);
    close(errPipe[1]);
    ToolResult result;
    // When the spawn fails, both read ends are closed before the throw, so no descriptor leaks.
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // Any poll error other than EINTR leaves the loop, and whatever output was read by then is
        // kept.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP is checked too, because a pipe whose writer has gone may report only a
            // hangup. The read then returns 0, and that closes the pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                // A read of zero bytes or an error marks this stream finished, and its fd becomes
                // -1 so poll skips it.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // The wait is retried after a signal interrupts it, so the exit status is not lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = testsupport::ExitCodeOf(status);
    return result;
}

void BuildPackage(const fs::path& msi, const PackageContents& contents) {
    // msibuild leaves temporary files beside its output when it fails; build elsewhere.
    fs::path work = msi.parent_path() / (".build-" + msi.filename().string());
    fs::remove_all(work);
    fs::create_directories(work / "Binary");
    // These are the three header rows of the IDT format: column names, column types, then the
    // table name with its key column.
    std::string property = "Property\tValue\r\ns72\tl0\r\nProperty\tProperty\r\n";
    for (const auto& [name, value] : contents.properties) property += name + "\t" + value + "\r\n";
    WriteText(work / "Property.idt", property);
    std::vector<std::string> args = {"msibuild", (work / "package.msi").string()};
    if (contents.withOtherParts) {
        WriteText(work / "_ForceCodepage.idt", "\r\n1252\t_ForceCodepage\r\n");
        WriteText(work / "Binary.idt",
                  "Name\tData\r\ns72\tv0\r\nBinary\tName\r\nLogo\tLogo.bin\r\n");
        std::string logo;
        // The 3000 bytes are fixed but not text. For example, i = 1 gives 7919 % 251 = 138.
        for (int i = 0; i < 3000; ++i) logo.push_back(static_cast<char>((i * 7919) % 251));
        WriteText(work / "Binary" / "Logo.bin", logo);
        WriteText(work / "Note.idt",
                  "Name\tText\r\ns72\tL0\r\nNote\tName\r\nGreeting\tGr\xC3\xBC"
                  "ezi 'mitenand'\r\n"
                  "Other\t\"quoted\"\r\n");
        // The length is given explicitly so that the embedded NUL and the 0xFF byte are kept.
        // Without it, the char* constructor would stop at the NUL.
        WriteText(work / "Extra.bin", std::string("extra\0stream\xff", 13));
        // The codepage file comes first among the imports, ahead of Property.idt.
        args.insert(args.end(), {"-i", (work / "_ForceCodepage.idt").string()});
    }
    args.insert(args.end(), {"-i", (work / "Property.idt").string()});
    if (contents.withOtherParts) {
        args.insert(args.end(),
                    {"-i", (work / "Binary.idt").string(), "-i", (work / "Note.idt").string(), "-a",
                     "Extra", (work / "Extra.bin").string()});
    }
    MustRun(args, work);  // the Binary table names its stream files relative to the folder
    if (contents.withOtherParts) {
        // A second msibuild run writes the summary information into the package built by the
        // first.
        MustRun({"msibuild", (work / "package.msi").string(), "-s", "Velquor Client", "Kestrovan",
                 ";1031", "{6F1C8B0E-2D4A-4C1B-9E55-0A7D3B2C9F11}"});
    }
    // A failed tool throws before this line, so the target file is replaced only by a complete
    // build.
    fs::copy_file(work / "package.msi", msi, fs::copy_options::overwrite_existing);
    fs::remove_all(work);
}

std::map<std::string, std::string> PropertyRows(const fs::path& msi) {
    std::vector<std::string> lines =
        Lines(MustRun({"msiinfo", "export", msi.string(), "Property"}).out);
    std::map<std::string, std::string> rows;
    // The first three lines are the IDT headers of the exported table, so rows start at index 3.
    for (std::size_t i = 3; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        std::size_t tab = lines[i].find('\t');
        if (tab == std::string::npos) throw std::runtime_error("bad row: " + lines[i]);
        // The row is split at the first tab, so a value that contains tabs stays whole. If a name
        // appears twice, the later row wins.
        rows[lines[i].substr(0, tab)] = lines[i].substr(tab + 1);
    }
    return rows;
}

Snapshot TakeSnapshot(const fs::path& msi, bool withProperty) {
    Snapshot snap;
    for (const std::string& table : Lines(MustRun({"msiinfo", "tables", msi.string()}).out)) {
        // With withProperty false, the Property table is skipped, so two packages can be compared
        // on everything else.
        if (table.empty() || (!withProperty && table == "Property")) continue;
        // Exporting a table with binary columns writes their streams as files into the
        // working folder: give it a scratch folder of its own.
        std::string scratch = (fs::temp_directory_path() / "msiexport-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the string itself, and scratch then names the new folder.
        if (!::mkdtemp(scratch.data())) throw std::runtime_error("cannot make a scratch folder");
        snap.tables[table] = MustRun({"msiinfo", "export", msi.string(), table}, scratch).out;
        std::error_code ec;
        // Removal errors are ignored, so a leftover scratch folder does not fail the snapshot.
        fs::remove_all(scratch, ec);
    }
    for (const std::string& stream : Lines(MustRun({"msiinfo", "streams", msi.string()}).out)) {
        if (stream.empty()) continue;
        // The stream's bytes come from msiinfo's stdout, unchanged.
        snap.streams[stream] = MustRun({"msiinfo", "extract", msi.string(), stream}).out;
    }
    return snap;
}

}  // namespace msitest
