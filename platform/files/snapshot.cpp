#include "platform/files/snapshot.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace plat::files {

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;  // as stored
    bool isFolder = false;
    bool isRegularFile = false;
};

// One folder as read: its entries in the order the folder gives them, found by their names in
// capitals.
struct Listing {
    fs::path host;
    bool read = false;  // the folder could be listed
    std::vector<Entry> entries;
    std::unordered_multimap<std::string, std::size_t> byName;

    // The entry that a path component of this name resolves to: the exact name wins, else the
    // first that equals it without regard to case (as the path resolution picks it).
    const Entry* Find(const std::string& name) const {
        auto [from, to] = byName.equal_range(UpperCase(name));
        const Entry* first = nullptr;
        std::size_t firstIndex = entries.size();
        for (auto it = from; it != to; ++it) {
            const Entry& e = entries[it->second];
            if (e.name == name) return &e;
            if (it->second < firstIndex) {
                firstIndex = it->second;
                first = &e;
            }
        }
        return first;
    }
};

Listing ReadListing(const fs::path& host) {
    Listing listing;
    listing.host = host;
    DIR* d = ::opendir(host.c_str());
    if (!d) return listing;
    listing.read = true;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        bool regular = e->d_type == DT_REG;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            // A link counts as what it points to; a broken one is no folder (and no picture).
            struct stat st;
            const bool found = ::stat((host / e->d_name).c_str(), &st) == 0;
            folder = found && S_ISDIR(st.st_mode);
            regular = found && S_ISREG(st.st_mode);
        }
        listing.byName.emplace(UpperCase(name), listing.entries.size());
        listing.entries.push_back(Entry{std::string(name), folder, regular});
    }
    ::closedir(d);
    return listing;
}

// A folder of a snapshot: its own listing and, for a virtualized process, that of its
// VirtualStore copy.
struct FolderReading {
    std::optional<Listing> own;
    std::optional<Listing> store;
};

struct SnapshotState {
    int depth = 0;
    std::uint64_t id = 0;  // of the readings; 0 while no snapshot is open
    std::unordered_map<std::string, FolderReading> folders;  // by normalised folder in capitals
};

thread_local SnapshotState g_snapshot;
std::atomic<std::uint64_t> g_lastReadingsId{0};

bool IsSimpleName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("*?/\\") == std::string_view::npos;
}

bool IsAbsolute(std::string_view path) {
    const bool drive = path.size() >= 3 && path[1] == ':' && path[2] == '\\';
    return drive || (path.size() > 2 && path.starts_with("\\\\"));
}

const FolderReading& ReadingOf(const std::string& folder) {
    const std::string key = UpperCase(NormalizeWindowsPath(folder));
    auto it = g_snapshot.folders.find(key);
    if (it != g_snapshot.folders.end()) return it->second;
    FolderReading reading;
    if (auto host = ToHostPath(folder)) reading.own = ReadListing(*host);
    if (IsVirtualizedProcess()) {
        if (auto vs = VirtualStorePath(folder)) {
            if (auto vh = ToHostPath(*vs)) reading.store = ReadListing(*vh);
        }
    }
    return g_snapshot.folders.emplace(key, std::move(reading)).first->second;
}

}  // namespace

FolderSnapshot::FolderSnapshot() {
    if (g_snapshot.depth++ == 0) g_snapshot.id = ++g_lastReadingsId;
}

FolderSnapshot::~FolderSnapshot() {
    if (--g_snapshot.depth == 0) {
        g_snapshot.folders.clear();
        g_snapshot.id = 0;
    }
}

bool FolderSnapshotOpen() { return g_snapshot.depth > 0; }

std::uint64_t SnapshotReadingsId() { return g_snapshot.id; }

void DropSnapshotReadings() {
    g_snapshot.folders.clear();
    if (g_snapshot.depth > 0) g_snapshot.id = ++g_lastReadingsId;
}

SnapshotEntry LookUpInSnapshot(std::string_view windowsPath) {
    SnapshotEntry result;
    if (g_snapshot.depth == 0 || !IsAbsolute(windowsPath)) return result;
    std::string path(windowsPath);
    // "C:\Folder\" names the folder itself; a drive root is no entry of any folder.
    while (path.size() > 3 && path.back() == '\\') path.pop_back();
    const std::size_t sep = path.rfind('\\');
    if (sep == std::string::npos || sep < 2) return result;
    const std::string name = path.substr(sep + 1);
    if (!IsSimpleName(name)) return result;
    const FolderReading& reading = ReadingOf(path.substr(0, sep + 1));
    result.known = true;
    if (!reading.own) return result;  // a drive or share that does not exist

    const Entry* own = reading.own->read ? reading.own->Find(name) : nullptr;
    result.ownHost = reading.own->host / (own ? own->name : name);
    const bool ownIsFolder = own && own->isFolder;
    result.ownIsRegularFile = own && own->isRegularFile;
    result.host = result.ownHost;
    result.exists = own != nullptr;
    result.isFolder = ownIsFolder;
    // A read sees the VirtualStore copy where one exists, unless both are folders.
    if (reading.store && reading.store->read) {
        if (const Entry* copy = reading.store->Find(name);
            copy && !(copy->isFolder && ownIsFolder)) {
            result.host = reading.store->host / copy->name;
            result.exists = true;
            result.isFolder = copy->isFolder;
        }
    }
    return result;
}

}  // namespace plat::files
