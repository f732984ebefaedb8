// Installation of the product's PDF printer: the driver package is copied below the common
// program-files folder and its installer is run from there.
#include <string>

#include "admin/ModMain.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"
#include "platform/process/process.h"
#include "platform/ui/messagebox.h"

namespace {

constexpr std::string_view kDriverFolder = "\\Velquor\\Amyuni4\\";

// The error a failed FileCopy statement raised, so Main sees what went wrong.
plat::VbError CopyError(plat::LONG rc, const std::string& from) {
    // Maps the copy's Win32 code to the VB error a FileCopy statement would raise. Access denied
    // and sharing violation both become permission denied, and any code not listed becomes a
    // path/file access error.
    switch (rc) {
        case plat::ERROR_FILE_NOT_FOUND:
            return {plat::vb::errFileNotFound, "File not found: " + from, "CopyPrinterDriverFile"};
        case plat::ERROR_PATH_NOT_FOUND:
            return {plat::vb::errPathNotFound, "Path not found: " + from, "CopyPrinterDriverFile"};
        case plat::ERROR_ACCESS_DENIED:
        case plat::ERROR_SHARING_VIOLATION:
            return {plat::vb::errPermissionDenied, "Permission denied: " + from,
                    "CopyPrinterDriverFile"};
        default:
            return {plat::vb::errPathFileAccess, "Path/File access error: " + from,
                    "CopyPrinterDriverFile"};
    }
}

}  // namespace

std::string GetTempFolder() { return plat::GetEnvironmentVariable("TMP").value_or(""); }

std::string GetCommonFilesFolder() {
    // An unset or empty variable falls back to TMP. When that is unset too the result is empty, so
    // the driver folder becomes a path that starts with a backslash.
    std::string folder = plat::GetEnvironmentVariable("CommonProgramFiles").value_or("");
    return folder.empty() ? GetTempFolder() : folder;
}

void CopyPrinterDriverFile(std::string_view fileName, std::string_view installFolder) {
    const std::string from = std::string(installFolder) + "Amyuni4\\" + std::string(fileName);
    const std::string to =
        GetCommonFilesFolder() + std::string(kDriverFolder) + std::string(fileName);
    // Passing false lets the copy replace a target that already exists.
    if (const plat::LONG rc = plat::files::CopyFile(from, to, false); rc != plat::ERROR_SUCCESS)
        throw CopyError(rc, from);
}

void RunAndWait(std::string_view commandLine) {
    const auto started = plat::process::CreateProcess(commandLine);
    // A failed start is only shown, not raised, so InstallPdfPrinterDriver returns normally and
    // the caller empties the request as done.
    if (started.error != plat::ERROR_SUCCESS) {
        plat::ui::MessageBox("Datei nicht gefunden (" + std::string(commandLine) + ")", "Korrivel",
                             plat::ui::MB_OK);
        return;
    }
    WaitForProcess(started.pid);
}

void InstallPdfPrinterDriver(std::string_view installFolder) {
    // The target folder must exist before the first copy. The sixteen files are then copied in
    // table order, and the first failure throws, leaving the earlier copies in place.
    MakePath(GetCommonFilesFolder() + std::string(kDriverFolder));
    for (std::string_view file : kPrinterDriverFiles) CopyPrinterDriverFile(file, installFolder);
    // The program path stands in quotes, so a folder with blanks names no other program.
    const std::string commandLine = "\"" + GetCommonFilesFolder() + std::string(kDriverFolder) +
                                    "cdintf_Install.exe\" -s \"" + std::string(kPrinterName) +
                                    "\" -n \"" + std::string(kPrinterCompany) + "\"";
    RunAndWait(commandLine);
}
