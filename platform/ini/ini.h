#pragma once
// INI files with the semantics of GetPrivateProfileString / WritePrivateProfileString:
// sections and keys without regard to case, the first of duplicate keys (and of duplicate
// sections) wins, ";" comments, lines without "=" ignored, CR LF or LF, a UTF-8 or UTF-16 BOM
// (a file without one that is no valid UTF-8 is in Windows-1252),
// values trimmed and one pair of enclosing quotes ('...' or "...") removed, buffer limits as
// the caller asks. Files go through the file virtualization like any other file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::ini {

// GetPrivateProfileString: the value (or the default) as a buffer of bufferSize characters
// including the NUL receives it: *returned gets at most bufferSize - 1 characters, counted as
// the ANSI code page counts them (one for each, whatever its length in UTF-8); returns their
// number. Nothing is touched when bufferSize is 0. The file is a Windows path.
DWORD GetPrivateProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::string* returned,
                              DWORD bufferSize, std::string_view file);

// Convenience: the whole value, no buffer limit.
std::string ReadProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, std::string_view file);

// ReadProfileString of several keys of one section, from one reading of the file.
std::vector<std::string> ReadProfileStrings(std::string_view section,
                                            const std::vector<std::string_view>& keys,
                                            std::string_view defaultValue, std::string_view file);

// WritePrivateProfileString: sets a key (creating section and file), or deletes the key when
// value is null, or the whole section when key is null. The file is rewritten atomically and
// keeps its other lines, comments, line endings and encoding. Returns false, with nothing
// written, on failure and for texts that could not be read back as given: a line break
// anywhere, "]" in the section, "=" in the key, a text that is no valid UTF-8 or that the file's
// encoding has no bytes for (such as "Ł" for a Windows-1252 file), and a write after which a
// Windows-1252 file would read as UTF-8. A missing folder is not created. In a folder that
// another account may write, a link or a file with a second name at the file's name is neither
// read nor written through (false): it may have been put there to have another user's file
// changed, or its contents copied where that account reads them.
bool WritePrivateProfileString(std::string_view section, const char* key, const char* value,
                               std::string_view file);

// Section names of a file in order.
std::vector<std::string> SectionNames(std::string_view file);

}  // namespace plat::ini
