#pragma once
// Shared inside the file functions: where the attributes that the mode bits cannot hold are
// kept beside a file, and the pieces of a copy that both the path functions (files.cpp) and the
// descriptor functions (beneath.cpp) make.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>

#include "platform/files/files.h"

namespace plat::files {

// The extended attribute that holds the hidden, system and archive bits, as decimal text.
inline constexpr const char* kAttrName = "user.kestrovan.attrs";
inline constexpr DWORD kStoredBits =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// The stored bits in what a read of kAttrName gave: `length` as getxattr returned it, into
// `text`, which has room for one byte more. Nothing when no number is stored.
std::optional<DWORD> ParseStoredAttributes(char* text, ssize_t length);

// Gives `to` the stored attributes of `from` (where the file system keeps them) and the
// last-write time that `st` saw of it. An errno value, 0 on success.
int CopyAttributesAndTime(int from, int to, const struct stat& st);

}  // namespace plat::files
