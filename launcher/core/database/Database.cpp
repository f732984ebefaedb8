#include "launcher/core/database/Database.h"

#include <cctype>
#include <exception>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/Text.h"
#include "launcher/core/language/LanguageTexts.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/temporaries.h"
#include "platform/machine/vb_errors.h"
#include "platform/misc/misc.h"

namespace {

// The mark of a repair's compacted file before it takes the database's place.
constexpr std::string_view kRepairTag = "~repair";

std::function<std::string()>& GuidSource() {
    static std::function<std::string()> source;
    return source;
}

// The engine's numbers for a file that is damaged or cannot be read as a database.
bool IsRepairCase(long number) {
    switch (number) {
        case dao::errReserved:
        case dao::errCouldNotFindField:
        case dao::errUpdateWithoutEdit:
        case dao::errNoCurrentRecord:
        case dao::errDiskReadError:
        case dao::errRecordDeleted:
        case dao::errDataChanged:
        case dao::errUnrecognizedFormat:
            return true;
        default:
            return false;
    }
}

// The error that VB's file statements (FileCopy, Kill, Name, MkDir) raised for a Win32 failure.
[[noreturn]] void RaiseFileError(plat::LONG code) {
    switch (code) {
        case plat::ERROR_FILE_NOT_FOUND:
            throw plat::VbError(plat::vb::errFileNotFound, "File not found");
        case plat::ERROR_PATH_NOT_FOUND:
            throw plat::VbError(plat::vb::errPathNotFound, "Path not found");
        case plat::ERROR_SHARING_VIOLATION:
            throw plat::VbError(plat::vb::errPermissionDenied, "Permission denied");
        case plat::ERROR_FILE_EXISTS:
        case plat::ERROR_ALREADY_EXISTS:
            throw plat::VbError(plat::vb::errFileAlreadyExists, "File already exists");
        case plat::ERROR_DISK_FULL:
            throw plat::VbError(plat::vb::errDiskFull, "Disk full");
        default:
            throw plat::VbError(plat::vb::errPathFileAccess, "Path/File access error");
    }
}

void Check(plat::LONG code) {
    if (code != plat::ERROR_SUCCESS) RaiseFileError(code);
}

void ShowMessage(const std::string& text, std::int32_t flags, std::string title) {
    Windows().ShowMessageBox(text, flags, title);
}

// VB's Replace: every occurrence, left to right.
}  // namespace

std::string MainDatabaseName(const std::string& letter) {
    return letter == "N" ? "velquor.mdb" : "velquorJur.mdb";
}

std::optional<std::string> ExistingMainDatabase() {
    for (const char* letter :
         {Launcher.strNatJur == "N" ? "N" : "J", Launcher.strNatJur == "N" ? "J" : "N"}) {
        const std::string path = Launcher.strDBPfad + MainDatabaseName(letter);
        if (plat::files::FileExists(path)) return path;
    }
    return std::nullopt;
}

dao::DBEngine& GetDBEngine() {
    static dao::DBEngine engine;
    return engine;
}

void SetGuidSource(std::function<std::string()> source) { GuidSource() = std::move(source); }

std::string NewGuidString() {
    std::string guid;
    try {
        guid = GuidSource() ? GuidSource()() : plat::NewGuid();
    } catch (const std::exception&) {
        return {};
    }
    std::string digits;
    for (char c : guid)
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    return digits.size() == 32 ? digits : std::string();
}

namespace {

// Damage met in a file after it opened: a page that is no page of a database, or that cannot be
// read. Only these take the repair road from an operation; the other numbers of the repair list
// can also come from the operation itself (a current record that is not there).
bool IsDamage(long number) {
    return number == dao::errUnrecognizedFormat || number == dao::errDiskReadError;
}

// The repair of DBOeffnen: true when the file was repaired; otherwise "msgReperatur" is shown
// under the title that DBRepair set, and the launcher ends.
void RepairOrEnd(const std::string& path, const std::string& backupBase) {
    if (DBRepair(path, backupBase)) return;
    ShowMessage(GetXmlText("msgReperatur", 0) + " " + " DBOeffnen :" + path, 0,
                Launcher.strProcName);
    plat::EndProgram(0);
}

}  // namespace

