#include "launcher/core/migration/Migration.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/Text.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "launcher/core/registry/ModRegistry.h"
#include "platform/dao/dao.h"
#include "platform/files/beneath.h"
#include "platform/files/files.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/win32.h"

namespace {

using plat::files::UniqueFd;

// The cantons in the order the migration walks them: the 26 cantons of the product's fixed list
// "AG¦AI¦...¦ZH¦FL¦"; its last code, "FL", the migration never looks at.
constexpr std::array<const char*, 26> kMigrationCantons = {
    "AG", "AI", "AR", "BE", "BL", "BS", "FR", "GE", "GL", "GR", "JU", "LU", "NE",
    "NW", "OW", "SG", "SH", "SO", "SZ", "TG", "TI", "UR", "VD", "VS", "ZG", "ZH"};

constexpr const char* kTable = "ImportDataNvx";
constexpr const char* kExportTool = "ExportVelquor.EXE";
constexpr const char* kLogName = "_IMPORT.LOG";
constexpr std::int16_t kYes = 6;

std::string CryptoDllPath() { return Launcher.strPfad + "\\pgms\\" + "VBCrypto.dll"; }
// The migration's folders below the data folder, and as paths.
std::string MigrationBelowData() { return "norvexa\\" + Launcher.strNatJur + "P"; }
std::string CantonBelowData(std::string_view kanton) {
    return MigrationBelowData() + "\\" + std::string(kanton);
}
std::string MigrationFolder() { return Launcher.strDBPfad + MigrationBelowData() + "\\"; }
std::string CantonFolder(std::string_view kanton) {
    return Launcher.strDBPfad + CantonBelowData(kanton) + "\\";
}

// The main database of the current kind of person. When neither file exists, the one the
// current kind would use: opening it then fails as "file not found", and nothing is created.
std::string MainDatabasePath() {
    return ExistingMainDatabase().value_or(Launcher.strDBPfad +
                                           MainDatabaseName(Launcher.strNatJur));
}

std::int16_t Show(const std::string& text, std::int32_t flags) {
    std::string title;
    return Windows().ShowMessageBox(text, flags, title);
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

// The data folder is shared by every user of the machine, and any of them may swap what lies
// in it for a link at any moment. So the migration opens the data folder itself (its path is
// the machine's) and everything below it relative to that folder, following no link, and reads,
// copies and writes only through what it opened: it reads nothing from outside the data folder
// and writes nothing there.
int OpenFolderBelowData(const std::string& relative, UniqueFd* folder) {
    UniqueFd data;
    if (const int err = plat::files::OpenFolder(Launcher.strDBPfad, &data)) return err;
    return plat::files::OpenFolderBeneath(data.get(), relative, folder);
}

int OpenFileBelowData(const std::string& relative, UniqueFd* file) {
    UniqueFd data;
    if (const int err = plat::files::OpenFolder(Launcher.strDBPfad, &data)) return err;
    return plat::files::OpenFileBeneath(data.get(), relative, file);
}

// As Dir(folder + "*.xml") finds something: a plain file, not a folder, hidden or system file.
bool CantonHasExportFiles(std::string_view kanton) {
    UniqueFd folder;
    if (OpenFolderBelowData(CantonBelowData(kanton), &folder)) return false;
    constexpr plat::DWORD kNotListed =
        plat::files::FILE_ATTRIBUTE_HIDDEN | plat::files::FILE_ATTRIBUTE_SYSTEM;
    for (const std::string& name : plat::files::FolderEntries(folder.get())) {
        // A name that starts with a dot is a hidden one.
        if (name.size() < 4 || name.front() == '.' ||
            !plat::EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".xml"))
            continue;
        UniqueFd file;
        if (plat::files::OpenFileBeneath(folder.get(), name, &file) == 0 &&
            !(plat::files::StoredAttributes(file.get()) & kNotListed))
            return true;
    }
    return false;
}

// Where the items of a canton log go: each into strMigrationLog, followed by CR LF. The first
// failure to write there is kept, and nothing more is written.
struct ItemSink {
    int error = 0;
    void Piece(std::string_view text) {
        if (!error && !text.empty()) error = Launcher.strMigrationLog.Append(text);
    }
    void End() {
        if (!error) error = Launcher.strMigrationLog.Append("\r\n");
    }
};

// Splits text into comma-delimited items as Input # reads them, however the text comes in
// pieces: blanks before an item are skipped; an item ends at a comma or at the end of its line;
// one that begins with a double quote runs to the next double quote (both dropped) and may hold
// commas, and whatever follows it up to the next comma or line end is dropped. An opening quote
// without its closing one runs to the end of the file. A line holding nothing gives no item.
// Items are handed on as they come, never gathered whole: one item may be the whole file.
class ItemReader {
  public:
    explicit ItemReader(ItemSink& sink) : sink_(sink) {}

