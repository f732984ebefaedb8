#pragma once
// The `reg` command: add, query, delete, import and export with the syntax of the Windows tool.
#include <iosfwd>
#include <string>
#include <vector>

namespace regtool {

// Runs one command line (the arguments after the program name). Questions (overwrite?
// delete?) are read from `in`. Returns the exit code: 0 success, 1 failure.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace regtool
