#pragma once
// VB's own run-time error numbers for the cases our routines raise or act on, named as Jet's
// are in platform/dao/errors.h. They travel in plat::VbError (win32.h) like Jet's; the texts
// stay with each raise, which often adds the path or routine concerned.
namespace plat::vb {

enum ErrorNumber : long {
    errInvalidProcedureCall = 5,  // "Invalid procedure call or argument"
    errOverflow = 6,              // "Overflow"
    errTypeMismatch = 13,         // "Type mismatch"
    errInternal = 51,             // "Internal error": nothing of ours raised it
    errFileNotFound = 53,         // "File not found"
    errFileAlreadyExists = 58,    // "File already exists"
    errDiskFull = 61,             // "Disk full"
    errDeviceUnavailable = 68,    // "Device unavailable"
    errPermissionDenied = 70,     // "Permission denied"
    errPathFileAccess = 75,       // "Path/File access error"
    errPathNotFound = 76,         // "Path not found"
    errObjectNotSet = 91,         // "Object variable or With block variable not set"
    errInvalidUseOfNull = 94,     // "Invalid use of Null"
    errFormAlreadyShown = 400,    // "Form already displayed; can't show modally"
    errInvalidPicture = 481,      // "Invalid picture"
};

}  // namespace plat::vb
