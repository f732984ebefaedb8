#include "launcher/core/migration/Migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/Text.h"
#include "launcher/core/WindowSeams.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/dao/dao.h"
#include "platform/files/files.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/win32.h"

namespace {

namespace fs = std::filesystem;

// The cantons in the order the migration walks them: the 26 cantons of the product's fixed list
// "AG¦AI¦...¦ZH¦FL¦"; its last code, "FL", the migration never looks at.
constexpr std::array<const char*, 26> kMigrationCantons = {
    "AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL", "GR", "JU", "LU", "NE",
    "NW", "OW", "SG", "SH", "SO", "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH"};

constexpr const char* kTable = "ImportDataNvx";
constexpr const char* kExportTool = "ExportVelquor.EXE";
constexpr const char* kLogName = "_IMPORT.LOG";
constexpr std::int16_t kYes = 6;

std::string CryptoDllPath() { return strPfad + "\\pgms\\" + "VBCrypto.dll"; }
std::string MigrationFolder() { return strDBPfad + "norvexa\\" + strNatJur + "P\\"; }
std::string CantonFolder(std::string_view kanton) {
    return MigrationFolder() + std::string(kanton) + "\\";
}

// The main database of the current kind of person. When neither file exists, the one the
// current kind would use: opening it then fails as "file not found", and nothing is created.
std::string MainDatabasePath() {
    const std::string nat = strDBPfad + "velquor.mdb";
    const std::string jur = strDBPfad + "velquorJur.mdb";
    if (strNatJur == "N" && plat::files::FileExists(nat)) return nat;
    if (plat::files::FileExists(jur)) return jur;
    if (plat::files::FileExists(nat)) return nat;
    return strNatJur == "N" ? nat : jur;
}

std::int16_t Show(const std::string& text, std::int32_t flags) {
    std::string title;
    return ShowMessageBox(text, flags, title);
}

// A built-in text with its placeholders filled in.
std::string Filled(std::string_view key, std::string_view placeholder, std::string_view value,
                   std::string_view reason) {
    std::string text = GetText(key, 0);
    if (auto at = text.find(placeholder); at != std::string::npos)
        text.replace(at, placeholder.size(), value);
    if (auto at = text.find("{Fehler}"); at != std::string::npos) text.replace(at, 8, reason);
    return text;
}

void ReportDatabaseFault(const std::string& path, const std::string& reason) {
    Show(Filled("DatenmigrationDatenbankFehler", "{DB}", path, reason), 0);
}

void ReportFileFault(const std::string& path, const std::string& reason) {
    Show(Filled("DatenmigrationDateiFehler", "{Datei}", path, reason), 0);
}

std::string ErrorText(const plat::VbError& e) {
    return std::to_string(e.Number()) + ": " + e.Description();
}
std::string ErrnoText(int err) { return std::to_string(err) + ": " + std::strerror(err); }
std::string Win32Text(plat::LONG err) {
    return std::to_string(err) + ": " + plat::SystemErrorText(err);
}

// Runs one database step on the main database; a failure is reported (unless quiet) and ends
// the step with false. The database is closed in either case.
template <class Step>
bool WithMainDatabase(bool quiet, Step step) {
    const std::string path = MainDatabasePath();
    try {
        dao::Database db = GetDBEngine().OpenDatabase(path, false, false);
        step(db);
        db.Close();
        return true;
    } catch (const plat::VbError& e) {
        if (!quiet) ReportDatabaseFault(path, ErrorText(e));
    } catch (const std::exception& e) {
        if (!quiet) ReportDatabaseFault(path, e.what());
    }
    return false;
}

bool HasRow(const dao::Database& db, const char* bez) {
    dao::Recordset rs = db.OpenRecordset("SELECT * FROM ImportDataNvx WHERE Bez = ? COLLATE JET",
                                         {bez}, dao::dbOpenSnapshot);
    const bool found = !rs.Eof();
    rs.Close();
    return found;
}

void CreateImportTable(const dao::Database& db) {
    dao::TableDef td = db.CreateTableDef(kTable);
    dao::Field counter = td.CreateField("Index", dao::dbLong);
    counter.SetAttributes(dao::dbAutoIncrField);
    td.Fields().Append(counter);
    td.Fields().Append(td.CreateField("Bez", dao::dbText, 50));
    td.Fields().Append(td.CreateField("Datum", dao::dbText, 19));
    db.TableDefs().Append(td);
    dao::Index pk = td.CreateIndex("PrimaryKey");
    pk.SetPrimary(true);
    pk.SetUnique(true);
    pk.Fields().Append(pk.CreateField("Index"));
    td.Indexes().Append(pk);
}

// The folder of the export tool, when it names one absolutely. An empty or relative value
// would make the launcher look for the tool wherever its current folder happens to be, and
// run what it finds there.
std::optional<std::string> ExportToolFile() {
    const std::string folder = GetExportToolPath();
    const bool drivePath = folder.size() >= 3 &&
                           std::isalpha(static_cast<unsigned char>(folder[0])) &&
                           folder[1] == ':' && folder[2] == '\\';
    const bool uncPath = folder.size() > 2 && folder.starts_with("\\\\") && folder[2] != '\\';
    if (!drivePath && !uncPath) return std::nullopt;
    return folder + "\\" + kExportTool;
}

// Whether a path, its links followed, lies in the data folder. The migration reads nothing from
// outside it and writes nothing there: the data folder is shared by every user of the machine.
bool InsideDataFolder(const std::string& path) {
    auto base = plat::files::ResolveForRead(strDBPfad);
    auto target = plat::files::ResolveForRead(path);
    if (!base || !target) return false;
    std::error_code ec;
    const fs::path realBase = fs::weakly_canonical(*base, ec);
    if (ec) return false;
    const fs::path realTarget = fs::weakly_canonical(*target, ec);
    if (ec) return false;
    const fs::path rel = realTarget.lexically_relative(realBase);
    return !rel.empty() && *rel.begin() != "..";
}

// As Dir(folder + "*.xml") finds something: a plain file, not a folder, hidden or system file.
bool CantonHasExportFiles(std::string_view kanton) {
    const std::string folder = CantonFolder(kanton);
    constexpr plat::DWORD kNotListed = plat::files::FILE_ATTRIBUTE_DIRECTORY |
                                       plat::files::FILE_ATTRIBUTE_HIDDEN |
                                       plat::files::FILE_ATTRIBUTE_SYSTEM;
    for (const auto& entry : plat::files::FindFiles(folder + "*.xml"))
        if (!(entry.attributes & kNotListed)) return InsideDataFolder(folder);
    return false;
}

bool IsLink(const std::string& windowsPath) {
    auto host = plat::files::ResolveForRead(windowsPath);
    struct stat st;
    return host && ::lstat(host->c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The bytes of a log file; an errno value when it cannot be read. Only a plain file is read:
// a pipe or device under the log's name would hold the launcher up for good.
int ReadLogFile(const std::string& path, std::string& bytes) {
    auto host = plat::files::ResolveForRead(path);
    if (!host) return ENOENT;
    const int fd = ::open(host->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    int err = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    char buffer[65536];
    while (!err) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return err;
}

// A canton log as text: UTF-8 when it says so or is valid UTF-8, UTF-16 after its byte-order
// mark, else the Windows code page it was written in. NUL characters are no text; a viewer
// would take the whole combined log for binary data, so they are left out.
std::string DecodeLog(std::string bytes) {
    std::string text;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        text = bytes.substr(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        text = plat::text::Utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2,
                                         bytes.size() - 2);
    } else if (plat::text::IsValidUtf8(bytes)) {
        text = std::move(bytes);
    } else {
        text = plat::text::Cp1252ToUtf8(bytes);
    }
    std::erase(text, '\0');
    return text;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

void SkipLineEnd(std::string_view text, std::size_t& i) {
    if (i < text.size() && text[i] == '\r') ++i;
    if (i < text.size() && text[i] == '\n') ++i;
}

// Reads comma-delimited items as Input # reads them: blanks before an item are skipped; an item
// ends at a comma or at the end of its line; one that begins with a double quote runs to the
// next double quote (both dropped) and may hold commas, and whatever follows it up to the next
// comma or line end is dropped. An opening quote without its closing one runs to the end of the
// file. A line holding nothing gives no item.
template <class Sink>
void ForEachItem(std::string_view text, Sink sink) {
    std::size_t i = 0;
    bool afterComma = false;
    while (true) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i == text.size()) {
            if (afterComma) sink(std::string_view{});
            return;
        }
        if (IsLineEnd(text[i])) {
            if (afterComma) sink(std::string_view{});
            SkipLineEnd(text, i);
            afterComma = false;
            continue;
        }
        std::size_t end;
        if (text[i] == '"') {
            const std::size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos) {
                sink(text.substr(i + 1));
                return;
            }
            sink(text.substr(i + 1, close - i - 1));
            end = text.find_first_of(",\r\n", close + 1);
        } else {
            end = text.find_first_of(",\r\n", i);
            sink(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        }
        if (end == std::string_view::npos) return;
        afterComma = text[end] == ',';
        i = end;
        if (afterComma) {
            ++i;
        } else {
            SkipLineEnd(text, i);
        }
    }
}

// Writes the combined log afresh, in the Windows code page with CR LF as the users' viewers
// expect. It never writes through a link; a write that fails leaves no half file behind.
int WriteCombinedLog(const std::string& path, const std::string& text) {
    auto host = plat::files::ResolveForWrite(path);
    if (!host) return ENOENT;
    const int fd =
        ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    const std::string bytes = plat::text::Utf8ToCp1252(text);
    int err = 0;
    for (std::size_t done = 0; done < bytes.size() && !err;) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (err) ::unlink(host->c_str());
    return err;
}

std::string Stamp(const LocalDateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-%02d-%02d-%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    return buf;
}

// Date and time as the Swiss regional settings write them, 19 characters: 05.03.2010 14:07:09.
std::string RegionalDateTime(const LocalDateTime& t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d.%02d.%04d %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
                  t.minute, t.second);
    return buf;
}

enum class ExportRun { NotRun, Ran, RanNotRecorded };

ExportRun RunExportToolStep() {
    if (blnExportDone) return ExportRun::Ran;
    const auto tool = ExportToolFile();
    if (!tool || !plat::files::FileExists(*tool)) return ExportRun::NotRun;
    const std::string folder = GetExportToolPath();
    const std::string commandLine(
        TrimSpaces("\"" + *tool + "\" /Kanton:CH /NatJur:" + strNatJur + "P" + " /Aktiv:0"));
    if (!ShellRun(commandLine, false, 0, folder, false)) return ExportRun::NotRun;
    return RecordExportDone() ? ExportRun::Ran : ExportRun::RanNotRecorded;
}

}  // namespace

