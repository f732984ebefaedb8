// The shell's "open": programs are started, documents and web addresses go to the opener.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/files/beneath.h"
#include "platform/files/files.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/process/internal.h"

namespace plat::process {
namespace {

namespace fs = std::filesystem;

constexpr std::intptr_t kShellSuccess = 42;  // what the Windows shell answers for a done "open"

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

bool IsWebAddress(std::string_view s) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "ftp:"}) {
        if (StartsWithNoCase(s, scheme)) return true;
    }
    return false;
}

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string Extension(const fs::path& host) { return LowerCase(host.extension().string()); }

// A file the shell starts rather than opens: a program by its extension, or (having no
// extension of a known kind) a host program or script that may be executed.
bool IsProgramFile(const fs::path& host) {
    std::string ext = Extension(host);
    for (const char* e : {".exe", ".com", ".bat", ".cmd", ".pif", ".scr"}) {
        if (ext == e) return true;
    }
    if (!ext.empty() && ext.size() <= 5) {
        // A document kind (".txt", ".pdf", ".log", ...): opened, whatever its mode bits say.
        bool knownDocument = false;
        for (const char* e : {".txt", ".log",  ".pdf", ".htm",  ".html", ".xml", ".ini", ".csv",
                              ".doc", ".docx", ".xls", ".xlsx", ".rtf",  ".jpg", ".png", ".gif",
                              ".bmp", ".zip",  ".mdb", ".msi",  ".url",  ".lnk"}) {
            if (ext == e) knownDocument = true;
        }
        if (knownDocument) return false;
    }
    if (::access(host.c_str(), X_OK) != 0) return false;
    int err = 0;
    return ProgramKindOf(host, err) == ProgramKind::Host;
}

std::intptr_t ShellCodeFor(LONG error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            return SE_ERR_FNF;
        case ERROR_PATH_NOT_FOUND:
            return SE_ERR_PNF;
        case ERROR_ACCESS_DENIED:
            return SE_ERR_ACCESSDENIED;
        case ERROR_NOT_ENOUGH_MEMORY:
            return SE_ERR_OOM;
        case ERROR_BAD_EXE_FORMAT:
            return ERROR_BAD_FORMAT;
        default:
            return error > 0 && error <= 32 ? error : SE_ERR_ACCESSDENIED;
    }
}

// Hands an address or a host path to the opener: KESTROVAN_OPENER when set, else xdg-open.
std::intptr_t Open(const std::string& target, const std::optional<fs::path>& cwd) {
    const char* configured = std::getenv("KESTROVAN_OPENER");
    std::string opener = configured && *configured ? configured : "xdg-open";
    pid_t pid = 0;
    if (SpawnHost(opener, {opener, target}, cwd, pid) != 0) return SE_ERR_NOASSOC;
    return kShellSuccess;
}

bool IsNotepad(std::string_view name) {
    return EqualsNoCase(name, "notepad") || EqualsNoCase(name, "notepad.exe");
}

// What Notepad would show: its parameters are one file name (quotes around it dropped), taken
// from the working folder when relative. The file must exist, as there is no editor to make it.
std::intptr_t OpenInTextViewer(std::string_view parameters, const std::optional<fs::path>& cwd) {
    std::string_view name = Trimmed(parameters);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    if (name.empty()) return SE_ERR_FNF;
    std::optional<std::string> host;
    if (cwd && name.find_first_of("\\/:") == std::string_view::npos) {
        std::string inDir = ToWindowsPath(*cwd) + "\\" + std::string(name);
        host = files::ResolveForRead(inDir);
    } else {
        host = files::ResolveForRead(name);
    }
    if (!host) return SE_ERR_FNF;
    // Opened once, no link at its end, and judged on the descriptor. In a folder that others can
    // change (a log in a shared data folder) they could swap the name for a link before the
    // viewer opens it by name: the viewer gets the descriptor's name then, which stays this file,
    // and the descriptor stays open for the run, as long as a viewer may read it.
    files::UniqueFd file(
        ::open(host->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SE_ERR_FNF;
    struct stat folder {};
    const fs::path parent = fs::path(*host).parent_path();
    if (::stat(parent.c_str(), &folder) == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return Open(*host, cwd);
    static std::mutex shownMutex;
    static std::vector<files::UniqueFd> shown;
    const std::string named =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.get());
    const std::intptr_t result = Open(named, cwd);
    std::lock_guard lock(shownMutex);
    shown.push_back(std::move(file));
    return result;
}

}  // namespace

std::intptr_t ShellExecute(std::string_view verb, std::string_view file,
                           std::string_view parameters, std::string_view directory, int showCmd) {
    (void)showCmd;  // no window to show: a started program decides itself
    if (!verb.empty() && !EqualsNoCase(verb, "open")) return SE_ERR_NOASSOC;
    std::string_view f = Trimmed(file);
    if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    if (f.empty()) return SE_ERR_FNF;

    std::optional<fs::path> cwd;
    if (!Trimmed(directory).empty()) {
        auto host = ToHostPath(Trimmed(directory));
        struct stat st;
        if (!host || ::stat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SE_ERR_PNF;
        cwd = *host;
    }
    if (IsWebAddress(f)) return Open(std::string(f), cwd);

    // A relative name is looked for in the given folder first, then as a program is looked for.
    std::optional<fs::path> host;
    bool hasFolder = f.find_first_of("\\/:") != std::string_view::npos;
    if (!hasFolder && cwd) {
        std::string inDir = std::string(Trimmed(directory)) + "\\" + std::string(f);
        if (auto h = ToHostPath(inDir); h && ::access(h->c_str(), F_OK) == 0) host = h;
    }
    if (!host) {
        if (auto h = ToHostPath(f); h && ::access(h->c_str(), F_OK) == 0) host = h;
    }
    if (!host) {
        auto found = FindProgram(f);
        if (found.error != ERROR_SUCCESS) {
            // The programs call Notepad to show a text file; where this machine has no such
            // program, the host's text viewer (the opener) shows the file instead.
            if (IsNotepad(f)) return OpenInTextViewer(parameters, cwd);
            return ShellCodeFor(found.error);
        }
        host = found.host;
    }
    struct stat st;
    if (::stat(host->c_str(), &st) != 0) return SE_ERR_FNF;
    if (S_ISREG(st.st_mode) && IsProgramFile(*host)) {
        auto result = StartHostProgram(*host, SplitArguments(parameters), cwd);
        return result.error == ERROR_SUCCESS ? kShellSuccess : ShellCodeFor(result.error);
    }
    return Open(host->string(), cwd);  // a document or a folder
}

}  // namespace plat::process
