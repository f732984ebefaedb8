// The registry store: keys as folders, values as files. The parts, each beside its own piece
// of the on-disk format:
//
//   entry_names   the layout of a hive: the names of key folders, value files and the store's
//                 own files
//   value_file    the format of a value's file and its check sum
//   case_index    finding a name in whatever case it is asked for; putting a folder in order
//   folder_lock   writers of one folder taking turns
//   store_io      reading, writing and syncing through descriptors
//   batch         many values written at once, and keys deleted at the batch's commit
//   sweep         the temporaries of writers that no longer run
//
// This file holds the operations that registry.cpp calls.
#include "platform/registry/registry_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/temporaries.h"
#include "platform/registry/batch.h"
#include "platform/registry/case_index.h"
#include "platform/registry/entry_names.h"
#include "platform/registry/folder_lock.h"
#include "platform/registry/store_io.h"
#include "platform/registry/value_file.h"

namespace plat::reg::store {

std::vector<std::string_view> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

namespace {

// Follows `components` down from `dir` in the case they are given, each a folder itself and no
// link; false where one is missing or is something else.
bool WalkAsAsked(const fs::path& dir, const std::vector<std::string_view>& components,
                 fs::path* exact) {
    *exact = dir;
    int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (auto c : components) {
        if (fd < 0) return false;
        const std::string entry = KeyFolderName(c);
        const int next = ::openat(fd, entry.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        *exact /= entry;
    }
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Adds the subkey folder for `name` to the folder whose lock the caller holds, and finds it.
LONG MakeSubkey(const Hive& hive, const FolderLock& lock, std::string_view name, fs::path* result) {
    const fs::path& dir = lock.Dir();
    LONG rc = WriteAlias(hive, lock, kKeyKind, name);
    if (rc != ERROR_SUCCESS) return rc;
    BatchState* batch = ActiveBatch();
    const std::string entry = KeyFolderName(name);
    const fs::path next = dir / entry;
    if (!IsLongEntry(entry)) {
        if (::mkdir(next.c_str(), 0777) == 0) {
            HandOver(hive, next);
        } else if (errno != EEXIST) {
            return StatusFromErrno(errno);
        } else if (!IsDir(next)) {
            return ERROR_ACCESS_DENIED;  // a link or a file has the key's name: never entered
        }
    } else {
        // The real name must be in place before the folder can be found.
        const fs::path temp = dir / temporaries::Name(".k");
        if (::mkdir(temp.c_str(), 0777) != 0) return StatusFromErrno(errno);
        const fs::path nameFile = temp / kKeyNameFile;
        int err = 0;
        {
            const files::UniqueFd made(OpenKeyFolder(temp, O_RDONLY));
            err = made ? files::WriteAside(made.get(), kKeyNameFile, name, 0666, batch == nullptr)
                       : errno;
            if (err == 0 && batch == nullptr) err = files::SyncFolder(made.get());
        }
        if (err != 0) {
            std::error_code ec;
            fs::remove_all(temp, ec);
            return StatusFromErrno(err);
        }
        HandOver(hive, nameFile);
        HandOver(hive, temp);
        if (::rename(temp.c_str(), next.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(temp, ec);  // a folder of that name is there already
        } else if (batch) {
            struct stat st {};
            if (::stat(next.c_str(), &st) == 0) {
                batch->files.push_back({next / kKeyNameFile, st.st_dev});
                batch->touched.emplace(std::make_pair(st.st_dev, st.st_ino), next);
            }
        }
    }
    // A key that was made is on disk when its creator returns (or its batch commits).
    if (const int err = FolderChanged(lock); err != 0) return StatusFromErrno(err);
    return FindSubkey(dir, name, result);
}

bool LessNoCase(const std::string& a, const std::string& b) { return UpperCase(a) < UpperCase(b); }

}  // namespace

LONG ResolveKey(const fs::path& dir, const std::vector<std::string_view>& components,
                fs::path* result) {
    // Fast path: every component in the case it is asked for. Below a key folder only key
    // folders carry key names, so a searchable folder of that name, reached through no link,
    // is the key.
    // A key that this thread's batch deleted is not there for it.
    const BatchState* batch = ActiveBatch();
    fs::path exact;
    if (WalkAsAsked(dir, components, &exact)) {
        if (batch && !IsAlive(*batch, exact)) return ERROR_FILE_NOT_FOUND;
        if (::faccessat(AT_FDCWD, exact.c_str(), X_OK, AT_EACCESS) == 0) {
            *result = std::move(exact);
            return ERROR_SUCCESS;
        }
        if (errno == EACCES) return ERROR_ACCESS_DENIED;
    }
    fs::path cur = dir;
    for (auto c : components) {
        fs::path next;
        const LONG rc = FindSubkey(cur, c, &next);
        if (rc != ERROR_SUCCESS) return rc;
        cur = std::move(next);
    }
    if (batch && !IsAlive(*batch, cur)) return ERROR_FILE_NOT_FOUND;
    // A key whose folder may not be entered cannot be opened at all, as on Windows.
    if (::faccessat(AT_FDCWD, cur.c_str(), X_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
    *result = std::move(cur);
    return ERROR_SUCCESS;
}

LONG CreateKey(const Hive& hive, const fs::path& dir,
               const std::vector<std::string_view>& components, fs::path* result) {
    const LONG existing = ResolveKey(dir, components, result);
    if (existing != ERROR_FILE_NOT_FOUND) return existing;
    fs::path cur = dir;
    for (auto c : components) {
        fs::path next;
        LONG rc = FindSubkey(cur, c, &next);
        if (rc == ERROR_FILE_NOT_FOUND) {
            FolderLock lock(cur);
            PrepareFolder(hive, cur, lock);
            rc = FindSubkey(cur, c, &next);  // another writer may have made it meanwhile
            if (rc == ERROR_FILE_NOT_FOUND) rc = MakeSubkey(hive, lock, c, &next);
        }
        if (rc != ERROR_SUCCESS) return rc;
        cur = std::move(next);
        // A key that this thread's batch deleted is made again: what the batch writes into it
        // from now on stays at the commit, the rest goes.
        if (BatchState* batch = ActiveBatch(); batch && !IsAlive(*batch, cur))
            batch->remade[cur.native()] = {std::string(c), hive};
    }
    if (::faccessat(AT_FDCWD, cur.c_str(), X_OK, AT_EACCESS) != 0) return StatusFromErrno(errno);
    *result = std::move(cur);
    return ERROR_SUCCESS;
}

LONG ReadValue(const fs::path& dir, std::string_view name, Value* result) {
    // The batch of this thread shows its own values before they are in place.
    if (BatchState* batch = ActiveBatch()) {
        std::string raw;
        Value v;
        if (const PendingValue* p = FindPending(*batch, dir, name);
            p && ReadWholeFile(dir / p->temp, &raw) == 0 && ParseValueFile(raw, &v)) {
            *result = std::move(v);
            return ERROR_SUCCESS;
        }
    }
    // Most values are where their upper-cased name leads: one open. A miss there is not read
    // again when the folder is searched.
    const std::string folded = ValueFileName(name);
    std::string raw;
    FoundValue found;
    const int err = TakeValueEntry(ReadWholeFile(dir / folded, &raw), raw, folded, name, &found);
    if (err == 0 && found.intact) {
        *result = std::move(found.value);
        return ERROR_SUCCESS;
    }
    const ValueFolder folder(dir);
    if (folder.Error()) return StatusFromErrno(folder.Error());
    if (err != 0) {
        const LONG rc = FindValueElsewhere(folder, name, folded, err, &found);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (!found.intact) return ERROR_FILE_NOT_FOUND;
    *result = std::move(found.value);
    return ERROR_SUCCESS;
}

LONG WriteValue(const Hive& hive, const fs::path& dir, std::string_view name, DWORD type,
                std::span<const std::uint8_t> data) {
    if (name.size() > 0xFFFFFFFFu - 64 || data.size() > kMaxValueFile - 64 - name.size())
        return ERROR_INVALID_PARAMETER;
    struct stat st {};
    BatchState* batch = ActiveBatch();
    // A script writes the values of one key together: the folder the batch wrote last is open
    // and known, and needs no new look.
    if (const PendingFolder* last = batch ? batch->LastFolder() : nullptr;
        last && last->dir == dir) {
        st.st_dev = last->dev;
        st.st_ino = last->ino;
        return WriteBatched(*batch, hive, dir, st, name, type, data);
    }
    if (::stat(dir.c_str(), &st) != 0)
        return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
    if (batch) return WriteBatched(*batch, hive, dir, st, name, type, data);
    FolderLock lock(dir);
    PrepareFolder(hive, dir, lock);
    const ValueFolder folder(lock);
    std::string target;
    std::string storedName;
    const LONG rc = ValueTarget(folder, name, &target, &storedName);
    if (rc != ERROR_SUCCESS) return rc;
    // Written aside, synced and named into place by the floor's writer: the value is on disk
    // under its name, whole, when the call returns.
    const Owner owner = OwnerOf(hive);
    const std::string content = BuildValueFile(storedName, type, data);
    const int err = files::WriteWholeFile(folder.Fd(), target, 0666, [&](int file) {
        if (owner.handOver && ::fchown(file, owner.uid, owner.gid) != 0) return errno;
        return files::WriteAll(file, content);
    });
    return err == 0 ? ERROR_SUCCESS : err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
}

LONG DeleteValue(const fs::path& dir, std::string_view name) {
    // A value this thread's batch still holds goes with its temporary.
    bool cancelled = false;
    if (BatchState* batch = ActiveBatch()) {
        PendingFolder* f = nullptr;
        if (const PendingValue* p = FindPending(*batch, dir, name, &f)) {
            cancelled = ::unlink((dir / p->temp).c_str()) == 0;
            f->values.erase(UpperCase(name));
            --batch->count;
        }
    }
    FolderLock lock(dir);
    const ValueFolder folder(lock);
    FoundValue found;
    const LONG rc = FindValue(folder, name, &found);
    if (rc == ERROR_FILE_NOT_FOUND && cancelled) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    if (::unlinkat(folder.Fd(), found.entry.c_str(), 0) != 0) return StatusFromErrno(errno);
    std::string real;
    if (found.intact)
        real = found.value.name;
    else
        real = Unescape(std::string_view(found.entry).substr(1));
    DropAlias(dir, folder.Fd(), kValueKind, real, found.entry);
    return ERROR_SUCCESS;
}

LONG ListSubkeys(const fs::path& dir, std::vector<std::string>* names) {
    // A listing shows what is in place: keys that this thread's batch deleted go first.
    if (BatchState* batch = ActiveBatch(); batch && !batch->doomed.empty()) {
        const LONG rc = Commit(*batch);
        if (batch->failure == ERROR_SUCCESS) batch->failure = rc;
    }
    DirReader reader(dir);
    if (reader.Error()) return StatusFromReadErrno(reader.Error());
    names->clear();
    while (const dirent* d = reader.Next()) {
        if (IsStoreEntry(d->d_name) || IsValueEntry(d->d_name) || !IsDirectoryEntry(dir, d))
            continue;
        std::string name;
        if (KeyNameOfEntry(dir, d->d_name, &name)) names->push_back(std::move(name));
    }
    std::sort(names->begin(), names->end(), LessNoCase);
    return ERROR_SUCCESS;
}

LONG ListValues(const fs::path& dir, std::vector<Value>* values) {
    // A listing shows what is in place: what this thread's batch holds goes there first (a
    // failure is reported by the batch's own commit).
    if (BatchState* batch = ActiveBatch(); batch && batch->count > 0) {
        const LONG rc = Commit(*batch);
        if (batch->failure == ERROR_SUCCESS) batch->failure = rc;
    }
    DirReader reader(dir);
    if (reader.Error()) return StatusFromReadErrno(reader.Error());
    values->clear();
    // In a folder put in order a value file of another form is none of the store's: a look-up
    // would not find it.
    struct stat st {};
    const bool marked = ::fstatat(reader.Fd(), kIndexMarker, &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::string raw;
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name) || (marked && !IsFoldedValueEntry(d->d_name))) continue;
        Value v;
        const int err = ReadWholeFileAt(reader.Fd(), d->d_name, &raw);
        // A value deleted since the folder was read is not there; a damaged one reads as
        // missing; any other failure leaves the listing incomplete, and is reported.
        if (err != 0 && err != ENOENT && err != EINVAL) {
            values->clear();
            return StatusFromReadErrno(err);
        }
        if (err == 0 && ParseValueFile(raw, &v)) values->push_back(std::move(v));
    }
    std::sort(values->begin(), values->end(),
              [](const Value& a, const Value& b) { return LessNoCase(a.name, b.name); });
    return ERROR_SUCCESS;
}

LONG DeleteKeyFolder(const fs::path& dir) {
    // Its values go with it, also those this thread's batch holds.
    if (BatchState* batch = ActiveBatch()) ForgetFolders(*batch, dir);
    const std::optional<std::string> name = KeyNameOfFolder(dir);
    // A writer may add a value between emptying and removing; try a few times.
    for (int attempt = 0; attempt < 5; ++attempt) {
        {
            FolderLock lock(dir);
            DirReader reader(dir);
            if (reader.Error()) return StatusFromErrno(reader.Error());
            std::vector<fs::path> doomed;
            while (const dirent* d = reader.Next()) {
                if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
                if (!IsStoreEntry(d->d_name) && !IsValueEntry(d->d_name) &&
                    IsDirectoryEntry(dir, d))
                    return ERROR_ACCESS_DENIED;  // Windows refuses a key with subkeys
                doomed.push_back(dir / d->d_name);
            }
            // The marker goes first: a folder without it is searched entry by entry, so a
            // value is found while its index file may already be gone.
            ::unlink((dir / kIndexMarker).c_str());
            for (const auto& p : doomed) {
                std::error_code ec;
                fs::remove_all(p, ec);
                if (ec && ec.value() != ENOENT) return StatusFromErrno(ec.value());
            }
        }
        if (::rmdir(dir.c_str()) == 0) {
            DropKeyAlias(dir, name);
            return ERROR_SUCCESS;
        }
        if (errno != ENOTEMPTY && errno != EEXIST) return StatusFromErrno(errno);
    }
    return ERROR_ACCESS_DENIED;
}

LONG DeleteKeyTree(const fs::path& dir, bool removeSelf) {
    if (BatchState* batch = ActiveBatch()) {
        ForgetFolders(*batch, dir);
        // A batch deletes a key at its commit, after its values are in place: a script that
        // deletes a key and writes it again, killed at any moment, leaves each of its values old
        // or new, never the key emptied.
        if (removeSelf) {
            batch->doomed.push_back(dir);
            return ERROR_SUCCESS;
        }
    }
    const std::optional<std::string> name = removeSelf ? KeyNameOfFolder(dir) : std::nullopt;
    std::error_code ec;
    {
        FolderLock lock(dir);
        fs::directory_iterator it(dir, ec);
        if (ec) return StatusFromErrno(ec.value());
        ::unlink((dir / kIndexMarker).c_str());  // first, as above
        for (const auto& entry : it) {
            fs::remove_all(entry.path(), ec);
            if (ec && ec.value() != ENOENT) return StatusFromErrno(ec.value());
        }
    }
    if (removeSelf) {
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return StatusFromErrno(errno);
        DropKeyAlias(dir, name);
    }
    return ERROR_SUCCESS;
}

LONG EnsureFolder(const fs::path& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? ERROR_SUCCESS : ERROR_BADKEY;
    if (errno != ENOENT) return StatusFromErrno(errno);
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        const LONG rc = EnsureFolder(dir.parent_path(), 0777);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return StatusFromErrno(errno);
    return ERROR_SUCCESS;
}

}  // namespace plat::reg::store
