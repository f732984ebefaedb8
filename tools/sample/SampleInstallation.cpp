// sample_installation: lays a small sample installation of Velquor on the machine root
// (KESTROVAN_ROOT), for trying the launcher without the product's own installer:
//   machine registry   Pfad_N/J, DB_PFAD_N/J and AllUsers_N/J (only those missing)
//   data folder        velquor.mdb, velquorJur.mdb (Sprache, Kanton, Versionsinfo) and the user
//                      database BKTO.qel with one administrator (see kSampleUser)
//   program folder     PGMS\QEL<letter><canton><yy>.exe: stand-in declaration programs for a
//                      few cantons of the last two tax years, and stand-ins of the remote-support
//                      program; each logs how it was started
// A root whose data folder already holds a main database holds an installation: it is left as
// it is, so a second run never touches what is there.
//
//   sample_installation           lays the sample when the root holds none; prints the host path
//                                 of the picture folder as its last line ("QelBmps=<path>")
//   sample_installation --check   exit code 0 when the root holds an installation, 1 when not
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "launcher/core/registry/ModRegistry.h"
#include "platform/dao/dao.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/roots.h"
#include "platform/security/program_start.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Usage: sample_installation [--check]\n"
    "Lays a small sample installation of Velquor on the machine root when it holds none\n"
    "(databases, the user Muster, registry values, stand-in declaration programs) and prints the\n"
    "host path of its picture folder as its last line (QelBmps=<path>).\n"
    "  --check     change nothing; exit code 0 when the root holds an installation, 1 when not\n"
    "  --help      show this text;  --version  show the version\n"
    "Machine root: KESTROVAN_ROOT, else the system-wide root named in\n"
    "/etc/kestrovan/machine-root, else ~/.local/share/kestrovan.\n";

constexpr const char* kKey = "SOFTWARE\\Kestrovan\\Velquor";
constexpr const char* kDefaultProgramFolder = "C:\\Program Files (x86)\\Kestrovan\\Velquor\\";
constexpr const char* kDefaultDataFolder = "C:\\ProgramData\\Kestrovan\\Velquor\\";

// The sample's one user: an administrator, so the whole window is open to him.
constexpr const char* kSampleUser = "Muster";
constexpr const char* kSamplePassword = "velquor";
// The key the login scrambles stored passwords with (its default).
constexpr unsigned char kScrambleKey = 0xB3;

const char* const kCantons[] = {"AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL",
                                "GR", "JU", "LU", "NE", "NW", "OW", "SG", "SH", "SO",
                                "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH", "FL"};

std::string MachineValue(const std::string& name) {
    return RegistryValueText(ReadRegistryValue(HKEY_LOCAL_MACHINE, kKey, name, ""));
}

std::string FolderValue(const std::string& name, const char* fallback) {
    std::string folder = MachineValue(name);
    if (folder.empty()) return fallback;
    if (folder.back() != '\\') folder += '\\';
    return folder;
}

fs::path Host(const std::string& windowsPath) {
    auto host = plat::ToHostPath(windowsPath);
    if (!host) throw std::runtime_error("no such drive on the machine: " + windowsPath);
    return *host;
}

bool HoldsInstallation() {
    for (const char* letter : {"N", "J"}) {
        const std::string folder =
            FolderValue(std::string("DB_PFAD_") + letter, kDefaultDataFolder);
        for (const char* db : {"velquor.mdb", "velquorJur.mdb"})
            if (fs::exists(Host(folder + db))) return true;
    }
    return false;
}

void SetIfMissing(const std::string& name, const std::string& value) {
    if (MachineValue(name).empty()) WriteRegistryValue(HKEY_LOCAL_MACHINE, kKey, name, value);
}

void MakeMainDatabase(dao::DBEngine& engine, const std::string& path, int currentYear) {
    dao::Database db = engine.CreateDatabase(path);

    dao::TableDef sprache = db.CreateTableDef("Sprache");
    sprache.Fields().Append(sprache.CreateField("SpracheBez", dao::dbText, 50));
    sprache.Fields().Append(sprache.CreateField("SpracheID", dao::dbInteger));
    db.TableDefs().Append(sprache);
    for (const auto& [name, id] : {std::pair{"Deutsch", 1}, {"Français", 2}, {"Italiano", 3}})
        db.Execute("INSERT INTO Sprache (SpracheBez, SpracheID) VALUES (?, ?)", {name, id});

    dao::TableDef kanton = db.CreateTableDef("Kanton");
    kanton.Fields().Append(kanton.CreateField("KantonBez", dao::dbText, 2));
    db.TableDefs().Append(kanton);
    for (const char* code : kCantons)
        db.Execute("INSERT INTO Kanton (KantonBez) VALUES (?)", {code});

    dao::TableDef versionen = db.CreateTableDef("Versionsinfo");
    versionen.Fields().Append(versionen.CreateField("Kanton", dao::dbText, 10));
    versionen.Fields().Append(versionen.CreateField("Jahr", dao::dbLong));
    versionen.Fields().Append(versionen.CreateField("Version", dao::dbText, 20));
    db.TableDefs().Append(versionen);
    for (int declarationYear = currentYear - 1; declarationYear <= currentYear + 1;
         ++declarationYear)
        db.Execute("INSERT INTO Versionsinfo (Kanton, Jahr, Version) VALUES (?, ?, ?)",
                   {"KLV", declarationYear, std::to_string(declarationYear) + ".1.0"});
}

std::string Scrambled(const std::string& password) {
    std::string bytes;
    for (unsigned char c : password) bytes.push_back(static_cast<char>(c ^ kScrambleKey));
    return plat::text::Cp1252ToUtf8(bytes);
}

