// A writer removes the temporaries of writers that no longer run (a process id that is not
// running) from a folder it writes to: at its process's first write to the folder and after as
// many further writes as the folder had entries (temporaries::Sweeps keeps the count).
#include "platform/registry/sweep.h"

#include "platform/machine/temporaries.h"

namespace plat::reg::store {

bool IsStaleTemporary(const char* entry) {
    return temporaries::IsOfDeadWriter(entry, ".t") || temporaries::IsOfDeadWriter(entry, ".k");
}

void RemoveTemporaries(const std::filesystem::path& dir, const std::vector<std::string>& entries) {
    for (const auto& name : entries) {
        std::error_code ec;
        std::filesystem::remove_all(dir / name, ec);
    }
}

}  // namespace plat::reg::store