    void Feed(std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            const char c = text[i];
            switch (state_) {
                case State::AfterCr:  // CR LF is one line end
                    state_ = State::Before;
                    if (c == '\n') ++i;
                    break;
                case State::Before:
                    if (c == ' ' || c == '\t') {
                        ++i;
                    } else if (c == '\r' || c == '\n') {
                        if (afterComma_) sink_.End();  // the empty item after a last comma
                        EndAt(c);
                        ++i;
                    } else if (c == '"') {
                        state_ = State::Quoted;
                        ++i;
                    } else {
                        state_ = State::Plain;  // this character is the item's first
                    }
                    break;
                case State::Plain: {
                    const std::size_t end = text.find_first_of(",\r\n", i);
                    sink_.Piece(text.substr(i, end == std::string_view::npos ? end : end - i));
                    if (end == std::string_view::npos) return;
                    sink_.End();
                    EndAt(text[end]);
                    i = end + 1;
                    break;
                }
                case State::Quoted: {
                    const std::size_t close = text.find('"', i);
                    sink_.Piece(
                        text.substr(i, close == std::string_view::npos ? close : close - i));
                    if (close == std::string_view::npos) return;
                    sink_.End();
                    state_ = State::AfterQuote;
                    i = close + 1;
                    break;
                }
                case State::AfterQuote: {
                    const std::size_t end = text.find_first_of(",\r\n", i);
                    if (end == std::string_view::npos) return;
                    EndAt(text[end]);
                    i = end + 1;
                    break;
                }
            }
        }
    }

    // The end of the file ends the item that runs; after a last comma it is an empty one.
    void Finish() {
        if (state_ == State::Plain || state_ == State::Quoted ||
            (state_ == State::Before && afterComma_))
            sink_.End();
        state_ = State::Before;
        afterComma_ = false;
    }

  private:
    enum class State { Before, AfterCr, Plain, Quoted, AfterQuote };

    void EndAt(char delimiter) {
        afterComma_ = delimiter == ',';
        state_ = delimiter == '\r' ? State::AfterCr : State::Before;
    }

    ItemSink& sink_;
    State state_ = State::Before;
    bool afterComma_ = false;
};

constexpr std::size_t kReadSize = 1 << 16;

// Reads into `buffer` from `at`; the number of bytes, 0 at the end, -1 (errno set) on failure.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t at) {
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, size, at);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// How much of `bytes` is whole UTF-8 characters: a sequence that the next bytes may complete
// waits for them.
std::size_t WholeUtf8(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t length = (c >= 0xC2 && c <= 0xDF)   ? 2
                                   : (c >= 0xE0 && c <= 0xEF) ? 3
                                   : (c >= 0xF0 && c <= 0xF4) ? 4
                                                              : 1;
        return back < length ? n - back : n;
    }
    return n;
}

// How much of `bytes` is whole UTF-16 characters: an odd byte, or the first half of a
// surrogate pair, waits for what follows.
std::size_t WholeUtf16(std::string_view bytes) {
    std::size_t n = bytes.size() & ~std::size_t{1};
    if (n >= 2) {
        const unsigned unit =
            static_cast<unsigned char>(bytes[n - 2]) |
            (static_cast<unsigned>(static_cast<unsigned char>(bytes[n - 1])) << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF) n -= 2;
    }
    return n;
}

// Whether the whole file is valid UTF-8, read piece by piece.
int IsUtf8File(int fd, bool* valid) {
    std::string pending;
    char buffer[kReadSize];
    for (off_t at = 0;;) {
        const ssize_t n = ReadAt(fd, buffer, sizeof buffer, at);
        if (n < 0) return errno;
        at += n;
        pending.append(buffer, static_cast<std::size_t>(n));
        const std::size_t whole = n == 0 ? pending.size() : WholeUtf8(pending);
        if (!plat::text::IsValidUtf8(std::string_view(pending).substr(0, whole))) {
            *valid = false;
            return 0;
        }
        pending.erase(0, whole);
        if (n == 0) {
            *valid = true;
            return 0;
        }
    }
}

