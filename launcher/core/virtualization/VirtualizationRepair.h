#pragma once
// The pieces of the virtualization repair: where a data folder's private copies lie and where
// the repair puts the data, the folder copy, and the requests handed to the administration tool.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Windows' path limit (with its terminating NUL): a deeper tree could not be made or read there,
// and it keeps the copy's recursion shallow whatever a VirtualStore tree holds.
inline constexpr std::size_t kMaxPath = 260;

// A data folder under one of the location rules: the user's VirtualStore folder that stands for
// it and the folder below the common data folder that the repair copies it to, both in lower
// case. Nothing for a folder that the file virtualization does not touch.
struct RepairPlaces {
    std::string virtualStoreFolder;
    std::string targetFolder;
};
std::optional<RepairPlaces> GetRepairPlaces(std::string_view dataFolder);

// Copies a folder tree as this process sees it (VirtualStore copies included); both folders end
// with "\". True when the whole tree was copied. Fails (what was copied stays) on a file that
// cannot be copied, more than 1000 subfolders in one folder, a path of MAX_PATH characters or
// more, or a symbolic link, which is never followed. createMissing: the path above the target
// may be created.
bool CopyFolder(std::string_view source, std::string_view target, bool createMissing);
