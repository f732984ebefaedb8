#pragma once
// Text encodings met in .reg files: UTF-16LE (version 5.00 files and their hex(2)/hex(7) data),
// UTF-8, and the Windows-1252 ANSI text of files written on a Windows machine.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace regtool {

// UTF-16LE bytes -> UTF-8; an odd trailing byte is dropped, a lone surrogate becomes U+FFFD.
std::string Utf16leToUtf8(const std::uint8_t* data, std::size_t size);
// UTF-8 -> UTF-16LE bytes; a byte that is no part of a valid sequence counts as Windows-1252.
std::vector<std::uint8_t> Utf8ToUtf16le(std::string_view text);
bool IsValidUtf8(std::string_view text);
// Windows-1252 -> UTF-8 (undefined bytes map to the C1 control of the same number).
std::string Cp1252ToUtf8(std::string_view text);

}  // namespace regtool