std::string GetExportToolPath() {
    return RegistryValueText(ReadRegistryValue(
        HKEY_LOCAL_MACHINE, "SOFTWARE\\Tollgrave\\ExportVelquor", "ProgramPath", ""));
}

bool ExportToolInstalled() {
    const auto tool = ExportToolFile();
    return tool && plat::files::FileExists(*tool);
}

bool MigrationFilesPresent() {
    if (!plat::files::FileExists(CryptoDllPath())) return false;
    for (const char* kanton : kMigrationCantons)
        if (CantonHasExportFiles(kanton)) return true;
    return false;
}

bool CheckImportTable(bool quiet) {
    blnExportDone = false;
    blnImportDone = false;
    return WithMainDatabase(quiet, [](dao::Database& db) {
        bool exists = false;
        for (const dao::TableDef& td : db.TableDefs())
            if (plat::EqualsNoCase(td.Name(), kTable)) exists = true;
        if (exists) {
            blnExportDone = HasRow(db, "Export");
            blnImportDone = HasRow(db, "Import");
        } else {
            CreateImportTable(db);
        }
    });
}

bool RecordExportDone() {
    return WithMainDatabase(false, [](dao::Database& db) {
        dao::Recordset rs =
            db.OpenRecordset("SELECT * FROM ImportDataNvx WHERE Bez = ? COLLATE JET", {"Export"});
        if (rs.Eof()) {
            rs.AddNew();
        } else {
            rs.Edit();
        }
        rs.SetValue("Bez", "Export");
        rs.SetValue("Datum", RegionalDateTime(Now()));
        rs.Update();
        rs.Close();
    });
}

