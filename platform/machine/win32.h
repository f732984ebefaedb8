#pragma once
// Win32 status codes and the error object that crosses the platform boundary.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace plat {

using DWORD = std::uint32_t;
using LONG = std::int32_t;

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_INVALID_FUNCTION = 1;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_BAD_FORMAT = 11;
inline constexpr LONG ERROR_INVALID_DATA = 13;
inline constexpr LONG ERROR_NOT_SAME_DEVICE = 17;
inline constexpr LONG ERROR_NOT_READY = 21;
inline constexpr LONG ERROR_SHARING_VIOLATION = 32;
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_BAD_NETPATH = 53;
inline constexpr LONG ERROR_FILE_EXISTS = 80;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_OPEN_FAILED = 110;
inline constexpr LONG ERROR_DISK_FULL = 112;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_INVALID_NAME = 123;
inline constexpr LONG ERROR_DIR_NOT_EMPTY = 145;
inline constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
inline constexpr LONG ERROR_ALREADY_EXISTS = 183;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_DIRECTORY = 267;
inline constexpr LONG ERROR_NOT_CONNECTED = 2250;
inline constexpr LONG ERROR_BAD_DEVICE = 1200;
inline constexpr LONG ERROR_CANCELLED = 1223;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_CANTOPEN = 1011;
inline constexpr LONG ERROR_CANTREAD = 1012;
inline constexpr LONG ERROR_CANTWRITE = 1013;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
inline constexpr LONG ERROR_NONE_MAPPED = 1332;
inline constexpr LONG ERROR_INVALID_SID = 1337;
inline constexpr LONG ERROR_BAD_CONFIGURATION = 1610;
inline constexpr LONG ERROR_UNKNOWN_PROPERTY = 1608;
inline constexpr LONG ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr LONG ERROR_INSTALL_PACKAGE_OPEN_FAILED = 1619;
inline constexpr LONG ERROR_INSTALL_PACKAGE_INVALID = 1620;
inline constexpr LONG ERROR_CREATE_FAILED = 1631;
inline constexpr LONG ERROR_BAD_QUERY_SYNTAX = 1615;
inline constexpr LONG ERROR_FUNCTION_FAILED = 1627;

// Maps an errno value to the nearest Win32 status code (the file floor keeps the map).
LONG Win32FromErrno(int err);

// The system's message text for a Win32 status code ("The system cannot find the file
// specified." for 2); codes without a text of their own get a generic one naming the number.
std::string SystemErrorText(LONG code);

// An error that reaches the caller, as VB's Err object carried it: number, description and
// the routine it came from.
class VbError : public std::runtime_error {
  public:
    VbError(long number, std::string description, std::string source = {})
        : std::runtime_error(description), number_(number), source_(std::move(source)) {}
    long Number() const { return number_; }
    std::string Description() const { return what(); }
    const std::string& Source() const { return source_; }

  private:
    long number_;
    std::string source_;
};

}  // namespace plat
