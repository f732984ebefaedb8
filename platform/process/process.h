#pragma once
// Processes: Windows command lines started with posix_spawn (never through a shell), waiting,
// the list of running programs, and the shell's "open".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::process {

// Splits a Windows command line as Windows does: the program token by its own rules
// (quoted up to the next quote, else up to the first blank), then the arguments as
// CommandLineToArgvW splits them (backslashes before quotes, doubled quotes). Unbalanced
// quotes run to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Joins arguments into one command line that SplitCommandLine gives back unchanged.
std::string QuoteArgument(std::string_view arg);

struct StartResult {
    LONG error = ERROR_SUCCESS;  // ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT, ...
    std::uint32_t pid = 0;
};
// CreateProcess: finds the program (a Windows path; ".exe" appended when the name has no
// extension and the file without it does not exist; names without a folder are looked for in
// the working folder, then the program's folder list), then starts it with the remaining
// arguments in the working folder (empty: the current folder). A PE file runs through the
// Windows runner named by KESTROVAN_WINDOWS_RUNNER when one is set, else the start fails with
// ERROR_BAD_EXE_FORMAT; a script or host executable runs directly.
StartResult CreateProcess(std::string_view commandLine, std::string_view workingFolder = {});

// Waits for a process: returns true when it has ended, false on time-out. A process that does
// not exist (or no longer exists) counts as ended. timeoutMs < 0 waits without limit.
// Children of this process are reaped; their exit code is kept for ExitCode.
bool WaitForProcess(std::uint32_t pid, long timeoutMs = -1);
std::optional<int> ExitCode(std::uint32_t pid);
// OpenProcess(SYNCHRONIZE): whether there is a process with that id to wait for.
bool ProcessExists(std::uint32_t pid);

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string exeFile;  // file name without folder, as the toolhelp snapshot gives it; for
                          // a script run by its interpreter, the script's file name
};
std::vector<ProcessEntry> ListProcesses();

// ShellExecute: returns a value above 32 on success, else a Win32-style error code (2, 3, 5,
// 31 for no association). "open" on a web address or document hands it to the opener: the
// program named by KESTROVAN_OPENER when set (it gets the address or the host path as its one
// argument), else xdg-open. A program file is started with the parameters.
std::intptr_t ShellExecute(std::string_view verb, std::string_view file,
                           std::string_view parameters, std::string_view directory, int showCmd);

// Lets the windows layer pump its events while a routine such as Delay waits.
using EventPump = void (*)();
void SetEventPump(EventPump pump);
void PumpEvents();

}  // namespace plat::process
