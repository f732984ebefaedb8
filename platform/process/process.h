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
// the current folder, the system folders, then the search path), then starts it with the
// remaining arguments in the working folder (empty: the current folder; one that does not exist
// fails with ERROR_DIRECTORY). A PE file runs through the Windows runner named by
// KESTROVAN_WINDOWS_RUNNER when one is set, else the start fails with ERROR_BAD_EXE_FORMAT; a
// script or host executable runs directly. A program that cannot be started is an error here
// (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...), never a child that fails at once.
// standardError: a descriptor the program gets as its standard error (-1: this program's own),
// for a caller that shows what the program reports.
StartResult CreateProcess(std::string_view commandLine, std::string_view workingFolder = {},
                          int standardError = -1);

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

// ShellExecute's failure codes and the show command the callers pass.
inline constexpr std::intptr_t SE_ERR_FNF = 2;
inline constexpr std::intptr_t SE_ERR_PNF = 3;
inline constexpr std::intptr_t SE_ERR_ACCESSDENIED = 5;
inline constexpr std::intptr_t SE_ERR_OOM = 8;
inline constexpr std::intptr_t SE_ERR_NOASSOC = 31;
inline constexpr int SW_SHOWNORMAL = 1;

// ShellExecute: returns a value above 32 on success, else a Win32-style error code (2, 3, 5,
// 11 for a program that cannot run here, 31 for no association or another verb than "open").
// "open" on a web address or document hands it to the opener: the program named by
// KESTROVAN_OPENER when set (it gets the address or the host path as its one argument), else
// xdg-open; the parameters are not used. A program file (.exe, .com, .bat, .cmd, or a host
// program or script without a document extension) is started with the parameters. The file
// may be enclosed in double quotes; a name without folder is looked for in `directory`, then as
// CreateProcess looks for programs.
std::intptr_t ShellExecute(std::string_view verb, std::string_view file,
                           std::string_view parameters, std::string_view directory, int showCmd);

// Lets the windows layer pump its events while a routine such as Delay waits.
using EventPump = void (*)();
void SetEventPump(EventPump pump);
void PumpEvents();

}  // namespace plat::process
