#pragma once
// The launcher's start code: Main decides whether the launcher may run at all, builds the
// shared launcher state and shows the selection window. It ends the program itself
// (plat::EndProgram) on every way out but two: it returns after showing the selection window,
// and it returns without any window for the silent end of a stored canton and year.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The start-up, every step in order. Errors of the user-database checks reach the caller
// (plat::VbError); the program reports them with ReportRuntimeError.
void Main();

// The value of an environment variable (the process's, else the machine's default); empty when
// it is missing. Long values come back whole.
std::string GetEnvironmentValue(std::string_view name);

// Creates the personal data folder and copies into it the main database of the letter (when
// missing there) and the language file (when missing or older there). Failures are skipped.
void PrepareUserDataFolder(const std::string& commonFolder, const std::string& personalFolder,
                           const std::string& letter);

// Copies sourceFolder + sourceName (empty: name) to targetFolder + name, replacing the target,
// when the target is missing, or ifNewer and the source is newer, or force. A failing copy
// throws plat::VbError.
void CopyFileIfNeeded(const std::string& sourceFolder, const std::string& targetFolder,
                      const std::string& name, bool ifNewer, bool force,
                      const std::string& sourceName = {});

// Removes the stale per-user copies of "Pfad_" and "DB_Pfad_" of strNatJur from the registry's
// virtual store (both key forms); failures are ignored.
void DeleteVirtualStoreFolderValues();

// Reads strPfad and strDBPfad for strNatJur, each falling back to the old key and then to the
// other letter. True when the data folder was taken from the other letter.
bool ReadInstallationFolders();

// Ends the launcher with the platform's message when a folder is missing or, unless the data
// folder was borrowed, when the main database of strNatJur is missing from strDBPfad.
void CheckInstallationFolders(bool dataFolderBorrowed);

// What a refresh of the selection window does before it looks at the programs: removes the stale
// per-user folder values, reads strPfad and strDBPfad and checks them, as the start-up does. The
// first call after the start-up takes the folders as the start-up has just read and checked them
// for the same kind of person, instead of reading them again; every later call reads afresh.
void RefreshInstallationFolders();

// The default address of the maker's package-server index.
inline constexpr std::string_view kDefaultServerInterface =
    "https://www.kestrovan.ch/redirect/PackageServer.asp";

// The installation's fatal errors ("Velquor could not be found in the registry", "Database not
// found"): the platform's message box with the critical icon and the title "Error", then the
// launcher ends with exit code 1.
[[noreturn]] void EndWithPlatformMessage(const std::string& text);

// Reports an error that no routine handled with the platform's message box, as the runtime of
// the launcher's forms did ("Run-time error '<number>':" and the description, title
// "Lumbrast").
void ReportRuntimeError(long number, const std::string& description);