dao::Database DBOeffnen(const std::string& path, const std::string& backupBase, bool& exclusive,
                        bool& readOnly) {
    Launcher.strProcName = "DBOeffnen";
    try {
        return GetDBEngine().OpenDatabase(path, exclusive, readOnly, "");
    } catch (const plat::VbError& e) {
        if (!IsRepairCase(e.Number())) {
            ShowMessage(e.Description() + " " + std::to_string(e.Number()) + " DBOeffnen :" + path,
                        0, "DBOeffnen");
            plat::EndProgram(0);
        }
    }
    RepairOrEnd(path, backupBase);
    return GetDBEngine().OpenDatabase(path, exclusive, readOnly, "");
}

void DBOeffnen(const std::string& path, const std::string& backupBase, bool& exclusive,
               bool& readOnly, const std::function<void(dao::Database&)>& operation) {
    {
        dao::Database db = DBOeffnen(path, backupBase, exclusive, readOnly);
        try {
            operation(db);
            return;
        } catch (const plat::VbError& e) {
            if (!IsDamage(e.Number())) throw;
        }
    }  // closed, with its lock file, before the repair
    RepairOrEnd(path, backupBase);
    dao::Database db = GetDBEngine().OpenDatabase(path, exclusive, readOnly, "");
    operation(db);
}

bool DBRepair(const std::string& path, const std::string& backupBase) {
    Launcher.strProcName = "DBRepair";
    std::string shownPath = path;
    try {
        const std::size_t slash = path.find_last_of('\\');
        const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
        const std::size_t dot = fileName.find_last_of('.');
        const std::string name = dot == std::string::npos ? fileName : fileName.substr(0, dot);
        const std::string extension =
            dot == std::string::npos ? std::string() : fileName.substr(dot);

        // A lock file left by a crashed program would keep the repaired file from opening; one
        // that a running program holds cannot be deleted, and the repair stops there.
        const std::string lockFile = path.substr(0, path.size() - fileName.size()) + name + ".ldb";
        if (plat::files::FileExists(lockFile)) dao::DeleteLockFile(lockFile);

        const std::string upperPath = plat::UpperCase(path);
        shownPath = upperPath;
        const std::string folder = upperPath.substr(0, upperPath.size() - fileName.size());

        std::string backupFolder = folder;
        if (!backupBase.empty()) {
            const std::string base = plat::UpperCase(backupBase);
            backupFolder = ReplaceAll(folder, base, base + "BACKUP\\");
        }
        if (!plat::files::FolderExists(backupFolder))
            Check(plat::files::CreateDirectory(backupFolder));

        const std::string backupCopy =
            plat::LowerCase(backupFolder + name + "_" + NewGuidString() + extension);
        // The compacted file lies beside the database under a name of the temporaries' rule
        // until it takes the database's place: a repair killed before that leaves it to the
        // next repair of the folder, which removes it once its writer has ended.
        if (const auto hostFolder = plat::files::ResolveForRead(folder))
            plat::temporaries::RemoveDeadWriters(*hostFolder, kRepairTag);
        const std::string compactTarget =
            folder + plat::temporaries::NameBeside(plat::LowerCase(fileName), kRepairTag);

        Check(plat::files::CopyFile(upperPath, backupCopy, false));
        GetDBEngine().CompactDatabase(upperPath, compactTarget);
        // The compacted file takes the damaged one's place in one rename, now that the backup
        // copy exists: a crash at any moment leaves a database at the path.
        Check(plat::files::MoveFileEx(compactTarget, upperPath,
                                      plat::files::MOVEFILE_REPLACE_EXISTING));
        return true;
    } catch (const plat::VbError& e) {
        if (e.Number() != dao::errOpenedExclusively)
            ShowMessage(
                e.Description() + " " + std::to_string(e.Number()) + " DBRepair :" + shownPath, 0,
                "");
    } catch (const std::exception& e) {
        ShowMessage(std::string(e.what()) + " 5 DBRepair :" + shownPath, 0, "");
    }
    return false;
}
