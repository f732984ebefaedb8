#pragma once
// The temporaries that writers which no longer run left in a key folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plat::reg::store {

// Whether the entry `entry` of the open folder `folder` is a temporary (".t", ".k", or the
// floor's whole-file writer's) whose writer no longer runs.
bool IsStaleTemporary(int folder, std::string_view entry);
// Removes those of `entries` (temporaries found in the folder `dir`) and all below them.
void RemoveTemporaries(const std::filesystem::path& dir, const std::vector<std::string>& entries);

}  // namespace plat::reg::store