// Hands the text of a canton log to `reader`, piece by piece, never half a character: UTF-8
// when it says so or is valid UTF-8, UTF-16 after its byte-order mark, else the Windows code
// page it was written in. NUL characters are no text; a viewer would take the whole combined log
// for binary data, so they are left out.
int ReadLogText(int fd, ItemReader& reader) {
    enum class Encoding { Utf8, Utf16, Ansi } encoding = Encoding::Ansi;
    char head[3];
    const ssize_t headSize = ReadAt(fd, head, sizeof head, 0);
    if (headSize < 0) return errno;
    const std::string_view start(head, static_cast<std::size_t>(headSize));
    off_t at = 0;
    if (start.starts_with("\xEF\xBB\xBF")) {
        encoding = Encoding::Utf8;
        at = 3;
    } else if (start.starts_with("\xFF\xFE")) {
        encoding = Encoding::Utf16;
        at = 2;
    } else {
        bool valid = false;
        if (const int err = IsUtf8File(fd, &valid)) return err;
        if (valid) encoding = Encoding::Utf8;
    }
    std::string pending;
    std::string text;
    char buffer[kReadSize];
    for (;;) {
        const ssize_t n = ReadAt(fd, buffer, sizeof buffer, at);
        if (n < 0) return errno;
        at += n;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t whole = pending.size();
        switch (encoding) {
            case Encoding::Utf8:
                std::erase(pending, '\0');
                whole = n == 0 ? pending.size() : WholeUtf8(pending);
                text.assign(pending, 0, whole);
                break;
            case Encoding::Utf16:
                if (n != 0) whole = WholeUtf16(pending);
                text = plat::text::Utf16leToUtf8(
                    reinterpret_cast<const std::uint8_t*>(pending.data()), whole);
                break;
            case Encoding::Ansi:
                text = plat::text::Cp1252ToUtf8(pending);
                break;
        }
        pending.erase(0, whole);
        std::erase(text, '\0');
        reader.Feed(text);
        if (n == 0) return 0;
    }
}

