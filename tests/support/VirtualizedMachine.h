#pragma once
// The machine on which the virtualization repair is tested: the product installed with its data
// folder below the protected program folder, a user "tester" whose changes the file
// virtualization redirects into the profile, and the request file of the administration tool.
#include <string>

#include "launcher/core/database/Database.h"
#include "platform/files/files.h"

namespace testsupport::virtualized {

inline constexpr const char* kKey = R"(SOFTWARE\Kestrovan\Velquor)";
inline constexpr const char* kProgram = R"(C:\Program Files (x86)\Kestrovan\Velquor\)";
inline constexpr const char* kData = R"(C:\Program Files (x86)\Kestrovan\Velquor\Daten\)";
// Where the repair copies the data folder to (as the launcher writes it, in lower case).
inline constexpr const char* kCopy = R"(c:\programdata\kestrovan\velquor\daten\)";
inline constexpr const char* kProfile = R"(C:\Users\tester)";
inline constexpr const char* kLocalAppData = R"(C:\Users\tester\AppData\Local)";
inline constexpr const char* kRequestFile = R"(C:\Users\Public\korrivel.ini)";
inline constexpr const char* kDatabases[] = {"velquor.mdb", "velquorJur.mdb"};

// The user changes the data as the calling process sees it: `canton` goes into the table Kanton
// of each main database in the data folder. For each, "virtual " when the write went to the
// user's VirtualStore copy, "real " when to the file itself.
inline std::string AddCantonToEachDatabase(const std::string& canton) {
    std::string out;
    for (const char* name : kDatabases) {
        const std::string path = std::string(kData) + name;
        dao::Database db = GetDBEngine().OpenDatabase(path, false, false, "");
        db.Execute("INSERT INTO Kanton (KantonBez) VALUES (?)", {canton});
        db.Close();
        out += (plat::files::GetFileAttributes(path) & plat::files::FILE_ATTRIBUTE_VIRTUAL)
                   ? "virtual "
                   : "real ";
    }
    return out;
}

}  // namespace testsupport::virtualized
