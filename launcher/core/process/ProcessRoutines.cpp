// The launcher's own process routines: they use its selection window, language texts and
// message box.
#include "launcher/core/process/ProcessRoutines.h"

#include <optional>

#include "launcher/core/LauncherState.h"
#include "launcher/core/LauncherWindows.h"
#include "launcher/core/Text.h"
#include "launcher/core/language/LanguageTexts.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"
#include "platform/process/process.h"

namespace {

// A text holding a blank gets the double quotes it lacks at either end.
std::string QuotedIfBlank(std::string_view text) {
    std::string out(text);
    // A text without a blank comes back unchanged, so an empty one never reaches front(). Example:
    // a b gets quotes at both ends, while "a b gets only the closing one.
    if (out.find(' ') == std::string::npos) return out;
    if (out.front() != '"') out.insert(out.begin(), '"');
    if (out.size() < 2 || out.back() != '"') out.push_back('"');
    return out;
}

// Only the second character is looked at: "C:\x" and "C:" count as having a drive, "\\srv\x" does
// not.
bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

// Makes a drive current, as ChDrive does: its root, there being one current folder only.
void ChangeDrive(std::string_view drive) {
    // Only the first two characters are used, so "D:\data" makes "D:\" current; the failure is
    // thrown as the error the catch in ShellRun handles.
    if (!plat::SetCurrentDirectory(std::string(drive.substr(0, 2)) + "\\"))
        throw plat::VbError(plat::vb::errDeviceUnavailable, "Device unavailable");
}

void ChangeFolder(std::string_view folder) {
    if (!plat::SetCurrentDirectory(folder))
        throw plat::VbError(plat::vb::errPathNotFound, "Path not found");
}

constexpr const char* kInvalidCall = "Invalid procedure call or argument";

}  // namespace

void ShellExecuteQuoted(std::string_view file, std::string_view parameters, int showCmd) {
    // The owner would be the selection window; nothing the shell shows here needs one.
    plat::process::ShellExecute("Open", QuotedIfBlank(file), QuotedIfBlank(parameters), {},
                                showCmd);
}

bool ShellRun(std::string_view commandLine, bool keepWindow, std::int32_t pause,
              std::string_view workingFolder, bool noWait) {
    Launcher.strProcName = "ShellRun";
    bool started = false;
    std::optional<std::string> remembered;
    try {
        std::string folder(TrimSpaces(workingFolder));
        // Nothing changes when the folder is blank or missing. A UNC folder becomes the path of a
        // drive mapped to its share, when one is, and the drive is switched only when its first
        // two characters differ from the current folder's.
        if (!folder.empty() && plat::files::FolderExists(folder)) {
            remembered = plat::GetCurrentDirectory();
            if (IsUncPath(folder)) folder = UncToDrivePath(folder, true);
            if (HasDrive(folder) && folder.substr(0, 2) != remembered->substr(0, 2))
                ChangeDrive(folder);
            ChangeFolder(folder);
        }
        // The started program inherits the current folder.
        auto result = plat::process::CreateProcess(commandLine);
        // Every start error is thrown as errFileNotFound with the system's text, so the catch
        // shows the same file-not-found message whatever went wrong.
        if (result.error != plat::ERROR_SUCCESS)
            throw plat::VbError(plat::vb::errFileNotFound, plat::SystemErrorText(result.error));
        // The launcher's folder is restored right after the start, before the pause and the wait;
        // reset() keeps the catch from restoring it a second time.
        if (remembered) {
            std::string current = plat::GetCurrentDirectory();
            if (TrimSpaces(current) != TrimSpaces(*remembered)) {
                if (HasDrive(*remembered) && remembered->substr(0, 2) != current.substr(0, 2))
                    ChangeDrive(*remembered);
                ChangeFolder(*remembered);
            }
            remembered.reset();
        }
        // With noWait the call returns as soon as the pause is over.
        if (pause > 0) Delay(pause);
        if (!noWait) WaitForProcess(result.pid);
        started = true;
    } catch (const plat::VbError&) {
        // A failed start must not leave the launcher in the program's working folder.
        if (remembered) plat::SetCurrentDirectory(*remembered);
        std::int32_t flags = 0;
        std::string title;
        Windows().ShowMessageBox(
            GetXmlText("Datei nicht gefunden", 0) + " (" + std::string(commandLine) + ")", flags,
            title);
    }
    // This runs after a failed start too.
    if (!keepWindow) Windows().SelectionWindowSetNormal();
    return started;
}

bool IsProcessRunning(std::string_view name) {
    // Matching is by substring without regard to case: "excel" also finds "excelhelper.exe", and
    // an empty name is true whenever any process is listed.
    const std::string wanted = plat::LowerCase(name);
    for (const auto& entry : plat::process::ListProcesses()) {
        if (plat::LowerCase(entry.exeFile).find(wanted) != std::string::npos) return true;
    }
    return false;
}

bool IsUncPath(std::string_view path) { return path.starts_with("\\\\"); }

std::vector<std::string> GetDriveList() {
    std::vector<std::string> drives;
    // Each root such as "C:\" is cut to its first two characters, "C:".
    for (const auto& root : plat::LogicalDriveStrings()) drives.push_back(root.substr(0, 2));
    return drives;
}

std::string DriveToUncPath(std::string_view drive, bool ignoreErrors) {
    std::string d(drive);
    // Example: "D" and "D:" both become "D:\"; with D: mapped to \\srv\share the result is
    // "\\srv\share\". An unmapped drive is returned as "D:\" when errors are ignored.
    if (d.size() == 1) d += ":";
    if (d.empty() || d.back() != '\\') d += "\\";
    std::optional<std::string> remote;
    if (d.size() >= 2 && d[1] == ':') remote = plat::MappedDriveRemoteName(d[0]);
    if (remote) return *remote + d.substr(2);
    if (ignoreErrors) return d;
    throw plat::VbError(plat::vb::errInvalidProcedureCall, kInvalidCall);
}

std::string UncToDrivePath(std::string_view path, bool ignoreErrors) {
    std::string p(path);
    if (p.empty() || p.back() != '\\') p += "\\";
    // Drives are tried in list order, and an unmapped one can only match a path starting with its
    // own "X:\". Example: "\\srv\share\data" becomes "\\srv\share\data\"; with E: mapped there,
    // unc is "\\srv\share\" and the result is "E:\data\".
    for (const auto& drive : GetDriveList()) {
        std::string unc = DriveToUncPath(drive, true);
        if (unc.size() <= p.size() && plat::EqualsNoCase(p.substr(0, unc.size()), unc)) {
            // From the backslash that ends the share name on.
            return drive + p.substr(unc.size() - 1);
        }
    }
    if (ignoreErrors) return p;
    throw plat::VbError(plat::vb::errInvalidProcedureCall, kInvalidCall);
}
