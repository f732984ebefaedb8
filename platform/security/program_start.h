#pragma once
// What every program of the suite does first with its command line, before it looks at the
// machine: it answers --help and --version, and it finds the machine root an administrator
// configured for the host when the caller named none.
#include <string_view>

namespace plat::security {

// The suite's version, as every program reports it.
std::string_view SuiteVersion();

// With --help (or -h) or --version as the first argument: writes `usage` (what the program
// does and how it is called) or "<program> <version>" to standard output and ends the process
// with 0, having done nothing else. Any other command line is left to the program.
void AnswerHelpOrVersion(int argc, char** argv, std::string_view program, std::string_view usage);

// A caller who names no machine root (KESTROVAN_ROOT unset or empty) on a host whose
// administrator configured a system-wide one (ConfiguredSystemRoot) works on that one; without
// a sound setting the user's own root is the default. What the program starts inherits the
// choice.
void UseConfiguredRootByDefault();

// Run by root itself (not on a user's behalf through pkexec): a machine root that is laid out
// is used only when only the administrators can change it (OnlyAdministratorsCanChange);
// otherwise the program says so on standard error, with the command that makes the root safe,
// and ends with kExitNoElevation having touched nothing. A root not laid out yet is root's to
// lay out. Nothing to do for any other user: the machine layer judges their roots.
void RequireSafeRootForAdministrator(std::string_view program);

// All three, in that order: the start of every program that works on the machine.
inline void StartProgram(int argc, char** argv, std::string_view program, std::string_view usage) {
    AnswerHelpOrVersion(argc, argv, program, usage);
    UseConfiguredRootByDefault();
    RequireSafeRootForAdministrator(program);
}

}  // namespace plat::security
