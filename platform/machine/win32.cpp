/*
 * Turns a Win32 status code into the message text Windows shows for it. The texts come from a
 * fixed table that SystemErrorText builds once. A code outside the table gets a generic sentence
 * that names its number.
 */
#include "platform/machine/win32.h"

#include <cerrno>
#include <map>

namespace plat {

// The table is a function-local static, so it is built on the first call, and C++ runs that
// initialization once even when threads reach it together; later calls only look up. Texts come
// back exactly as listed, so the one for ERROR_BAD_EXE_FORMAT keeps its %1 marker unfilled. When
// adding an entry, give it a code not yet in the list: a map built from a braced list keeps the
// first of two equal keys and silently drops the second.
std::string SystemErrorText(LONG code) {
    // The texts Windows gives for the codes these programs can meet.
    static const std::map<LONG, const char*> texts = {
        {ERROR_SUCCESS, "The operation completed successfully."},
        {ERROR_INVALID_FUNCTION, "Incorrect function."},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified."},
        {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."},
        {ERROR_ACCESS_DENIED, "Access is denied."},
        {ERROR_INVALID_HANDLE, "The handle is invalid."},
        {ERROR_NOT_ENOUGH_MEMORY,
         "Not enough memory resources are available to process this command."},
        {ERROR_BAD_FORMAT, "An attempt was made to load a program with an incorrect format."},
        {ERROR_INVALID_DATA, "The data is invalid."},
        {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive."},
        {ERROR_NOT_READY, "The device is not ready."},
        {ERROR_SHARING_VIOLATION,
         "The process cannot access the file because it is being used by another process."},
        {ERROR_NOT_SUPPORTED, "The request is not supported."},
        {ERROR_BAD_NETPATH, "The network path was not found."},
        {ERROR_FILE_EXISTS, "The file exists."},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {ERROR_OPEN_FAILED, "The system cannot open the device or file specified."},
        {ERROR_DISK_FULL, "There is not enough space on the disk."},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."},
        {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."},
        {ERROR_DIR_NOT_EMPTY, "The directory is not empty."},
        {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."},
        {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."},
        {ERROR_MORE_DATA, "More data is available."},
        {ERROR_NO_MORE_ITEMS, "No more data is available."},
        {ERROR_DIRECTORY, "The directory name is invalid."},
        {ERROR_BADKEY, "The configuration registry key is invalid."},
        {ERROR_CANTOPEN, "The configuration registry key could not be opened."},
        {ERROR_CANTREAD, "The configuration registry key could not be read."},
        {ERROR_CANTWRITE, "The configuration registry key could not be written."},
        {ERROR_KEY_DELETED,
         "Illegal operation attempted on a registry key that has been marked for deletion."},
        {ERROR_BAD_DEVICE, "The specified device name is invalid."},
        {ERROR_CANCELLED, "The operation was canceled by the user."},
        {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
        {ERROR_INVALID_SID, "The security ID structure is invalid."},
        {ERROR_UNKNOWN_PROPERTY, "Unknown property."},
        {ERROR_INVALID_HANDLE_STATE, "Handle is in an invalid state."},
        {ERROR_BAD_CONFIGURATION,
         "The configuration data for this product is corrupt.  Contact your support personnel."},
        {ERROR_BAD_QUERY_SYNTAX, "SQL query syntax invalid or unsupported."},
        {ERROR_INSTALL_PACKAGE_OPEN_FAILED,
         "This installation package could not be opened.  Verify that the package exists and that "
         "you can access it, or contact the application vendor to verify that this is a valid "
         "Windows Installer package."},
        {ERROR_INSTALL_PACKAGE_INVALID,
         "This installation package could not be opened.  Contact the application vendor to verify "
         "that this is a valid Windows Installer package."},
        {ERROR_FUNCTION_FAILED, "Function failed during execution."},
        {ERROR_CREATE_FAILED,
         "The Windows Installer service failed to start.  Contact your support personnel."},
        {ERROR_NOT_CONNECTED, "This network connection does not exist."},
    };
    // A logarithmic search of the ordered map: 2 finds "The system cannot find the file
    // specified." and 0 finds the success text.
    auto it = texts.find(code);
    // The stored const char* is copied into the returned std::string, so each caller owns its
    // copy.
    if (it != texts.end()) return it->second;
    // Any code not listed, negative ones included, ends here: 4 gives "Unknown error (4)." and -1
    // gives "Unknown error (-1).".
    return "Unknown error (" + std::to_string(code) + ").";
}

}  // namespace plat
