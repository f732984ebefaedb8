#pragma once
// Text encodings the programs meet: UTF-8 (our own strings), UTF-16LE (.reg files of version
// 5.00, UTF-16 INI files) and Windows-1252, the ANSI code page of files and replies written on a
// Windows machine; any other encoding through the system's converter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat::text {

// UTF-16LE bytes -> UTF-8; an odd trailing byte is dropped, a lone surrogate becomes U+FFFD.
std::string Utf16leToUtf8(const std::uint8_t* data, std::size_t size);
// UTF-8 -> UTF-16LE bytes; a byte that is no part of a valid sequence counts as Windows-1252.
std::vector<std::uint8_t> Utf8ToUtf16le(std::string_view text);
bool IsValidUtf8(std::string_view text);
// Windows-1252 -> UTF-8 (undefined bytes map to the C1 control of the same number).
std::string Cp1252ToUtf8(std::string_view text);
// UTF-8 -> Windows-1252, the inverse of Cp1252ToUtf8; a character the code page lacks becomes
// "?", as Windows writes it, and a byte that starts no valid sequence is kept as it is.
std::string Utf8ToCp1252(std::string_view text);
// UTF-8 -> Windows-1252 when the code page has every character of the text; nothing when it
// lacks one or a byte starts no valid sequence.
std::optional<std::string> Utf8ToCp1252Exact(std::string_view text);

// Bytes in the named encoding -> UTF-8, for any encoding that the system's converter (iconv)
// knows by a name spelled as XML spells encoding names. Nothing when the name is unknown or the
// bytes are no text in that encoding (a byte it leaves undefined, a character cut off at the end).
std::optional<std::string> ToUtf8(std::string_view bytes, std::string_view encodingName);

// Characters as the ANSI code page counts them: one for every character, and one for every
// byte that is no part of a valid UTF-8 sequence.
std::size_t CharacterCount(std::string_view text);
// The first n characters of the text (all of it when it is shorter), never half of one.
std::string_view LeftCharacters(std::string_view text, std::size_t n);

// Decodes one UTF-8 sequence at s[i] and moves i past it; kInvalid (i unchanged) for a byte that
// starts no valid sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t DecodeUtf8(std::string_view s, std::size_t& i);
void AppendUtf8(char32_t codePoint, std::string& out);
// The character a Windows-1252 byte stands for.
char32_t Cp1252Char(unsigned char c);

}  // namespace plat::text
