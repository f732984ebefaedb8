#pragma once
// A user database as the product's user administration makes it, for the tests that need one.
#include <string_view>

#include "platform/dao/dao.h"

namespace dbtest {

// Creates the database file with an empty table U_BENUTZER: ID (counter), Name, Kennwort,
// Gruppe and, unless left out, the yes/no columns Check1 to Check4.
inline dao::Database CreateUserDatabase(const dao::DBEngine& engine, std::string_view path,
                                        bool withChecks = true) {
    dao::Database db = engine.CreateDatabase(path);
    dao::TableDef td = db.CreateTableDef("U_BENUTZER");
    dao::Field id = td.CreateField("ID", dao::dbLong);
    id.SetAttributes(dao::dbAutoIncrField);
    td.Fields().Append(id);
    td.Fields().Append(td.CreateField("Name", dao::dbText, 50));
    td.Fields().Append(td.CreateField("Kennwort", dao::dbText, 50));
    td.Fields().Append(td.CreateField("Gruppe", dao::dbInteger));
    if (withChecks)
        for (const char* check : {"Check1", "Check2", "Check3", "Check4"})
            td.Fields().Append(td.CreateField(check, dao::dbBoolean));
    db.TableDefs().Append(td);
    return db;
}

}  // namespace dbtest
