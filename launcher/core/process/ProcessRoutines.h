#pragma once
// The small routines of modMain through which the programs open documents, start and wait for
// programs, create folder chains and read INI values. ShellOpen, Delay, WaitForProcess,
// MakePath, ReadIniValue, StripLastChar and the request file's routines are shared with the
// administration tool.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Opens a file with the shell; starts it as a command line when that fails. False only when
// both ways failed. The callers pass the file already enclosed in double quotes.
bool ShellOpen(std::string_view file, std::intptr_t ownerWindow, std::string_view parameters);
// Pauses for whole seconds while window messages are processed.
void Delay(std::int32_t seconds);
// Waits without a time limit until the process has ended; 0 or a process that cannot be
// opened returns at once.
void WaitForProcess(double processId);
// Creates a folder and every missing parent; failures are ignored.
void MakePath(std::string_view path);
// One value of an INI file, trimmed, at most 127 characters; the default when missing.
std::string ReadIniValue(std::string_view key, std::string_view section,
                         std::string_view defaultValue, std::string_view file);
// ReadIniValue of several keys of one section, from one reading of the file.
std::vector<std::string> ReadIniValues(const std::vector<std::string_view>& keys,
                                       std::string_view section, std::string_view defaultValue,
                                       std::string_view file);
// The text trimmed and without its last character (the NUL of a returned buffer).
std::string StripLastChar(std::string_view text);

// The administration tool's request file, which the launcher writes and the tool reads: its
// full path, "korrivel.ini" in the public folder, else in "velquor\" below the common
// program-files folder, else in the root of the system drive (or "c:").
std::string GetRequestIniPath();
// Writes a key of an INI file, creating section, key and (when the folder is empty or missing)
// the folder chain. The result of the write is not looked at.
void WriteIniValue(std::string_view key, std::string_view section, std::string_view value,
                   std::string_view file);

// --- launcher only ---

// Opens a file with parameters through the shell, quoting each text that holds a blank.
void ShellExecuteQuoted(std::string_view file, std::string_view parameters, int showCmd);
// Starts a command line in a working folder, optionally pauses and waits for it.
bool ShellRun(std::string_view commandLine, bool keepWindow, std::int32_t pause,
              std::string_view workingFolder, bool noWait);
// True when a running program's file name contains the text (without regard to case).
bool IsProcessRunning(std::string_view name);
bool IsUncPath(std::string_view path);
std::string UncToDrivePath(std::string_view path, bool ignoreErrors);
std::vector<std::string> GetDriveList();
std::string DriveToUncPath(std::string_view drive, bool ignoreErrors);
