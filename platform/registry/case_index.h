#pragma once
// Finding keys and values without regard to case in a key folder, through the index of
// names whose entry is not their upper-cased one, and putting a folder in order for that
// (case_index.cpp).
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/registry/folder_lock.h"
#include "platform/registry/registry_store.h"

namespace plat::reg::store {

// What a look-up may take for granted in a folder that its writer prepared.
struct FolderFacts {
    bool indexed = false;     // the marker was there
    bool olderValues = true;  // value files of the older form may be there, or their index files
    // The value files the folder held, where it was read whole (as the first write of a
    // process to a folder does, to sweep it).
    std::optional<std::unordered_set<std::string>> valueFiles;
};

bool KeyNameOfEntry(const fs::path& dir, const char* entry, std::string* name);
bool ValueNameOfEntry(const fs::path& dir, const char* entry, std::string* name);
std::optional<std::string> KeyNameOfFolder(const fs::path& dir);
std::optional<std::string> ReadAlias(const fs::path& dir, int dirfd, char kind,
                                     std::string_view name);
FolderFacts PrepareFolder(const Hive& hive, const fs::path& dir, const FolderLock& lock);
LONG WriteAlias(const Hive& hive, const FolderLock& lock, char kind, std::string_view name);
void DropAlias(const fs::path& dir, int dirfd, char kind, std::string_view name,
               const std::string& entry);
void DropKeyAlias(const fs::path& dir, const std::optional<std::string>& name);
LONG FindSubkey(const fs::path& dir, std::string_view name, fs::path* result);

struct FoundValue {
    std::string entry;
    bool intact = false;
    Value value;
};

int TakeValueEntry(int readError, const std::string& raw, const std::string& entry,
                   std::string_view name, FoundValue* found);
int ReadValueEntry(int dirfd, const std::string& entry, std::string_view name, FoundValue* found);
LONG FindValueElsewhere(const ValueFolder& folder, std::string_view name, const std::string& folded,
                        int err, FoundValue* found, const FolderFacts& facts = {});
LONG FindValue(const ValueFolder& folder, std::string_view name, FoundValue* found,
               const FolderFacts& facts = {});
LONG ValueTarget(const ValueFolder& folder, std::string_view name, std::string* target,
                 std::string* storedName, const FolderFacts& facts = {}, bool* existed = nullptr);

}  // namespace plat::reg::store
