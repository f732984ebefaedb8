#pragma once
// Reading and writing the store's files through descriptors, and putting them on disk
// (store_io.cpp).
#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry_store.h"

namespace plat::reg::store {

// Up to this many files (or folders) are synced one by one; more take one sync of their file
// system, which costs about as much as a few single ones whatever the number.
constexpr std::size_t kFewSyncs = 4;

int ReadWholeFileAt(int dirfd, const char* name, std::string* out);
int ReadWholeFile(const fs::path& path, std::string* out);

// Who gets what a writer makes in a hive: nobody but the writer, except for root writing into
// a hive that belongs to a user.
struct Owner {
    bool handOver = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

Owner OwnerOf(const Hive& hive);
void HandOverAt(const Owner& owner, int dirfd, const char* name);
void HandOver(const Hive& hive, const fs::path& p);

int ReplaceStoreFile(const Hive& hive, const fs::path& dir, const std::string& name,
                     std::string_view content, bool sync);

bool IsDirectoryEntry(const fs::path& dir, const dirent* d);
int OpenKeyFolder(const fs::path& dir, int flags);
DIR* OpenKeyListing(const fs::path& dir);
bool IsDir(const fs::path& p);
bool Exists(const fs::path& p);

// The entries of a key folder, read through its descriptor.
class DirReader {
  public:
    explicit DirReader(const fs::path& dir) : d_(OpenKeyListing(dir)), err_(d_ ? 0 : errno) {}
    ~DirReader() {
        if (d_) ::closedir(d_);
    }
    DirReader(const DirReader&) = delete;
    DirReader& operator=(const DirReader&) = delete;
    int Error() const { return err_; }
    // The folder's descriptor, to open its entries from.
    int Fd() const { return d_ ? ::dirfd(d_) : -1; }
    const dirent* Next() { return d_ ? ::readdir(d_) : nullptr; }

  private:
    DIR* d_;
    int err_;
};

// A file or folder to be synced, with the file system it lies on.
struct SyncItem {
    fs::path path;
    dev_t dev;
};

int SyncEach(const std::vector<SyncItem>& items, bool folders);
int SyncFileSystems(const std::vector<SyncItem>& items);
int SyncAll(const std::vector<SyncItem>& items, bool folders);

}  // namespace plat::reg::store
