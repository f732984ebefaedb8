#pragma once
// The user database "BKTO.qel" (strBKTOPfad): its schema upgrade and the start-up's questions
// about users. Each routine opens the database through DBOeffnen for its one operation and
// closes it again. Names are matched as the database engine compares text (anna finds Anna,
// MÜLLER finds Müller), always passed to the query as a parameter.
//
// Table U_BENUTZER: Name (text), Kennwort (scrambled password), Gruppe (1 = administrator),
// Check1 (change password at next login), Check3 (deactivated), Check4 (locked), LoginDatum
// (date/time, added by AddFieldBenutzer). Table Gesperrt: one yes/no column Gesperrt; true in
// its first row locks the product for everyone but administrators.
#include <string>

// True when U_BENUTZER has a row with this name.
bool UserExists(const std::string& name);

// Empties LoginDatum of the first row of strBenutzer; nothing when there is none.
void ClearLoginDatum();

// True when the first row of strBenutzer has Gruppe 1.
bool IsAdminUser();

// Gesperrt of the first row of table Gesperrt; false when the table has no row.
bool IsDatabaseLocked();

// Brings the user database at this path up to date: the column LoginDatum in U_BENUTZER and
// the table Gesperrt. Changes nothing when both are there; gives up silently when another user
// holds a lock it needs (it is tried again at the next start); shows any other failure under
// the title "Sub AddFieldBenutzer". Never ends the launcher itself.
void AddFieldBenutzer(const std::string& path);
