#pragma once
// Folder snapshots: while a FolderSnapshot is open, FileExists and FolderExists (and the picture
// loader's look-up) read each folder that they are asked about once, into a map of its names
// without regard to case, and answer every later question about that folder from the map. A
// window that checks some hundred files of a handful of folders then lists each folder once,
// instead of resolving every path component by component.
//
// A snapshot sees the folder as it was when first asked: whoever opens one promises that the
// folders do not change underneath it in a way that matters, for as long as it is open. The
// writing functions of this library (copy, delete, move, create and remove a folder) drop all
// readings, so that the process's own changes are seen.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace plat::files {

// Opens a snapshot on this thread for its lifetime. Snapshots nest: the readings of the outermost
// serve the inner ones and end with it.
class FolderSnapshot {
  public:
    FolderSnapshot();
    ~FolderSnapshot();
    FolderSnapshot(const FolderSnapshot&) = delete;
    FolderSnapshot& operator=(const FolderSnapshot&) = delete;
};

// Whether a snapshot is open on this thread.
bool FolderSnapshotOpen();

// A number for the readings of the snapshot open on this thread, unique in the process: 0 when
// none is open; another one once its readings are dropped or a new outermost snapshot opens.
// What a caller learnt of a file under one number holds, by the snapshot's promise, for as long
// as the number is the same (the picture loader looks at each picture file once in a window's
// build).
std::uint64_t SnapshotReadingsId();

// What a snapshot knows of a Windows path. `known` is false when no snapshot is open or the
// path is not one it answers (relative, with wildcards, or ending in "." or ".."); the caller
// then asks the file system itself.
struct SnapshotEntry {
    bool known = false;
    bool exists = false;
    bool isFolder = false;
    // The host path as a read would open it (the VirtualStore copy where that is what a read
    // sees), and the host path of the entry in its own folder, without the VirtualStore.
    std::filesystem::path host;
    std::filesystem::path ownHost;
    bool ownIsRegularFile = false;  // a file or a link to one
};
SnapshotEntry LookUpInSnapshot(std::string_view windowsPath);

// Forgets every reading of the open snapshot (the process changed a folder).
void DropSnapshotReadings();

}  // namespace plat::files
