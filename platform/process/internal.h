#pragma once
// Shared between the parts of the process library; not for callers outside it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.h"

namespace plat::process {

// The arguments of a command line without a program token (CommandLineToArgvW's rules).
std::vector<std::string> SplitArguments(std::string_view s);

// Finds a program by its Windows name as CreateProcess does; the host path, or the Win32 error.
struct FoundProgram {
    LONG error = ERROR_SUCCESS;
    std::filesystem::path host;
};
FoundProgram FindProgram(std::string_view name);

// What a file's first bytes make of it: a Windows program (PE, "MZ"), a host program (ELF or a
// "#!" script), or neither. Nothing, with the errno value in `err`, when it cannot be read.
enum class ProgramKind { Windows, Host, Other };
std::optional<ProgramKind> ProgramKindOf(const std::filesystem::path& host, int& err);

// Starts a program found already: a PE file through the Windows runner, a script or host
// executable directly. cwd: the working folder, or none for the current one. standardError: a
// descriptor the program gets as its standard error, -1 for this program's own.
StartResult StartHostProgram(const std::filesystem::path& host,
                             const std::vector<std::string>& args,
                             const std::optional<std::filesystem::path>& cwd,
                             int standardError = -1);

// Starts a host program by path or by a name searched on the host's PATH; returns an errno
// value, 0 on success. The child is remembered so that it is reaped once it has ended.
int SpawnHost(const std::string& program, const std::vector<std::string>& argv,
              const std::optional<std::filesystem::path>& cwd, pid_t& pid, int standardError = -1);

// A host program name (with or without folder) looked up on the host's PATH.
std::optional<std::filesystem::path> FindOnHostPath(const std::string& name);

}  // namespace plat::process
