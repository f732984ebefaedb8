#pragma once
// The administration tool: carries out the requests of its request file "korrivel.ini", first
// for the product (section "Steuer"), then for the sibling product (section "Fendrisk"), and
// deletes the file. On a machine root of the caller's own it runs with the caller's rights; on
// a system-wide one, when there is a request file, it asks for administrator rights first, as
// the permission utilities do.
#include <array>
#include <string>
#include <string_view>

#include "launcher/core/handover/HandOver.h"
#include "launcher/core/process/ProcessRoutines.h"

// The start procedure: processes the request file and returns when the program is to end.
void Main();

// Whether a request file is there to be processed (a hidden or system file is not seen).
bool RequestPending();

// --- the hand-over of a virtualization repair on a system-wide machine root -------------------
// There the launcher's requests stay in the user's registry and its copy in a staging folder of
// the user's: the tool run by the user hands both to its run as root through pkexec.

// Whether the user's registry holds hand-over requests that the machine has not taken over
// and whose copies are staged; `pending` receives them.
bool HandOverPending(HandOverRequests* pending);
// As root: takes a user's hand-over from `fd` and carries out what it accepted, like requests
// of the request file; every refusal is shown (handed back to the user's run); a record
// kTakenRecord handed back for each folder taken over.
void TakeUsersHandOver(int fd);
// The user's side afterwards, given what the run as root wrote back and whether it succeeded:
// its messages are shown (for a hand-over they go to standard error: the launcher that started
// the tool shows them), and the staged copies it took over are dropped.
void TakeBackFromRunAsRoot(const std::string& output, bool succeeded, bool handOver);

// GetRequestIniPath and WriteIniValue are shared with the launcher, which writes the requests:
// launcher/core/process/ProcessRoutines.h.

// Points both registry key variables at the sibling product's key.
void SelectSecondProductKeys();

// --- PDF printer driver -----------------------------------------------------------------------

// The driver package's files, copied in this order from "<install folder>Amyuni4\".
inline constexpr std::array<std::string_view, 16> kPrinterDriverFiles = {
    "acfpdf.drv",         "acfpdf.txt",        "acfpdfu.dll",   "acfpdfuamd64.dll",
    "acfpdfui.dll",       "acfpdfuiamd64.dll", "acpdfcrdb.dll", "acpdfcrext.dll",
    "amyuni.inf",         "atpdf400.cat",      "cdintf.dll",    "cdintf_Install.cmd",
    "cdintf_Install.exe", "cdintf_Remove.cmd", "Install.ini",   "xmllite.dll"};

inline constexpr std::string_view kPrinterName = "Velquor PDF 4.0";
inline constexpr std::string_view kPrinterCompany = "Kestrovan";

// Copies the driver package below the common program-files folder and runs its installer,
// waiting for it. A file that cannot be copied raises plat::VbError (the files before it stay).
void InstallPdfPrinterDriver(std::string_view installFolder);
// Copies one file of the package, replacing the target; raises plat::VbError on failure.
void CopyPrinterDriverFile(std::string_view fileName, std::string_view installFolder);
// "CommonProgramFiles", else GetTempFolder; without trailing backslash, as the variable holds it.
std::string GetCommonFilesFolder();
// "TMP", else the empty text.
std::string GetTempFolder();
// Starts a command line and waits for it to end; a start that fails is shown in a message box
// "Datei nicht gefunden (<command line>)" and is not passed on.
void RunAndWait(std::string_view commandLine);
