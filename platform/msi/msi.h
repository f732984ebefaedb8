#pragma once
// Windows Installer database functions with their Win32 face: integer handles, Win32 status
// codes, "A" texts (UTF-8 here; the package keeps its own codepage). Built on libmsi.
//
// Packages opened for writing are never written in place. The open works on a private copy
// in the package's folder; each MsiDatabaseCommit writes the whole package into that copy,
// flushes it to disk and renames it over the package, so that a crash or a full disk leaves
// either the old package or the new one, never a missing or half-written file. A handle
// closed without a commit leaves the package untouched. What a program killed with a package
// open leaves beside it, the next open for writing of a package in that folder removes.
//
// Not thread-safe: the handle table belongs to the one thread that uses it.
#include <cstddef>
#include <cstdint>

#include "platform/machine/win32.h"

namespace plat::msi {

using MSIHANDLE = std::uint32_t;
using UINT = std::uint32_t;
using plat::DWORD;

// Open modes (the persist argument of MsiOpenDatabase).
inline constexpr UINT MSIDBOPEN_READONLY = 0;
inline constexpr UINT MSIDBOPEN_TRANSACT = 1;
inline constexpr UINT MSIDBOPEN_DIRECT = 2;

// Opens a package. The path is a host path when it starts with "/", else a Windows path of the
// machine. READONLY reads only; TRANSACT and DIRECT both collect changes until
// MsiDatabaseCommit. Returns ERROR_SUCCESS with the handle in *database; ERROR_INVALID_PARAMETER
// for a null argument or an unknown mode; ERROR_OPEN_FAILED when the file is missing, is no
// package, or cannot be written for a writing mode.
UINT MsiOpenDatabaseA(const char* path, UINT persist, MSIHANDLE* database);

// Prepares a statement. ERROR_INVALID_HANDLE for a handle that is no open package;
// ERROR_BAD_QUERY_SYNTAX for a statement libmsi cannot prepare (also an unknown table).
UINT MsiDatabaseOpenViewA(MSIHANDLE database, const char* query, MSIHANDLE* view);

// Runs a view; the record (0 for none) supplies the values of the "?" markers in order.
// ERROR_INVALID_HANDLE, ERROR_FUNCTION_FAILED (also for a duplicate key on insert).
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE record);

// The next row of an executed view. ERROR_NO_MORE_ITEMS at the end; ERROR_FUNCTION_FAILED
// for a view that was not executed; ERROR_INVALID_HANDLE.
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);

// A record with fields 1..count (field 0 is the record's own), all null. 0 on failure.
MSIHANDLE MsiCreateRecord(UINT count);

// Sets a field to a text (null pointer: empty). ERROR_INVALID_PARAMETER for a field outside
// the record; ERROR_INVALID_HANDLE.
UINT MsiRecordSetStringA(MSIHANDLE record, UINT field, const char* value);

// Reads a field as text, as Windows does: *length holds the buffer size in characters and
// comes back as the text's length without the terminating zero. A null buffer only asks for
// the length (ERROR_SUCCESS); a buffer too small for text and zero gets what fits and
// ERROR_MORE_DATA. A null or out-of-range field reads as empty. ERROR_INVALID_PARAMETER for a
// null length; ERROR_INVALID_HANDLE.
UINT MsiRecordGetStringA(MSIHANDLE record, UINT field, char* buffer, DWORD* length);

// Writes all changes into the package (see the top of this file). ERROR_SUCCESS also for a
// read-only package (nothing to write); ERROR_INVALID_HANDLE; ERROR_FUNCTION_FAILED, or the
// Win32 code of the file error, when the package could not be written, in which case the file
// on disk is the one from before and the handle accepts no further statements.
UINT MsiDatabaseCommit(MSIHANDLE database);

// Closes a package, view or record handle; 0 is accepted. Closing a package discards
// uncommitted changes. ERROR_INVALID_HANDLE for an unknown handle.
UINT MsiCloseHandle(MSIHANDLE handle);

// How many handles are open (a check for leaks).
std::size_t OpenHandleCount();

}  // namespace plat::msi
