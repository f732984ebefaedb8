/*
 * Turns a Jet error number into Jet's description of it. The descriptions sit in one table sorted
 * by number; a compile-time check keeps that order, and JetErrorText relies on it to binary-search
 * the table. The first "{}" in the matched text is replaced with the object the caller names.
 * Numbers missing from the table give an empty string.
 */
#include "platform/dao/errors.h"

#include <algorithm>
#include <iterator>

namespace dao {

namespace {

// One row of the table: a JetError value and its description.
struct ErrorText {
    // The key for both the sort check and the binary search.
    long number;
    const char* text;  // "{}" stands for the object named
};

// Sorted by number.
constexpr ErrorText kErrorTexts[] = {
    {errInvalidArgument, "Invalid argument."},
    {errTableExists, "Table '{}' already exists."},
    {errObjectExists, "Object '{}' already exists."},
    {errUpdateWithoutEdit, "Update or CancelUpdate without AddNew or Edit."},
    {errNoCurrentRecord, "No current record."},
    {errDuplicateKey,
     "The changes you requested to the table were not successful because they would create "
     "duplicate values in the index, primary key, or relationship."},
    {errFileNotFound, "Could not find file '{}'."},
    {errDiskFull, "Not enough space on disk."},
    {errReadOnly, "Cannot update. Database or object is read-only."},
    {errSystemResources, "System resource exceeded."},
    {errDiskReadError, "Disk I/O error during read."},
    {errDiskOrNetwork, "Disk or network error."},
    {errInvalidPath,
     "'{}' is not a valid path. Make sure that the path name is spelled correctly and that you "
     "are connected to the server on which the file resides."},
    {errFileInUse, "Could not use '{}'; file already in use."},
    {errCannotOpenFile,
     "The database engine cannot open or write to the file '{}'. It is already opened "
     "exclusively by another user, or you need permission to view and write its data."},
    {errTooFewParameters, "Too few parameters."},
    {errSelectNotExecutable, "Cannot execute a select query."},
    {errUnknownField,
     "The database engine does not recognize '{}' as a valid field name or expression."},
    {errSyntaxInExpression, "Syntax error in query expression ({})."},
    {errInputTableMissing,
     "The database engine cannot find the input table or query '{}'. Make sure it exists and "
     "that its name is spelled correctly."},
    {errInvalidName, "'{}' is not a valid name."},
    {errInvalidSqlStatement,
     "Invalid SQL statement; expected 'DELETE', 'INSERT', 'PROCEDURE', 'SELECT', or 'UPDATE'."},
    {errTextAfterStatement, "Characters found after end of SQL statement."},
    {errFieldTooSmall, "The field is too small to accept the amount of data you attempted to add."},
    {errFieldNotUpdatable, "Field cannot be updated."},
    {errRecordDeleted, "Record is deleted."},
    {errNoInstallableIsam, "Could not find installable ISAM."},
    {errSaveLocked, "Could not save; currently locked by another user."},
    {errFieldDefinedTwice, "Cannot define field more than once."},
    {errDatabaseExists, "Database already exists."},
    {errInvalidOperation, "Invalid operation."},
    {errInvalidFieldType, "Invalid field data type."},
    {errUpdateLocked, "Could not update; currently locked by another user."},
    {errTableLocked, "Could not lock table '{}'; currently in use by another user."},
    {errNoFieldDefined, "No field defined--cannot append TableDef or Index."},
    {errItemNotFound, "Item not found in this collection."},
    {errPrimaryKeyExists, "Primary key already exists."},
    {errIndexExists, "Index already exists."},
    {errNullInRequiredField,
     "The field '{}' cannot contain a Null value because the Required property for this field is "
     "set to True."},
    {errValidationRule, "One or more values are prohibited by the validation rule set for '{}'."},
    {errUnrecognizedFormat, "Unrecognized database format '{}'."},
    {errNumericOverflow, "Numeric field overflow."},
    {errOpenedExclusively,
     "You attempted to open a database that is already opened exclusively by another user. Try "
     "again when the database is available."},
    {errObjectInvalid, "Object invalid or no longer set."},
    {errConversion, "Data type conversion error."},
    {errTypeMismatch, "Data type mismatch in criteria expression."},
};

// lower_bound below is only correct on a sorted table, so an entry added out of order fails the
// build instead of making lookups silently miss.
static_assert(std::is_sorted(std::begin(kErrorTexts), std::end(kErrorTexts),
                             [](const ErrorText& a, const ErrorText& b) {
                                 // A strict less-than lets equal neighbours pass, so a repeated
                                 // number would still compile, and the search would return the
                                 // first of the two.
                                 return a.number < b.number;
                             }));

}  // namespace

// lower_bound with this mixed comparator returns the first entry whose number is not below
// `number`. For 3025, which has no entry, it stops at errDiskFull (3026).
std::string JetErrorText(long number, std::string_view object) {
    auto it = std::lower_bound(std::begin(kErrorTexts), std::end(kErrorTexts), number,
                               [](const ErrorText& e, long n) { return e.number < n; });
    // Returns empty at the end of the table or on a mismatch such as 3025 above, and also for
    // 3000, 3018 and 3197, which the table does not list.
    if (it == std::end(kErrorTexts) || it->number != number) return {};
    std::string text = it->text;
    // Only the first "{}" is replaced, and texts without one ignore `object`. With the default
    // empty object, errFileNotFound reads "Could not find file ''.".
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, object);
    return text;
}

}  // namespace dao
