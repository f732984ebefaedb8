#pragma once
// Opening the product's databases, with repair of a damaged file: a backup copy of the damaged
// file, a compacted copy in its place, and a second open.
//
// Database files, all in the data folder strDBPfad:
//   velquor.mdb     main database of natural persons (Sprache, Kanton, Versionsinfo, ImportDataNvx)
//   velquorJur.mdb  main database of juridical persons (the same tables)
//   BKTO.qel        user database (U_BENUTZER, Gesperrt)
// A repair leaves one copy of the damaged file per repair in the backup folder ("BACKUP\" in
// the data folder); nothing deletes them.
#include <functional>
#include <optional>
#include <string>

#include "platform/dao/dao.h"

// The launcher's one database engine: made at its first use, kept until the launcher ends.
dao::DBEngine& GetDBEngine();

// The file name of the main database of a kind of person ("N" or "J").
std::string MainDatabaseName(const std::string& letter);
// The main database in the data folder: the current kind's, else the other kind's; nothing when
// neither is there.
std::optional<std::string> ExistingMainDatabase();

// Opens a database for one operation; the caller closes it. When the engine reports a damaged
// or unreadable file, the file is repaired (DBRepair) and opened again; an error of that second
// open reaches the caller. Any other failure, and a failed repair, shows its message and ends
// the launcher. backupBase: the folder below which the repair puts "BACKUP\" (strDBPfad), or
// empty for a backup beside the database.
dao::Database DBOeffnen(const std::string& path, const std::string& backupBase, bool& exclusive,
                        bool& readOnly);

// Opens a database as above and runs `operation` on it, the caller's one operation; the
// database is closed when it returns. Damage that the operation meets in the file (3343, 3040:
// a page that is no page of a database or cannot be read) takes the road of damage met when
// opening: the file is repaired, opened again and the operation runs once more, from its
// start; an error of that second run reaches the caller. So a damaged page is found when it is
// needed, and an open need not read the whole file to find it first.
void DBOeffnen(const std::string& path, const std::string& backupBase, bool& exclusive,
               bool& readOnly, const std::function<void(dao::Database&)>& operation);

// Copies the database to the backup folder, compacts it into a new file and puts that in the
// place of the original. True when all of it worked; otherwise its message (none when the file
// is held exclusively elsewhere) has been shown and the file left where it was.
bool DBRepair(const std::string& path, const std::string& backupBase);

// A new GUID as 32 capital hexadecimal digits without braces or hyphens; empty when the
// platform cannot make one.
std::string NewGuidString();

// Where NewGuidString takes its GUIDs from (registry form with braces, or an exception when
// none can be made); an empty function restores the platform's own.
void SetGuidSource(std::function<std::string()> source);
