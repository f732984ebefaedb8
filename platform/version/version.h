#pragma once
// Version resources of PE files (programs and libraries), read the way GetFileVersionInfo and
// VerQueryValue read them, by a reader of our own that never trusts the file: every offset,
// size and count is checked against the bytes that are really there, so a truncated or
// damaged file gives "no version information", never a fault.
//
// The file is a Windows path on this machine (platform/machine), seen through its VirtualStore
// copy where Windows would show that (platform/files).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/machine/win32.h"

namespace plat::version {

// The fixed part of a version resource, as Windows lays it out (52 bytes).
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BDu;
inline constexpr LONG ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr LONG ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

// The raw VS_VERSIONINFO block of a PE file on the host: the RT_VERSION resource with the
// name 1 (else the first name), language neutral when present (else the first language).
// Nothing, with the reason in *error when given, when the file cannot be read, is no PE file,
// has no version resource or any part of the way to it lies outside the file.
std::optional<std::vector<std::uint8_t>> ReadVersionResource(const std::filesystem::path& hostFile,
                                                             LONG* error = nullptr);

// GetFileVersionInfoSize: the size of the buffer GetFileVersionInfo needs; 0 when the file
// has no readable version resource. *handle is set to 0.
DWORD GetFileVersionInfoSizeA(std::string_view file, DWORD* handle);

// GetFileVersionInfo: copies the version resource (at most len bytes, and never more than the
// 64 KB a version block can span) into data. False when the file has none, and with
// ERROR_INSUFFICIENT_BUFFER when len cannot hold the block's 6-byte header.
bool GetFileVersionInfoA(std::string_view file, DWORD handle, DWORD len, void* data);

// VerQueryValue for the root "\": *buffer points at the VS_FIXEDFILEINFO inside the block and
// *len is its size. False when the block holds no valid fixed information (no signature, too
// short) or the sub-block is any other.
bool VerQueryValueA(const void* block, std::string_view subBlock, const void** buffer,
                    std::uint32_t* len);

// The error of this thread's last failed call of this layer.
LONG GetLastError();

}  // namespace plat::version
