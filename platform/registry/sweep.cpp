// A writer removes the temporaries of writers that no longer run from a folder it writes to: at
// its process's first write to the folder and after as many further writes as the folder had
// entries (temporaries::Sweeps keeps the count). Whether a writer still runs is the floor's one
// rule (temporaries::IsLeftover).
#include "platform/registry/sweep.h"

#include "platform/files/floor.h"

namespace plat::reg::store {

bool IsStaleTemporary(int folder, std::string_view entry) {
    if (temporaries::IsLeftover(folder, entry, ".t") ||
        temporaries::IsLeftover(folder, entry, ".k"))
        return true;
    // What the floor's whole-file writer left beside a value it was replacing.
    const std::size_t at = entry.rfind(".~w");
    return at != std::string_view::npos && at > 0 &&
           temporaries::IsLeftover(folder, entry, entry.substr(0, at + 3));
}

void RemoveTemporaries(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
    for (const auto& name : entries) {
        std::error_code ec;
        std::filesystem::remove_all(dir / name, ec);
    }
}

}  // namespace plat::reg::store
