#pragma once
// Real installer packages for tests: built with msibuild and read back with msiinfo, both
// started with posix_spawn. Failures of the tools throw std::runtime_error.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace msitest {

namespace fs = std::filesystem;

struct ToolResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Runs a program found on PATH with the arguments, without a shell, in the folder (empty: the
// current one), and collects its output.
ToolResult RunTool(const std::vector<std::string>& argv, const fs::path& folder = {});

using Rows = std::vector<std::pair<std::string, std::string>>;

struct PackageContents {
    Rows properties;
    // Besides Property: codepage 1252, a Binary table with its stream, a table "Note", a loose
    // stream "Extra" and summary information, so that a test sees whether they survive.
    bool withOtherParts = true;
};
// Builds the package file (replacing it).
void BuildPackage(const fs::path& msi, const PackageContents& contents);

// The rows of the Property table, by name.
std::map<std::string, std::string> PropertyRows(const fs::path& msi);

// Everything msiinfo shows of a package: the export of each table (with the codepage and the
// summary information), the bytes of each stream. Property is left out when asked.
struct Snapshot {
    std::map<std::string, std::string> tables;
    std::map<std::string, std::string> streams;
    bool operator==(const Snapshot&) const = default;
};
Snapshot TakeSnapshot(const fs::path& msi, bool withProperty = true);

}  // namespace msitest
