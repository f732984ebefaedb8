#pragma once
// The data of registry values as the tests set and expect them.
#include <cstdint>
#include <string_view>
#include <vector>

namespace testsupport {

// The bytes of a text, without a terminator (REG_BINARY, or a REG_SZ stored without its NUL).
inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A REG_SZ value as the ANSI functions store it: the text and its NUL.
inline std::vector<std::uint8_t> Sz(std::string_view s) {
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A REG_DWORD value: four bytes, little-endian.
inline std::vector<std::uint8_t> Dword(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

}  // namespace testsupport
