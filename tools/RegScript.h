#pragma once
// Registry script files (.reg): the "REGEDIT4" form (ANSI text) and the
// "Windows Registry Editor Version 5.00" form (UTF-16LE with byte-order mark).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace regtool {

// Applies a whole script, given as the file's bytes. Every line that cannot be applied is
// described in `problems` (with its line number); the rest is applied all the same.
// False when the bytes are no registry script at all or any line failed.
bool ImportScript(std::string_view fileBytes, std::vector<std::string>* problems);
// The same, handing each problem to `problem` as it is found (nothing piles up in memory).
bool ImportScript(std::string_view fileBytes, const std::function<void(std::string)>& problem);

// The key `subKey` of `root` with all its values and subkeys, as the bytes of a version 5.00
// script. `rootName` is the full root name written into the file ("HKEY_LOCAL_MACHINE").
// A Win32 status code when the key cannot be read.
plat::LONG ExportScript(plat::reg::HKEY root, std::string_view rootName, std::string_view subKey,
                        std::string* fileBytes);

}  // namespace regtool