void MakeUserDatabase(dao::DBEngine& engine, const std::string& path) {
    dao::Database db = engine.CreateDatabase(path);
    dao::TableDef users = db.CreateTableDef("U_BENUTZER");
    dao::Field id = users.CreateField("ID", dao::dbLong);
    id.SetAttributes(dao::dbAutoIncrField);
    users.Fields().Append(id);
    users.Fields().Append(users.CreateField("Name", dao::dbText, 50));
    users.Fields().Append(users.CreateField("Kennwort", dao::dbText, 50));
    users.Fields().Append(users.CreateField("Gruppe", dao::dbInteger));
    for (const char* check : {"Check1", "Check2", "Check3", "Check4"})
        users.Fields().Append(users.CreateField(check, dao::dbBoolean));
    users.Fields().Append(users.CreateField("LoginDatum", dao::dbDate));
    db.TableDefs().Append(users);
    db.Execute(
        "INSERT INTO U_BENUTZER (Name, Kennwort, Gruppe, Check1, Check2, Check3, Check4) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {kSampleUser, Scrambled(kSamplePassword), 1, false, false, false, false});

    dao::TableDef gesperrt = db.CreateTableDef("Gesperrt");
    gesperrt.Fields().Append(gesperrt.CreateField("Gesperrt", dao::dbBoolean));
    db.TableDefs().Append(gesperrt);
    db.Execute("INSERT INTO Gesperrt (Gesperrt) VALUES (?)", {false});
}

// A stand-in for an outside program: a shell script that the platform starts directly. It
// prints how it was started and appends the same to <its name>.log beside itself.
void WriteStandIn(const fs::path& file, const std::string& what) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::trunc);
    out << "#!/bin/sh\n"
           "# Stand-in "
        << what
        << " of the sample installation.\n"
           "log=\"${0%.*}.log\"\n"
           "{\n"
           "  echo \"$(date '+%Y-%m-%d %H:%M:%S') "
        << what
        << " started\"\n"
           "  echo \"  program: $0\"\n"
           "  echo \"  working folder: $(pwd)\"\n"
           "  for a in \"$@\"; do echo \"  argument: [$a]\"; done\n"
           "} | tee -a \"$log\"\n";
    out.close();
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

int CurrentYear() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local.tm_year + 1900;
}

std::string TwoDigits(int year) {
    const int yy = year % 100;
    return (yy < 10 ? "0" : "") + std::to_string(yy);
}

void LaySample() {
    const std::string programFolder = FolderValue("Pfad_J", kDefaultProgramFolder);
    const std::string dataFolder = FolderValue("DB_PFAD_J", kDefaultDataFolder);
    for (const char* letter : {"N", "J"}) {
        SetIfMissing(std::string("Pfad_") + letter, programFolder);
        SetIfMissing(std::string("DB_PFAD_") + letter, dataFolder);
        // The data lie in the common data folder; without this mark every user would work on a
        // copy in his documents folder that holds no user database.
        SetIfMissing(std::string("AllUsers_") + letter, "1");
    }

    fs::create_directories(Host(dataFolder));
    dao::DBEngine engine;
    const int year = CurrentYear();
    MakeMainDatabase(engine, dataFolder + "velquor.mdb", year);
    MakeMainDatabase(engine, dataFolder + "velquorJur.mdb", year);
    MakeUserDatabase(engine, dataFolder + "BKTO.qel");

    // Declaration programs are named by the declaration year, the tax year plus one.
    struct Program {
        const char* letter;
        const char* canton;
        int taxYearsBack;
    };
    const Program programs[] = {{"N", "ZH", 1}, {"N", "BE", 1}, {"N", "AG", 1},
                                {"N", "ZH", 2}, {"N", "LU", 2}, {"J", "ZH", 1},
                                {"J", "BE", 1}, {"J", "GE", 2}, {"N", "FL", 1}};
    for (const Program& p : programs) {
        const int taxYear = year - p.taxYearsBack;
        const std::string name =
            std::string("QEL") + p.letter + p.canton + TwoDigits(taxYear + 1) + ".exe";
        WriteStandIn(
            Host(programFolder + "PGMS\\" + name),
            std::string("declaration program ") + p.canton + " " + std::to_string(taxYear) +
                (std::string(p.letter) == "N" ? " (natural persons)" : " (juridical persons)"));
    }
    for (const char* language : {"LDE", "LFR", "LIT"})
        WriteStandIn(
            Host(programFolder + "pgms\\NV_Support_Participant_Pw3xRt7LmQ9sVb2NcY6hDf4GzK_" +
                 language + ".exe"),
            "remote-support program");

    fs::create_directories(Host(programFolder + "QelBmps"));
    std::cout << "Sample installation laid on the machine root " << plat::MachineRoot().string()
              << "\n"
              << "  program folder: " << programFolder << "\n"
              << "  data folder:    " << dataFolder << "\n"
              << "  user:           " << kSampleUser << ", password " << kSamplePassword << "\n"
              << "QelBmps=" << Host(programFolder + "QelBmps").string() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    plat::security::StartProgram(argc, argv, "sample_installation", kUsage);
    const bool check = argc == 2 && std::string(argv[1]) == "--check";
    if (argc > 1 && !check) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        InitRegistryKeys();
        const bool holds = HoldsInstallation();
        if (check) return holds ? 0 : 1;
        if (holds) {
            std::cout << "The machine root " << plat::MachineRoot().string()
                      << " holds an installation: left as it is." << std::endl;
            return 0;
        }
        LaySample();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "sample_installation: " << e.what() << std::endl;
        return 2;
    }
}
