#pragma once
// Batches of value writes, one per thread (batch.cpp).
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/registry/case_index.h"
#include "platform/registry/folder_lock.h"
#include "platform/registry/store_io.h"

namespace plat::reg::store {

// A value written in a batch and not yet in place.
struct PendingValue {
    std::string name;        // as the writer gave it
    std::string storedName;  // as its file holds it: the case of a value already there
    std::string temp;        // its temporary's entry in the folder
    bool existed;            // the value was there when it was written
    // Written into a key that the batch deleted and made again: whatever value of that name
    // was there before goes, the case of its name with it.
    bool anew = false;
};

// A key folder that a batch wrote values into.
struct PendingFolder {
    fs::path dir;
    Hive hive;
    Owner owner;
    dev_t dev;
    ino_t ino;
    FolderFacts facts;  // as the batch's first write to it found them
    std::unordered_map<std::string, PendingValue> values;  // by upper-cased name
};

struct BatchState {
    int depth = 0;
    unsigned forks = 0;  // g_forks when the batch began
    std::vector<PendingFolder> folders;
    std::map<std::pair<dev_t, ino_t>, std::size_t> folderIndex;
    std::size_t count = 0;        // pending values
    std::size_t bytes = 0;        // and their size
    std::vector<SyncItem> files;  // store files put in place during the batch, not yet synced
    std::map<std::pair<dev_t, ino_t>, fs::path> touched;  // folders whose entries changed
    LONG failure = ERROR_SUCCESS;  // of a commit that a listing made in the middle of the batch
    // The folder written last stays open: a script writes the values of one key together.
    std::size_t openFolder = 0;
    int openFd = -1;
    // Keys deleted during the batch, in the order of their deletions. Each goes at the commit,
    // after the values are in place, so that a batch that dies before leaves it whole; what was
    // made and written in it again after its deletion stays.
    std::vector<fs::path> doomed;
    // The key folders within deleted keys that were made again after the deletion, with the
    // name each was made again with (a key takes the case of its latest making) and its hive.
    std::map<std::string, std::pair<std::string, Hive>> remade;

    // The folder written last, while it is open.
    const PendingFolder* LastFolder() const {
        return openFd >= 0 && openFolder < folders.size() ? &folders[openFolder] : nullptr;
    }
    int FolderFd(std::size_t index) {
        if (openFd >= 0 && openFolder == index) return openFd;
        if (openFd >= 0) ::close(openFd);
        openFolder = index;
        openFd = OpenKeyFolder(folders[index].dir, O_PATH);
        return openFd;
    }
    // Hands over what the batch holds, leaving it empty.
    void Clear() {
        if (openFd >= 0) ::close(openFd);
        openFd = -1;
        folders.clear();
        folderIndex.clear();
        count = 0;
        bytes = 0;
        files.clear();
        touched.clear();
        doomed.clear();
        remade.clear();
    }
};

// The batch of the calling thread; nullptr outside one (or in a child forked during one).
BatchState* ActiveBatch();
bool IsWithin(const std::string& p, const std::string& dir);
bool IsAlive(const BatchState& batch, const fs::path& dir);
void ForgetFolders(BatchState& batch, const fs::path& dir);
PendingValue* FindPending(BatchState& batch, const fs::path& dir, std::string_view name,
                          PendingFolder** folder = nullptr);
int FolderChanged(const FolderLock& lock);
LONG Commit(BatchState& batch);
LONG WriteBatched(BatchState& batch, const Hive& hive, const fs::path& dir, const struct stat& st,
                  std::string_view name, DWORD type, std::span<const std::uint8_t> data);

}  // namespace plat::reg::store
