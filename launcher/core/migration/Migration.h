#pragma once
// The one-time data migration from the outside tax program norvexa. Its export tool writes one
// folder of export files per canton below the migration folder (strDBPfad + "norvexa\" + letter
// + "P\"); the declaration programs of declaration year 2010 import them in their import mode
// and leave their logs, which the launcher gathers into the combined log "_IMPORT.LOG" of the
// migration folder. The table ImportDataNvx of the main database records that the export ran.
//
// A database or file step that fails tells the user (message box) and ends the migration at
// that step; what earlier steps wrote stays. The selection window, hidden while outside
// programs run, is shown again whenever the migration stops.
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/core/migration/MigrationLog.h"

// The migration link's click: asks, runs the export tool (then the selection window's timer
// takes over, see NvxTimerTick) or goes straight on to the import.
void StartMigration();
// The second phase: imports the cantons that have export files, reports, and lets the
// selection window decide its migration link again.
void ContinueMigration();

// Sets blnExportDone and blnImportDone from ImportDataNvx, creating the table when the main
// database lacks it. False when the main database is missing or cannot be opened, read or
// extended: both flags are then false, and the user has been told unless quiet.
bool CheckImportTable(bool quiet = false);
// The export tool "ExportVelquor.EXE" exists in the folder GetExportToolPath names.
bool ExportToolInstalled();
// "VBCrypto.dll" is in the program folder's "pgms" and a canton folder holds a "*.xml" file.
bool MigrationFilesPresent();
// The machine's value "ProgramPath" of the export tool; "" when missing.
std::string GetExportToolPath();
// Runs the export tool unless the "Export" row exists; true when that row existed or the tool
// ran. The run is recorded (RecordExportDone) after the tool has ended.
bool RunExportTool();
// Writes or updates the "Export" row with the current date and time. False (the user told)
// when the main database cannot be opened or the row cannot be saved.
bool RecordExportDone();
// Runs, canton after canton, the import of each canton that has export files and a
// declaration program of declaration year 2010, waiting for each, and gathers its log. False
// when a canton's log could not be read (the user told); the cantons after it are left.
bool ImportAllCantons();
// Appends every item of the canton's import log to strMigrationLog, each followed by CR LF,
// as the log is read. A missing log adds nothing, and so does a link or a second name of a file
// in its place; false (the user told) when the log cannot be read or the items not kept.
bool AppendImportLog(std::string_view kanton);
// Moves an earlier combined log to its stamped copy, then reports success or writes the log
// and offers to show it. False (the user told) when a file step failed.
bool FinishMigration(MigrationLog& log);

// What the selection window's Check_migration_Status decides: whether the migration link
// shows for the selected tax year, user, and migration state (refreshes both flags).
bool MigrationLinkShows();
// One tick of the selection window's timer TimerNvx: counts the ticks without a running export
// tool in intNvxAppCounter (a running one sets it back to 0). True when it has reached five:
// the window then switches its timer off, shows itself again and calls ContinueMigration.
bool NvxTimerTick(std::int16_t& intNvxAppCounter);
