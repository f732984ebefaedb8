// Windows Installer functions on libmsi.
//
// How a writable package is handled, and why: libmsi opened without an output path writes
// straight over the package it read, and when such a database is released without a commit it
// deletes the package file; its transacted mode removes the package before it renames the new
// file into place. So libmsi never gets the package itself as its output. It gets a file
// ("work") in a private folder of its own beside the package (the "workshop"); a commit makes
// libmsi write the whole package there (libgsf writes to a temporary file of its own beside
// "work" and renames it to that name only when every write succeeded), and then we check the
// result, flush it to disk and rename it over the package, with the package's owner, group, mode
// and extended attributes (its access list among them). Where a rename would lose something of
// the package (its other hard links, an owner the saver cannot give the file to) or its folder
// takes no new files, the checked result is copied over the package's own bytes instead.
//
// Everything libmsi and libgsf write lies in the workshop, from the open to the close of the
// package, and the workshop's name carries this process's id: a program killed while it holds
// a package leaves that one folder, which the next open for writing of a package in that folder
// removes once this process has ended. libmsi reaches the workshop through this process's open
// descriptor of it, so that nobody who may write the package's folder can put another folder,
// or a link, in its place.
//
// libmsi's own file juggling after a commit, which the code below relies on: the database goes
// on reading "work" and writes its next commit to "work.tmp", which it renames to "work" once
// written; released without a further commit it removes what it wrote. A write failure leaves
// no "work" behind and the libmsi database unable to read its tables, so it is marked broken
// and refuses further use.
#include "platform/msi/msi.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmsi.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "platform/machine/win32.h"

namespace plat::msi {
namespace {

namespace fs = std::filesystem;

// The tag in the name of a workshop (see the top of this file).
constexpr std::string_view kWorkshopTag = ".~save";

// Removes the files in a folder (a workshop holds nothing else).
void EmptyFolder(int folder) {
    DIR* d = ::fdopendir(::dup(folder));
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) ::unlinkat(folder, name.c_str(), 0);
    ::closedir(d);
}

struct Package {
    LibmsiDatabase* db = nullptr;
    bool readOnly = true;
    bool broken = false;
    bool workElsewhere = false;  // the package's folder takes no new files: saved in place
    fs::path target;             // the package file (symbolic links resolved)
    fs::path workshop;           // the private folder of libmsi's output, by its name
    int workshopFd = -1;         // the same folder, open
    fs::path work;               // libmsi's output; empty for a read-only package