bool RunExportTool() { return RunExportToolStep() != ExportRun::NotRun; }

bool AppendImportLog(std::string_view kanton) {
    const std::string path = CantonFolder(kanton) + kLogName;
    if (!plat::files::FileExists(path) || !InsideDataFolder(path)) return true;
    std::string bytes;
    if (const int err = ReadLogFile(path, bytes)) {
        ReportFileFault(path, ErrnoText(err));
        return false;
    }
    ForEachItem(DecodeLog(std::move(bytes)), [](std::string_view item) {
        strMigrationLog += item;
        strMigrationLog += "\r\n";
    });
    return true;
}

bool ImportAllCantons() {
    SelectionWindowSetVisible(false);
    bool complete = true;
    for (const char* kanton : kMigrationCantons) {
        const std::string program = strPfad + "PGMS\\QEL" + strNatJur + kanton + "10.exe";
        if (!CantonHasExportFiles(kanton) || !plat::files::FileExists(program)) continue;
        ShellRun("\"" + program + "\" <0000000000><PEBEIMPORT2>", false, 0, "", false);
        if (!AppendImportLog(kanton)) {
            complete = false;
            break;
        }
    }
    SelectionWindowSetVisible(true);
    SelectionWindowSetNormal();
    return complete;
}

bool FinishMigration(std::string& log) {
    const std::string stamp = Stamp(Now());
    const std::string folder = MigrationFolder();
    const std::string combined = folder + kLogName;
    if (!InsideDataFolder(folder)) {
        ReportFileFault(combined, GetText("DatenmigrationAusserhalb", 0));
        return false;
    }
    // A combined log that is a link is none the launcher wrote: the link goes, whatever it
    // points to stays where it is and is not copied into the shared data folder.
    if (IsLink(combined)) {
        if (const plat::LONG err = plat::files::DeleteFile(combined); err != plat::ERROR_SUCCESS) {
            ReportFileFault(combined, Win32Text(err));
            return false;
        }
    } else if (plat::files::FileExists(combined)) {
        const std::string archive = folder + stamp + "_Kopie_IMPORT.LOG";
        plat::LONG err = plat::files::CopyFile(combined, archive);
        if (err != plat::ERROR_SUCCESS) {
            ReportFileFault(archive, Win32Text(err));
            return false;
        }
        err = plat::files::DeleteFile(combined);
        if (err != plat::ERROR_SUCCESS) {
            ReportFileFault(combined, Win32Text(err));
            return false;
        }
    }
    if (TrimSpaces(log).empty()) {
        Show(GetText("Datenmigrationabgeschlossen", 0), 0);
        return true;
    }
    if (const int err = WriteCombinedLog(combined, log + "\r\n")) {
        ReportFileFault(combined, ErrnoText(err));
        return false;
    }
    if (Show(GetText("DatenmigrationFehler", 0), 4) == kYes)
        ShellExecuteQuoted("Notepad", combined, 1);
    return true;
}

