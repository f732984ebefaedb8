#pragma once
// Jet's error numbers for the cases the engine raises and the programs act on, with Jet's own
// description of each. The numbers are what callers compare; the texts are what users see.
// VB's own run-time errors (53 "File not found" and the like) are named in
// platform/machine/vb_errors.h.
#include <string>
#include <string_view>

namespace dao {

enum JetError : long {
    errReserved = 3000,
    errInvalidArgument = 3001,
    errTableExists = 3010,
    errObjectExists = 3012,
    errCouldNotFindField = 3018,
    errUpdateWithoutEdit = 3020,
    errNoCurrentRecord = 3021,
    errDuplicateKey = 3022,
    errFileNotFound = 3024,
    errDiskFull = 3026,
    errReadOnly = 3027,
    errSystemResources = 3035,
    errDiskReadError = 3040,
    errDiskOrNetwork = 3043,
    errInvalidPath = 3044,
    errFileInUse = 3045,
    errCannotOpenFile = 3051,
    errTooFewParameters = 3061,
    errSelectNotExecutable = 3065,
    errUnknownField = 3070,
    errSyntaxInExpression = 3075,
    errInputTableMissing = 3078,
    errInvalidName = 3125,
    errInvalidSqlStatement = 3129,
    errTextAfterStatement = 3142,
    errFieldTooSmall = 3163,
    errFieldNotUpdatable = 3164,
    errRecordDeleted = 3167,
    errNoInstallableIsam = 3170,
    errSaveLocked = 3186,
    errFieldDefinedTwice = 3191,
    errDataChanged = 3197,
    errDatabaseExists = 3204,
    errInvalidOperation = 3219,
    errInvalidFieldType = 3259,
    errUpdateLocked = 3260,
    errTableLocked = 3262,
    errNoFieldDefined = 3264,
    errItemNotFound = 3265,
    errPrimaryKeyExists = 3283,
    errIndexExists = 3284,
    errNullInRequiredField = 3314,
    errValidationRule = 3317,
    errUnrecognizedFormat = 3343,
    errNumericOverflow = 3349,
    errOpenedExclusively = 3356,
    errObjectInvalid = 3420,
    errConversion = 3421,
    errTypeMismatch = 3464,
};

// Jet's description of an error number the engine raises, with `object` (a path, a table or a
// field) in the place where the description names one; empty for the numbers it never raises
// (3000, 3018 and 3197 come only from the original engine, and callers still act on them).
std::string JetErrorText(long number, std::string_view object = {});

}  // namespace dao
