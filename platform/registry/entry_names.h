#pragma once
// The names of keys, values and the store's own files in a key's folder (entry_names.cpp, with
// the layout of a hive on disk).
#include <cstddef>
#include <string>
#include <string_view>

namespace plat::reg::store {

constexpr const char* kKeyNameFile = ".name";
constexpr const char* kIndexMarker = ".folded";
// The marker of the version before, whose index left older value files and their index files
// where they were; a folder that holds only it is put in order by its next writer.
constexpr const char* kFormerIndexMarker = ".index";

// The kinds of index files: of a key, of an older value.
constexpr char kKeyKind = 'k';
constexpr char kValueKind = 'v';

std::string Escape(std::string_view name, bool escapeLead, std::size_t reserve);
std::string Unescape(std::string_view s);
// A long name's entry: a readable prefix and the hash of the whole name.
bool IsLongEntry(std::string_view entry);
// An entry of the store itself (no key, no value); a value's file.
bool IsStoreEntry(const char* n);
bool IsValueEntry(const char* n);
std::string EntryAsGiven(char kind, std::string_view name);
std::string FoldedEntry(char kind, std::string_view name);
std::string AliasName(char kind, std::string_view name);
bool NeedsAlias(char kind, std::string_view name, std::string_view entry);
bool IsFoldedValueEntry(std::string_view entry);

}  // namespace plat::reg::store