void ContinueMigration() {
    if (MigrationFilesPresent() && ImportAllCantons()) FinishMigration(strMigrationLog);
    Check_migration_Status();
}

void StartMigration() {
    if (!plat::files::FileExists(CryptoDllPath())) return;
    strMigrationLog.clear();
    if (!CheckImportTable()) return;
    const bool toolInstalled = ExportToolInstalled();
    const bool filesPresent = MigrationFilesPresent();
    if (!(toolInstalled && !blnImportDone) && !filesPresent) return;
    if (Show(GetText("Datenmigration", 0), 4) != kYes) return;
    if (ExportToolInstalled() && !blnImportDone) {
        SelectionWindowSetVisible(false);
        if (RunExportToolStep() == ExportRun::RanNotRecorded) {
            // Without its "Export" row the tool would run again next time over its own files;
            // the migration ends here, and the window comes back.
            SelectionWindowSetVisible(true);
            return;
        }
        StartTimerNvx();
        return;
    }
    ContinueMigration();
}

bool MigrationLinkShows() {
    if (strJahr != "2009") return false;
    if (!strBenutzer.empty() && !blnAdmin) return false;
    // A main database that cannot be read counts as one without migration rows; the click on
    // the link then says what is wrong.
    CheckImportTable(true);
    const bool toolInstalled = ExportToolInstalled();
    const bool filesPresent = MigrationFilesPresent();
    return (toolInstalled && !blnImportDone) || filesPresent;
}

bool NvxTimerTick(std::int16_t& intNvxAppCounter) {
    if (IsProcessRunning(kExportTool)) {
        intNvxAppCounter = 0;
    } else if (intNvxAppCounter < 5) {
        ++intNvxAppCounter;
    }
    return intNvxAppCounter >= 5;
}