// Moves the combined log that an earlier migration left to its stamped copy, through what was
// opened: false (the user told) when that fails.
bool ArchiveCombinedLog(int folder, const std::string& stamp) {
    const std::string combined = MigrationFolder() + kLogName;
    UniqueFd old;
    int err = plat::files::OpenFileBeneath(folder, kLogName, &old);
    if (err == ENOENT || err == EISDIR) return true;  // none (a folder of that name is none)
    if (err == ELOOP || err == EMLINK || err == EINVAL) {
        // A link, a second name of a file from elsewhere, a pipe: nothing the launcher wrote.
        // The entry goes; what it stands for stays where it is and is not copied into the
        // shared data folder.
        err = plat::files::RemoveEntry(folder, kLogName);
        if (err && err != ENOENT) {
            ReportFileFault(combined, ErrnoText(err));
            return false;
        }
        return true;
    }
    if (err) {
        ReportFileFault(combined, ErrnoText(err));
        return false;
    }
    const std::string archive = stamp + "_Kopie_IMPORT.LOG";
    err = plat::files::WriteNewFile(folder, archive, 0666, [&](int copy) {
        return plat::files::CopyOpenFile(old.get(), copy);
    });
    if (err) {
        ReportFileFault(MigrationFolder() + archive, ErrnoText(err));
        return false;
    }
    err = plat::files::RemoveEntry(folder, kLogName);
    if (err && err != ENOENT) {
        ReportFileFault(combined, ErrnoText(err));
        return false;
    }
    return true;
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
    if (Launcher.blnExportDone) return ExportRun::Ran;
    const auto tool = ExportToolFile();
    if (!tool || !plat::files::FileExists(*tool)) return ExportRun::NotRun;
    const std::string folder = GetExportToolPath();
    const std::string commandLine(TrimSpaces(
        "\"" + *tool + "\" /Kanton:CH /NatJur:" + Launcher.strNatJur + "P" + " /Aktiv:0"));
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
    Launcher.blnExportDone = false;
    Launcher.blnImportDone = false;
    return WithMainDatabase(quiet, [](dao::Database& db) {
        bool exists = false;
        for (const dao::TableDef& td : db.TableDefs())
            if (plat::EqualsNoCase(td.Name(), kTable)) exists = true;
        if (exists) {
            Launcher.blnExportDone = HasRow(db, "Export");
            Launcher.blnImportDone = HasRow(db, "Import");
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
    UniqueFd log;
    int err = OpenFileBelowData(CantonBelowData(kanton) + "\\" + kLogName, &log);
    // No log; or a name that is none of the canton folder's own files (a link, a second name of
    // a file from elsewhere, a folder): nothing to gather.
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EMLINK || err == EISDIR)
        return true;
    ItemSink sink;
    if (!err) {
        ItemReader reader(sink);
        err = ReadLogText(log.get(), reader);
        reader.Finish();
    }
    if (err) {
        ReportFileFault(CantonFolder(kanton) + kLogName, ErrnoText(err));
        return false;
    }
    if (sink.error) {
        ReportFileFault(MigrationFolder() + kLogName, ErrnoText(sink.error));
        return false;
    }
    return true;
}

bool ImportAllCantons() {
    Windows().SelectionWindowSetVisible(false);
    bool complete = true;
    for (const char* kanton : kMigrationCantons) {
        const std::string program =
            Launcher.strPfad + "PGMS\\QEL" + Launcher.strNatJur + kanton + "10.exe";
        if (!CantonHasExportFiles(kanton) || !plat::files::FileExists(program)) continue;
        ShellRun("\"" + program + "\" <0000000000><PEBEIMPORT2>", false, 0, "", false);
        if (!AppendImportLog(kanton)) {
            complete = false;
            break;
        }
    }
    Windows().SelectionWindowSetVisible(true);
    Windows().SelectionWindowSetNormal();
    return complete;
}

bool FinishMigration(MigrationLog& log) {
    const std::string stamp = Stamp(Now());
    const std::string combined = MigrationFolder() + kLogName;
    UniqueFd folder;
    const int err = OpenFolderBelowData(MigrationBelowData(), &folder);
    if (err == ELOOP) {
        ReportFileFault(combined, GetText("DatenmigrationAusserhalb", 0));
        return false;
    }
    if (err && err != ENOENT) {
        ReportFileFault(combined, ErrnoText(err));
        return false;
    }
    if (folder && !ArchiveCombinedLog(folder.get(), stamp)) return false;
    if (log.Blank()) {
        Show(GetText("Datenmigrationabgeschlossen", 0), 0);
        return true;
    }
    // Written afresh, in the Windows code page with CR LF as the users' viewers expect; the file
    // takes its name only when it is whole.
    const int written =
        folder ? plat::files::WriteNewFile(folder.get(), kLogName, 0666,
                                           [&](int file) {
                                               const int e = log.CopyTo(file);
                                               return e ? e : plat::files::WriteAll(file, "\r\n");
                                           })
               : ENOENT;
    if (written) {
        ReportFileFault(combined, ErrnoText(written));
        return false;
    }
    if (Show(GetText("DatenmigrationFehler", 0), 4) == kYes)
        ShellExecuteQuoted("Notepad", combined, 1);
    return true;
}

void ContinueMigration() {
    if (MigrationFilesPresent() && ImportAllCantons()) FinishMigration(Launcher.strMigrationLog);
    Windows().Check_migration_Status();
}

void StartMigration() {
    if (!plat::files::FileExists(CryptoDllPath())) return;
    Launcher.strMigrationLog.clear();
    if (!CheckImportTable()) return;
    const bool toolInstalled = ExportToolInstalled();
    const bool filesPresent = MigrationFilesPresent();
    if (!(toolInstalled && !Launcher.blnImportDone) && !filesPresent) return;
    if (Show(GetText("Datenmigration", 0), 4) != kYes) return;
    if (ExportToolInstalled() && !Launcher.blnImportDone) {
        Windows().SelectionWindowSetVisible(false);
        if (RunExportToolStep() == ExportRun::RanNotRecorded) {
            // Without its "Export" row the tool would run again next time over its own files;
            // the migration ends here, and the window comes back.
            Windows().SelectionWindowSetVisible(true);
            return;
        }
        Windows().StartTimerNvx();
        return;
    }
    ContinueMigration();
}

bool MigrationLinkShows() {
    if (Launcher.strJahr != "2009") return false;
    if (!Launcher.strBenutzer.empty() && !Launcher.blnAdmin) return false;
    // A main database that cannot be read counts as one without migration rows; the click on
    // the link then says what is wrong.
    CheckImportTable(true);
    const bool toolInstalled = ExportToolInstalled();
    const bool filesPresent = MigrationFilesPresent();
    return (toolInstalled && !Launcher.blnImportDone) || filesPresent;
}

bool NvxTimerTick(std::int16_t& intNvxAppCounter) {
    if (IsProcessRunning(kExportTool)) {
        intNvxAppCounter = 0;
    } else if (intNvxAppCounter < 5) {
        ++intNvxAppCounter;
    }
    return intNvxAppCounter >= 5;
}