    ~Package() {
        if (db) g_object_unref(db);  // the last reference: libmsi cleans up its own output
        if (workshopFd >= 0) {
            EmptyFolder(workshopFd);
            ::close(workshopFd);
            ::rmdir(workshop.c_str());
        }
    }
};

enum class Kind { Database, View, Record };

struct Handle {
    Kind kind;
    std::shared_ptr<Package> package;  // Database and View
    LibmsiQuery* query = nullptr;      // View
    bool executed = false;             // View
    UINT markers = 0;                  // View: its "?" markers
    LibmsiRecord* record = nullptr;    // Record
};

std::unordered_map<MSIHANDLE, Handle>& Handles() {
    static std::unordered_map<MSIHANDLE, Handle> handles;
    return handles;
}

MSIHANDLE Register(Handle handle) {
    static MSIHANDLE next = 0;
    do {
        ++next;
    } while (next == 0 || Handles().count(next));
    Handles().emplace(next, std::move(handle));
    return next;
}

Handle* Find(MSIHANDLE h, Kind kind) {
    auto it = Handles().find(h);
    if (it == Handles().end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

// libmsi reports its result codes as GError codes of its own domain.
UINT FromLibmsi(const GError* error, UINT fallback) {
    if (!error || error->domain != LIBMSI_RESULT_ERROR) return fallback;
    switch (error->code) {
        case LIBMSI_RESULT_SUCCESS:
            return ERROR_SUCCESS;
        case LIBMSI_RESULT_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case LIBMSI_RESULT_INVALID_HANDLE:
            return ERROR_INVALID_HANDLE;
        case LIBMSI_RESULT_NOT_ENOUGH_MEMORY:
        case LIBMSI_RESULT_OUTOFMEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case LIBMSI_RESULT_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case LIBMSI_RESULT_OPEN_FAILED:
            return ERROR_OPEN_FAILED;
        case LIBMSI_RESULT_BAD_QUERY_SYNTAX:
            return ERROR_BAD_QUERY_SYNTAX;
        default:
            return fallback;
    }
}

struct ErrorGuard {
    GError* error = nullptr;
    ~ErrorGuard() { g_clear_error(&error); }
};

// The "?" markers of a statement, outside quoted texts and back-quoted names. libmsi reads the
// parameter record without checking that it holds a value for each of them, and crashes when it
// does not; so the count is checked here first. Nothing for a statement that libmsi's parser
// cannot survive, none of which is valid: a quoted text or name left open at the end (read past
// the end), an empty back-quoted name (a null pointer followed in an UPDATE), a "-" as the very
// last character (the parser never ends).
std::optional<UINT> CountMarkers(const char* sql) {
    UINT count = 0;
    const char* open = nullptr;  // the quote that opened the text or name we are in
    const char* c = sql;
    for (; *c; ++c) {
        if (open) {
            if (*c != *open) continue;
            if (*open == '`' && c == open + 1) return std::nullopt;
            open = nullptr;
        } else if (*c == '\'' || *c == '`') {
            open = c;
        } else if (*c == '?') {
            ++count;
        }
    }
    if (open || (c > sql && c[-1] == '-')) return std::nullopt;
    return count;
}

std::optional<fs::path> HostPath(const char* path) {
    if (path[0] == '/') return fs::path(path);
    return plat::ToHostPath(path);
}

// Makes the workshop `name` in `folder` through the floor, after what dead writers left there:
// a new folder of this user's, closed to everybody else, whatever the folder's access list
// would give what is made in it. Anything found in its place is somebody else's and left alone.
int MakeWorkshopIn(const fs::path& folder, const std::string& name, files::UniqueFd* workshop) {
    const files::UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return errno;
    temporaries::RemoveDeadWriters(at.get(), kWorkshopTag);
    files::Walk how;
    how.folder = true;
    how.makeFolders = true;
    how.rightsFromList = false;
    how.judge = [](const files::Reached& r) {
        return r.made && r.st.st_uid == ::geteuid() && (r.st.st_mode & 077) == 0 ? 0 : EEXIST;
    };
    return files::WalkBelow(at.get(), {name}, how, workshop);
}

// Makes the workshop: beside the package, or in the temporary folder when the package's folder
// takes no new files (the package is then saved in place).
bool MakeWorkshop(const fs::path& target, Package& package) {
    const std::string name = temporaries::NameBeside(target.filename().native(), kWorkshopTag);
    fs::path folder = target.parent_path();
    files::UniqueFd workshop;
    if (const int err = MakeWorkshopIn(folder, name, &workshop)) {
        if (err != EACCES && err != EPERM && err != EROFS) return false;
        std::error_code ec;
        folder = fs::temp_directory_path(ec);
        if (ec || MakeWorkshopIn(folder, name, &workshop) != 0) return false;
        package.workElsewhere = true;
    }
    if (::fchmod(workshop.get(), 0700) != 0) return false;
    package.workshop = folder / name;
    package.workshopFd = workshop.release();
    const fs::path pinned = "/proc/self/fd/" + std::to_string(package.workshopFd);
    package.work =
        (::access(pinned.c_str(), W_OK) == 0 ? pinned : package.workshop) / target.filename();
    return true;
}

UINT OpenForWriting(const fs::path& host, Package& package) {
    std::error_code ec;
    fs::path target = fs::canonical(host, ec);
    struct stat st {};
    if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_OPEN_FAILED;
    // The platform's read-only attribute (no write right for the owner) refuses every writer,
    // an administrator too, as it does on Windows.
    if (!(st.st_mode & S_IWUSR)) return ERROR_OPEN_FAILED;
    if (::access(target.c_str(), R_OK | W_OK) != 0) return ERROR_OPEN_FAILED;
    if (!MakeWorkshop(target, package)) return ERROR_OPEN_FAILED;
    package.target = target;

    ErrorGuard err;
    package.db = libmsi_database_new(target.c_str(), 0, package.work.c_str(), &err.error);
    if (!package.db) return FromLibmsi(err.error, ERROR_OPEN_FAILED);
    package.readOnly = false;
    return ERROR_SUCCESS;
}

// Gives the new file everything of the package but its bytes: owner, group, mode and every
// extended attribute (the access list and the platform's stored attributes among them). False
// when any of it cannot be given, as when a saver who is not the owner cannot give the file
// away: the package is then rewritten in place instead.
bool TakeOverIdentity(int fd, const fs::path& target, const struct stat& before) {
    if (::fchown(fd, before.st_uid, before.st_gid) != 0) return false;
    if (::fchmod(fd, before.st_mode & 07777) != 0) return false;
    const ssize_t size = ::listxattr(target.c_str(), nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::listxattr(target.c_str(), names.data(), names.size());
    if (got < 0) return false;
    names.resize(static_cast<std::size_t>(got));
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const char* name = names.c_str() + at;
        const ssize_t n = ::getxattr(target.c_str(), name, nullptr, 0);
        if (n < 0) return false;
        std::string value(static_cast<std::size_t>(n), '\0');
        const ssize_t m = ::getxattr(target.c_str(), name, value.data(), value.size());
        if (m < 0 || ::fsetxattr(fd, name, value.data(), static_cast<std::size_t>(m), 0) != 0)
            return false;
    }
    return true;
}

// Writes the checked copy over the package's own bytes, through the floor's in-place writer:
// the file keeps its identity, its other names see the new content, the space is taken before
// the first old byte is touched, and a failed write puts the old bytes back.
UINT RewriteInPlace(const fs::path& work, const fs::path& target) {
    const files::UniqueFd in(::open(work.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Win32FromErrno(errno);
    std::string bytes;
    if (const int err = files::ReadAll(in.get(), &bytes)) return Win32FromErrno(err);
    const files::UniqueFd folder(
        ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Win32FromErrno(errno);
    files::Walk how;
    how.access = O_RDWR;
    files::UniqueFd out;
    if (const int err = files::WalkBelow(folder.get(), {target.filename().native()}, how, &out))
        return Win32FromErrno(err);
    return Win32FromErrno(files::RewriteInPlace(out.get(), bytes));
}

}  // namespace

UINT MsiOpenDatabaseA(const char* path, UINT persist, MSIHANDLE* database) {
    if (!database) return ERROR_INVALID_PARAMETER;
    *database = 0;
    if (!path) return ERROR_INVALID_PARAMETER;
    if (persist != MSIDBOPEN_READONLY && persist != MSIDBOPEN_TRANSACT &&
        persist != MSIDBOPEN_DIRECT)
        return ERROR_INVALID_PARAMETER;
    if (!*path) return ERROR_OPEN_FAILED;
    std::optional<fs::path> host = HostPath(path);
    if (!host) return ERROR_OPEN_FAILED;

    auto package = std::make_shared<Package>();
    if (persist == MSIDBOPEN_READONLY) {
        ErrorGuard err;
        package->db =
            libmsi_database_new(host->c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err.error);
        if (!package->db) return FromLibmsi(err.error, ERROR_OPEN_FAILED);
    } else {
        UINT rc = OpenForWriting(*host, *package);
        if (rc != ERROR_SUCCESS) return rc;
    }
    *database = Register({Kind::Database, std::move(package)});
    return ERROR_SUCCESS;
}

UINT MsiDatabaseOpenViewA(MSIHANDLE database, const char* query, MSIHANDLE* view) {
    if (!query || !view) return ERROR_INVALID_PARAMETER;
    *view = 0;
    Handle* h = Find(database, Kind::Database);
    if (!h || h->package->broken) return ERROR_INVALID_HANDLE;
    const std::optional<UINT> markers = CountMarkers(query);
    if (!markers) return ERROR_BAD_QUERY_SYNTAX;
    ErrorGuard err;
    LibmsiQuery* q = libmsi_query_new(h->package->db, query, &err.error);
    if (!q) return ERROR_BAD_QUERY_SYNTAX;
    Handle v{Kind::View, h->package};
    v.query = q;
    v.markers = *markers;
    *view = Register(std::move(v));
    return ERROR_SUCCESS;
}

UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE record) {
    Handle* v = Find(view, Kind::View);
    if (!v || v->package->broken) return ERROR_INVALID_HANDLE;
    LibmsiRecord* params = nullptr;
    if (record != 0) {
        Handle* r = Find(record, Kind::Record);
        if (!r) return ERROR_INVALID_HANDLE;
        params = r->record;
    }
    if (v->markers > 0 && (!params || libmsi_record_get_field_count(params) < v->markers))
        return ERROR_FUNCTION_FAILED;
    ErrorGuard err;
    v->executed = false;
    if (!libmsi_query_execute(v->query, params, &err.error)) {
        UINT rc = FromLibmsi(err.error, ERROR_FUNCTION_FAILED);
        return rc == ERROR_INVALID_HANDLE ? rc : ERROR_FUNCTION_FAILED;
    }
    v->executed = true;
    return ERROR_SUCCESS;
}

UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
    if (!record) return ERROR_INVALID_PARAMETER;
    *record = 0;
    Handle* v = Find(view, Kind::View);
    if (!v || v->package->broken) return ERROR_INVALID_HANDLE;
    if (!v->executed) return ERROR_FUNCTION_FAILED;
    ErrorGuard err;
    LibmsiRecord* rec = libmsi_query_fetch(v->query, &err.error);
    if (!rec) return err.error ? ERROR_FUNCTION_FAILED : ERROR_NO_MORE_ITEMS;
    Handle r{Kind::Record};
    r.record = rec;
    *record = Register(std::move(r));
    return ERROR_SUCCESS;
}

MSIHANDLE MsiCreateRecord(UINT count) {
    if (count > 0xFFFF) return 0;
    LibmsiRecord* rec = libmsi_record_new(count);
    if (!rec) return 0;
    Handle r{Kind::Record};
    r.record = rec;
    return Register(std::move(r));
}

UINT MsiRecordSetStringA(MSIHANDLE record, UINT field, const char* value) {
    Handle* r = Find(record, Kind::Record);
    if (!r) return ERROR_INVALID_HANDLE;
    if (field > libmsi_record_get_field_count(r->record)) return ERROR_INVALID_PARAMETER;
    if (!libmsi_record_set_string(r->record, field, value ? value : ""))
        return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

UINT MsiRecordGetStringA(MSIHANDLE record, UINT field, char* buffer, DWORD* length) {
    Handle* r = Find(record, Kind::Record);
    if (!r) return ERROR_INVALID_HANDLE;
    if (!length) return ERROR_INVALID_PARAMETER;
    std::string text;
    if (field <= libmsi_record_get_field_count(r->record) &&
        !libmsi_record_is_null(r->record, field)) {
        gchar* s = libmsi_record_get_string(r->record, field);
        if (s) text = s;
        g_free(s);
    }
    DWORD size = *length;
    *length = static_cast<DWORD>(text.size());
    if (!buffer) return ERROR_SUCCESS;
    if (size == 0) return ERROR_MORE_DATA;
    std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return n < text.size() ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

UINT MsiDatabaseCommit(MSIHANDLE database) {
    Handle* h = Find(database, Kind::Database);
    if (!h) return ERROR_INVALID_HANDLE;
    Package& p = *h->package;
    if (p.readOnly) return ERROR_SUCCESS;
    if (p.broken) return ERROR_FUNCTION_FAILED;

    // "work" must appear only through a complete write, so that its presence afterwards
    // proves one; after a commit saved in place it is still the previous one.
    if (::unlink(p.work.c_str()) != 0 && errno != ENOENT) return Win32FromErrno(errno);

    {
        ErrorGuard err;
        if (!libmsi_database_commit(p.db, &err.error)) {
            p.broken = true;
            return FromLibmsi(err.error, ERROR_FUNCTION_FAILED);
        }
    }
    struct stat written {};
    if (::stat(p.work.c_str(), &written) != 0 || !S_ISREG(written.st_mode) ||
        written.st_size == 0) {
        p.broken = true;  // libmsi swallowed a write error (a full disk, a size limit)
        return ERROR_FUNCTION_FAILED;
    }
    {
        // Read the result back before it replaces the package.
        ErrorGuard err;
        LibmsiDatabase* check =
            libmsi_database_new(p.work.c_str(), LIBMSI_DB_FLAGS_READONLY, nullptr, &err.error);
        if (!check) {
            p.broken = true;
            return ERROR_FUNCTION_FAILED;
        }
        g_object_unref(check);
    }

    // A package with other names, or one whose folder takes no new file, is rewritten in place;
    // so is one whose owner, group, mode or access list the new file could not take over.
    // Otherwise the new file is renamed over it, which a crash cannot leave half done.
    struct stat now {};
    if (::stat(p.target.c_str(), &now) != 0) return Win32FromErrno(errno);
    bool inPlace = p.workElsewhere || now.st_nlink > 1;
    {
        const files::UniqueFd fd(::open(p.work.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return Win32FromErrno(errno);
        if (!inPlace) inPlace = !TakeOverIdentity(fd.get(), p.target, now);
        if (!inPlace && ::fsync(fd.get()) != 0) return Win32FromErrno(errno);
    }
    if (inPlace) return RewriteInPlace(p.work, p.target);
    // From the workshop held open into the package's folder, by descriptors.
    const files::UniqueFd folder(
        ::open(p.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Win32FromErrno(errno);
    const std::string name = p.target.filename().native();
    if (::renameat(p.workshopFd, name.c_str(), folder.get(), name.c_str()) != 0)
        return Win32FromErrno(errno);
    return Win32FromErrno(files::SyncFolder(folder.get()));
}

UINT MsiCloseHandle(MSIHANDLE handle) {
    if (handle == 0) return ERROR_SUCCESS;
    auto it = Handles().find(handle);
    if (it == Handles().end()) return ERROR_INVALID_HANDLE;
    Handle h = std::move(it->second);
    Handles().erase(it);
    if (h.query) g_object_unref(h.query);
    if (h.record) g_object_unref(h.record);
    h.package.reset();  // the package goes once its last view is closed too
    return ERROR_SUCCESS;
}

std::size_t OpenHandleCount() { return Handles().size(); }

}  // namespace plat::msi
