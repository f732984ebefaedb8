#include "launcher/core/database/UserDatabase.h"

#include <functional>
#include <optional>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/database/Database.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/vb_errors.h"

namespace {

// The user lookup. COLLATE JET makes the comparison Jet's also where the column was declared
// without it (a file made by another program).
constexpr const char* kUserByName = "SELECT * FROM U_BENUTZER WHERE Name = ? COLLATE JET";
constexpr const char* kGroupByName = "SELECT ID, Gruppe FROM U_BENUTZER WHERE Name = ? COLLATE JET";

// Runs one operation on the user database; damage it meets there is repaired and the
// operation runs again (DBOeffnen).
void OnUserDatabase(const std::function<void(dao::Database&)>& operation) {
    bool exclusive = false;
    bool readOnly = false;
    DBOeffnen(Launcher.strBKTOPfad, Launcher.strDBPfad, exclusive, readOnly, operation);
}

dao::Recordset OpenOptimistic(const dao::Database& db, const char* sql,
                              std::vector<dao::Value> params) {
    dao::Recordset rs = db.OpenRecordset(sql, std::move(params));
    rs.LockEdits(false);
    return rs;
}

}  // namespace

bool UserExists(const std::string& name) {
    bool found = false;
    OnUserDatabase([&](dao::Database& db) {
        dao::Recordset rs = OpenOptimistic(db, kUserByName, {dao::Value(name)});
        found = !rs.Eof();
        rs.Close();
        db.Close();
    });
    return found;
}

void ClearLoginDatum() {
    OnUserDatabase([](dao::Database& db) {
        dao::Recordset rs = OpenOptimistic(db, kUserByName, {dao::Value(Launcher.strBenutzer)});
        if (!rs.Eof()) {
            rs.Edit();
            rs.SetValue("LoginDatum", dao::Value());
            rs.Update();
        }
        rs.Close();
        db.Close();
    });
}

bool IsAdminUser() {
    bool admin = false;
    OnUserDatabase([&](dao::Database& db) {
        dao::Recordset rs = OpenOptimistic(db, kGroupByName, {dao::Value(Launcher.strBenutzer)});
        if (!rs.Eof()) {
            dao::Value gruppe = rs["Gruppe"];
            // An empty group is an ordinary user, as Null = 1 was never true.
            admin = !gruppe.IsNull() && gruppe.ToDouble() == 1.0;
        }
        rs.Close();
        db.Close();
    });
    return admin;
}

bool IsDatabaseLocked() {
    bool locked = false;
    OnUserDatabase([&](dao::Database& db) {
        dao::Recordset rs = OpenOptimistic(db, "Select Gesperrt from  Gesperrt", {});
        if (!rs.Eof()) {
            // A yes/no field holds no Null in Jet: an empty one is "no".
            dao::Value v = rs["Gesperrt"];
            locked = !v.IsNull() && v.ToBool();
        }
        rs.Close();
        db.Close();
    });
    return locked;
}

void AddFieldBenutzer(const std::string& path) {
    std::optional<dao::Database> db;
    std::optional<dao::TableDef> users;
    bool found = false;

    // Each step runs under the same rules: a field that exists already (every start after the
    // first) or an item not found goes on with the next step; a lock held by another user
    // stops quietly; anything else is shown and stops.
    auto step = [](auto&& work) {
        try {
            work();
            return true;
        } catch (const plat::VbError& e) {
            switch (e.Number()) {
                case dao::errFieldDefinedTwice:
                case dao::errItemNotFound:
                    return true;
                case dao::errSaveLocked:
                case dao::errTableLocked:
                    return false;
                default: {
                    std::int32_t flags = 16;
                    std::string title = "Sub AddFieldBenutzer";
                    Windows().ShowMessageBox(std::to_string(e.Number()) + ": " + e.Description(),
                                             flags, title);
                    return false;
                }
            }
        }
    };
    auto require = [](bool present) {
        if (!present)
            throw plat::VbError(plat::vb::errObjectNotSet,
                                "Object variable or With block variable not set");
    };

    if (!step([&] {
            bool exclusive = false;
            bool readOnly = false;
            db.emplace(DBOeffnen(path, "", exclusive, readOnly));
        }))
        return;
    if (!step([&] {
            require(db.has_value());
            users.emplace(db->TableDefs()["U_BENUTZER"]);
        }))
        return;
    if (!step([&] {
            require(users.has_value());
            users->Fields().Append(users->CreateField("LoginDatum", dao::dbDate));
        }))
        return;
    if (!step([&] {
            require(db.has_value());
            for (const dao::TableDef& td : db->TableDefs())
                if (plat::EqualsNoCase(td.Name(), "Gesperrt")) found = true;
        }))
        return;
    if (!found) {
        if (!step([&] {
                require(db.has_value());
                dao::TableDef gesperrt = db->CreateTableDef("Gesperrt");
                gesperrt.Fields().Append(gesperrt.CreateField("Gesperrt", dao::dbBoolean));
                db->TableDefs().Append(gesperrt);
            }))
            return;
    }
    step([&] {
        if (db) db->Close();
    });
}
