#pragma once
// Temporaries that a killed writer does not leave for good. A temporary that must carry a name
// (a file renamed over its target, a folder of work files) carries its writer's process id in
// that name, so that the next writer of the folder can tell it from the work of a writer that
// still runs, and removes it once that writer has ended.
//
// A name is a stem, the writer's process id, ".", a counter, "." and 64 random bits, both in
// decimal: ".t4711.0.9264817502933716524". The random bits keep the name from being known, and
// so taken first, in a folder that others can write.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plat::temporaries {

// A new name for a temporary of this process.
std::string Name(std::string_view stem);

// A new hidden name for a temporary of the file `name`, to lie beside it: "." + name + tag and
// the rest of a name as above. A long file name is cut, so that the result stays a valid name.
std::string NameBeside(std::string_view name, std::string_view tag);

// Whether `entry` is a name made by Name(stem) in a process that no longer runs. A process id
// that another program has taken over counts as running: that temporary stays until it too has
// ended, so that a writer that still runs never loses its temporary.
bool IsOfDeadWriter(std::string_view entry, std::string_view stem);

// Whether `entry` is a name made by NameBeside(any name, tag) in a process that no longer runs.
bool IsBesideOfDeadWriter(std::string_view entry, std::string_view tag);

// Removes from `folder` what dead writers left under names made by NameBeside with `tag`: files,
// and folders together with the files in them. Links are removed, never followed. Returns the
// number of entries the folder had (0 when it cannot be read).
std::size_t RemoveDeadWriters(const std::filesystem::path& folder, std::string_view tag);

// When this process last swept a folder for temporaries of dead writers. A folder is swept at the
// first write of a process and again after as many writes as it had entries, so that sweeping
// costs each write a constant share, whatever the size of the folder.
class SweepLedger {
  public:
    bool Due(dev_t dev, ino_t ino);
    void Swept(dev_t dev, ino_t ino, std::size_t entries);

  private:
    struct Record {
        std::size_t entries;
        std::size_t writes;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Record> map_;
};

SweepLedger& Sweeps();

// RemoveDeadWriters(folder, tag) when the ledger says that this process is due to sweep it.
void SweepWhenDue(const std::filesystem::path& folder, std::string_view tag);

}  // namespace plat::temporaries
