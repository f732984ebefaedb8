#pragma once
// The temporaries that writers which no longer run left in a key folder.
#include <filesystem>
#include <string>
#include <vector>

namespace plat::reg::store {

// A temporary of a writer that no longer runs: ".t" or ".k", the writer's process id, ".".
bool IsStaleTemporary(const char* entry);
// Removes those of `entries` (temporaries found in the folder `dir`) and all below them.
void RemoveTemporaries(const std::filesystem::path& dir, const std::vector<std::string>& entries);

}  // namespace plat::reg::store
