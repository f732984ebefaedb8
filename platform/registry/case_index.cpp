// The case index of a key folder: how a name is found in whatever case it is asked for, and
// how a writer puts a folder in order so that a few look-ups suffice.
#include "platform/registry/case_index.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/temporaries.h"
#include "platform/registry/batch.h"
#include "platform/registry/entry_names.h"
#include "platform/registry/sweep.h"
#include "platform/registry/value_file.h"

namespace plat::reg::store {

using temporaries::Sweeps;

// The real name of the key folder `entry` in `dir`; false when it cannot be told.
bool KeyNameOfEntry(const fs::path& dir, const char* entry, std::string* name) {
    if (!IsLongEntry(entry)) {
        *name = Unescape(entry);
        return true;
    }
    std::string raw;
    if (ReadWholeFile(dir / entry / kKeyNameFile, &raw) != 0 || raw.empty()) return false;
    *name = std::move(raw);
    return true;
}

// The real name of a value entry: from its file name, or for a long name from the file.
bool ValueNameOfEntry(const fs::path& dir, const char* entry, std::string* name) {
    const std::string_view escaped = entry + 1;
    if (!IsLongEntry(escaped)) {
        *name = Unescape(escaped);
        return true;
    }
    std::string raw;
    Value v;
    if (ReadWholeFile(dir / entry, &raw) != 0 || !ParseValueFile(raw, &v)) return false;
    *name = std::move(v.name);
    return true;
}

// The entry an index file leads to; nothing when there is none (or it holds no entry name).
// The folder is `dirfd`, or the path `dir` where that is -1.
std::optional<std::string> ReadAlias(const fs::path& dir, int dirfd, char kind,
                                     std::string_view name) {
    std::string target;
    const int err = dirfd >= 0 ? ReadWholeFileAt(dirfd, AliasName(kind, name).c_str(), &target)
                               : ReadWholeFile(dir / AliasName(kind, name), &target);
    if (err != 0 || target.empty() || target.find('/') != std::string::npos || target == "." ||
        target == ".." || IsStoreEntry(target.c_str()) ||
        (kind == kValueKind) != IsValueEntry(target.c_str()))
        return std::nullopt;
    return target;
}

// Called by a writer holding the folder's lock. A folder without the marker (one of a hive
// written by an older version, one whose contents were just removed, or one indexed under an
// older case folding) is put in order: every key whose folder name needs an index file gets
// one, every value file of the older form takes the upper-cased name's file (the file holds the
// name in its own case, so nothing is lost), all of it on disk before the marker is written.
// From then on a name that is not where its upper-cased form or its index leads is not in the
// folder at all, in whatever case it is asked for. The same pass removes temporaries of dead
// writers. Says what it found.
FolderFacts PrepareFolder(const Hive& hive, const fs::path& dir, const FolderLock& lock) {
    const bool indexed = Exists(dir / kIndexMarker);
    dev_t dev = 0;
    ino_t ino = 0;
    const bool known = lock.Identity(&dev, &ino);
    const bool sweep = known && Sweeps().Due(dev, ino);
    if (indexed && !sweep) return {true, false, std::nullopt};
    std::vector<std::pair<char, std::string>> entries;
    std::vector<std::string> stale;
    std::vector<std::string> formerIndex;  // index files of older values, the older marker
    std::size_t count = 0;
    FolderFacts facts{indexed, false, std::unordered_set<std::string>()};
    {
        DirReader reader(dir);
        if (reader.Error()) return {indexed, !indexed, std::nullopt};
        while (const dirent* d = reader.Next()) {
            ++count;
            if (IsStoreEntry(d->d_name)) {
                if ((d->d_name[1] == 'c' && d->d_name[2] == kValueKind) ||
                    std::strcmp(d->d_name, kFormerIndexMarker) == 0)
                    formerIndex.emplace_back(d->d_name);
                if (sweep && IsStaleTemporary(reader.Fd(), d->d_name))
                    stale.emplace_back(d->d_name);
                continue;
            }
            if (IsValueEntry(d->d_name)) facts.valueFiles->emplace(d->d_name);
            if (!indexed && (!IsValueEntry(d->d_name) || !IsFoldedValueEntry(d->d_name)))
                entries.emplace_back(IsValueEntry(d->d_name) ? kValueKind : kKeyKind, d->d_name);
        }
    }
    RemoveTemporaries(dir, stale);
    if (sweep) Sweeps().Swept(dev, ino, count);
    if (indexed) return facts;
    std::vector<SyncItem> written;
    bool renamed = false;
    for (const auto& [kind, entry] : entries) {
        std::string name;
        if (kind == kValueKind) {
            // An older value's file: under its upper-cased name from now on. Where that file is
            // there already (two files of one name, left by a writer without the index), the
            // upper-cased one is the value, as a look-up finds it first.
            if (!ValueNameOfEntry(dir, entry.c_str(), &name)) continue;
            const std::string target = ValueFileName(name);
            if (target == entry) continue;
            if (::renameat2(lock.Fd(), entry.c_str(), lock.Fd(), target.c_str(),
                            RENAME_NOREPLACE) == 0) {
                facts.valueFiles->erase(entry);
                facts.valueFiles->insert(target);
                renamed = true;
            } else if (errno != EEXIST && errno != ENOENT) {
                return {false, true, std::nullopt};
            }
            continue;
        }
        if (!IsDir(dir / entry) || !KeyNameOfEntry(dir, entry.c_str(), &name) ||
            !NeedsAlias(kind, name, entry))
            continue;
        // Two entries of one name in different cases (left by a writer without the index) keep
        // the index of the first.
        if (auto target = ReadAlias(dir, -1, kind, name); target && Exists(dir / *target)) continue;
        if (ReplaceStoreFile(hive, dir, AliasName(kind, name), entry, false) != 0)
            return {false, true, std::nullopt};
        written.push_back({dir / AliasName(kind, name), dev});
    }
    // A marker on disk with an index file or a rename lost would hide a name: they go first.
    if (SyncAll(written, false) != 0 || (renamed && lock.Sync() != 0))
        return {false, true, std::nullopt};
    // Without the marker, the next writer tries again.
    facts.indexed = ReplaceStoreFile(hive, dir, kIndexMarker, "", false) == 0;
    if (facts.indexed)
        for (const auto& name : formerIndex) ::unlinkat(lock.Fd(), name.c_str(), 0);
    return facts;
}

// Before a writer adds a key whose folder name needs one: its index file.
LONG WriteAlias(const Hive& hive, const FolderLock& lock, char kind, std::string_view name) {
    const std::string entry = EntryAsGiven(kind, name);
    if (!NeedsAlias(kind, name, entry)) return ERROR_SUCCESS;
    BatchState* batch = ActiveBatch();
    const std::string alias = AliasName(kind, name);
    const int err = ReplaceStoreFile(hive, lock.Dir(), alias, entry, batch == nullptr);
    if (err != 0) return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    dev_t dev = 0;
    ino_t ino = 0;
    if (batch && lock.Identity(&dev, &ino)) batch->files.push_back({lock.Dir() / alias, dev});
    return ERROR_SUCCESS;
}

// After an entry is gone: its index file, when it still leads there.
void DropAlias(const fs::path& dir, int dirfd, char kind, std::string_view name,
               const std::string& entry) {
    if (!NeedsAlias(kind, name, entry)) return;
    if (auto target = ReadAlias(dir, dirfd, kind, name); target && *target == entry) {
        const std::string alias = AliasName(kind, name);
        if (dirfd >= 0)
            ::unlinkat(dirfd, alias.c_str(), 0);
        else
            ::unlink((dir / alias).c_str());
    }
}

// Finds the subkey folder of `dir` named `name` without regard to case. Tried without a scan:
// the name as asked, its upper-cased form, and where the index leads (whatever the case asked
// in, the index is the folded name's).
LONG FindSubkey(const fs::path& dir, std::string_view name, fs::path* result) {
    bool denied = false;
    const std::string asked = EntryAsGiven(kKeyKind, name);
    const std::string folded = FoldedEntry(kKeyKind, name);
    for (int step = 0; step < 3; ++step) {
        std::string entry;
        if (step == 0) {
            entry = asked;
        } else if (step == 1) {
            if (folded == asked) continue;
            entry = folded;
        } else {
            auto target = ReadAlias(dir, -1, kKeyKind, name);
            if (!target || *target == asked || *target == folded) continue;
            entry = std::move(*target);
        }
        fs::path candidate = dir / entry;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            denied = denied || errno == EACCES;
            continue;
        }
        // A link with the key's name (another account may plant one in a key open to everyone)
        // is never entered: the key cannot be opened, unless a folder of its own is found.
        if (S_ISLNK(st.st_mode)) {
            denied = true;
            continue;
        }
        std::string real;
        if (!S_ISDIR(st.st_mode) || !KeyNameOfEntry(dir, entry.c_str(), &real) ||
            !EqualsNoCase(real, name))
            continue;
        *result = std::move(candidate);
        return ERROR_SUCCESS;
    }
    if (denied) return ERROR_ACCESS_DENIED;
    if (Exists(dir / kIndexMarker)) return ERROR_FILE_NOT_FOUND;

    // A folder without the index: look at every entry.
    DirReader reader(dir);
    if (reader.Error()) return StatusFromErrno(reader.Error());
    while (const dirent* d = reader.Next()) {
        if (IsStoreEntry(d->d_name) || IsValueEntry(d->d_name)) continue;
        std::string real;
        if (!KeyNameOfEntry(dir, d->d_name, &real) || !EqualsNoCase(real, name)) continue;
        if (!IsDirectoryEntry(dir, d)) {
            denied = denied || d->d_type == DT_LNK;
            continue;
        }
        *result = dir / d->d_name;
        return ERROR_SUCCESS;
    }
    return denied ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
}

// Takes the value file `entry`, read as `raw` (or not, with the errno `readError`), when it
// holds the value `name`: an intact file of that name, or a damaged one whose file name (when it
// is not a long one) says it is that value. errno-style: ENOENT when the entry is missing or
// holds another value.
int TakeValueEntry(int readError, const std::string& raw, const std::string& entry,
                   std::string_view name, FoundValue* found) {
    FoundValue f;
    if (readError != 0) return readError == EINVAL ? ENOENT : readError;
    f.entry = entry;
    f.intact = ParseValueFile(raw, &f.value) && EqualsNoCase(f.value.name, name);
    const std::string_view escaped = std::string_view(entry).substr(1);
    if (!f.intact && (IsLongEntry(escaped) || !EqualsNoCase(Unescape(escaped), name)))
        return ENOENT;
    *found = std::move(f);
    return 0;
}

// Reads the value file `entry` of the folder `dirfd` when it holds the value `name` (see
// TakeValueEntry).
int ReadValueEntry(int dirfd, const std::string& entry, std::string_view name, FoundValue* found) {
    std::string raw;
    const int err = ReadWholeFileAt(dirfd, entry.c_str(), &raw);
    return TakeValueEntry(err, raw, entry, name, found);
}

// FindValue past its first step: `err` is what reading the upper-cased name's file `folded`
// gave.
LONG FindValueElsewhere(const ValueFolder& folder, std::string_view name, const std::string& folded,
                        int err, FoundValue* found, const FolderFacts& facts) {
    // The first error that is not "missing": a value that could not be read is not reported as
    // absent, as that would let a reader take a default or a writer make a second file.
    int failure = err == ENOENT ? 0 : err;
    auto note = [&failure](int e) {
        if (failure == 0 && e != ENOENT) failure = e;
    };
    if (facts.indexed || folder.Has(kIndexMarker)) {
        // Every value is under its upper-cased name. A writer that put the folder in order
        // since the first try renamed its values before it wrote the marker: one more try.
        if (!facts.indexed && failure == 0) {
            err = ReadValueEntry(folder.Fd(), folded, name, found);
            if (err == 0) return ERROR_SUCCESS;
            note(err);
        }
        return failure != 0 ? StatusFromReadErrno(failure) : ERROR_FILE_NOT_FOUND;
    }
    // A folder not yet put in order: the older form's file of the name as asked, where an index
    // file of an older version leads, and else every entry (an index file may have been lost).
    const std::string asked = EntryAsGiven(kValueKind, name);
    if (asked != folded) {
        err = ReadValueEntry(folder.Fd(), asked, name, found);
        if (err == 0) return ERROR_SUCCESS;
        note(err);
    }
    if (auto target = ReadAlias(folder.Path(), folder.Fd(), kValueKind, name);
        target && *target != folded && *target != asked) {
        err = ReadValueEntry(folder.Fd(), *target, name, found);
        if (err == 0) return ERROR_SUCCESS;
        note(err);
    }
    if (failure != 0) return StatusFromReadErrno(failure);
    DirReader reader(folder.Path());
    if (reader.Error()) return StatusFromReadErrno(reader.Error());
    while (const dirent* d = reader.Next()) {
        if (!IsValueEntry(d->d_name) || d->d_name == folded || d->d_name == asked) continue;
        err = ReadValueEntry(reader.Fd(), d->d_name, name, found);
        if (err == 0) return ERROR_SUCCESS;
        note(err);
    }
    return failure != 0 ? StatusFromReadErrno(failure) : ERROR_FILE_NOT_FOUND;
}

// Finds the file of value `name` in a folder without regard to case and reads it. Tried
// without a scan: the upper-cased name's file; then, where older hives may have left them, the
// file of the name as asked and where the index leads.
LONG FindValue(const ValueFolder& folder, std::string_view name, FoundValue* found,
               const FolderFacts& facts) {
    if (folder.Error()) return StatusFromErrno(folder.Error());
    const std::string folded = ValueFileName(name);
    const int err = ReadValueEntry(folder.Fd(), folded, name, found);
    if (err == 0) return ERROR_SUCCESS;
    return FindValueElsewhere(folder, name, folded, err, found, facts);
}

// Where value `name` is written in a folder, and the name its file holds: the file of the
// value that is there, keeping the case that value was created in; else a new file under the
// upper-cased name, holding the name as given.
LONG ValueTarget(const ValueFolder& folder, std::string_view name, std::string* target,
                 std::string* storedName, const FolderFacts& facts, bool* existed) {
    FoundValue found;
    const LONG rc = FindValue(folder, name, &found, facts);
    if (existed) *existed = rc == ERROR_SUCCESS;
    if (rc == ERROR_FILE_NOT_FOUND) {
        *target = ValueFileName(name);
        storedName->assign(name);
        return ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS) return rc;
    *target = found.entry;
    if (found.intact)
        *storedName = found.value.name;
    else if (found.entry == ValueFileName(name))
        storedName->assign(name);  // a damaged file took its name's case with it
    else
        *storedName = Unescape(std::string_view(found.entry).substr(1));  // an older file's name
    return ERROR_SUCCESS;
}

// After a key folder is gone: the index file in its parent that led to it.
void DropKeyAlias(const fs::path& dir, const std::optional<std::string>& name) {
    if (!name) return;
    const fs::path parent = dir.parent_path();
    FolderLock lock(parent);
    DropAlias(parent, -1, kKeyKind, *name, dir.filename().native());
}

std::optional<std::string> KeyNameOfFolder(const fs::path& dir) {
    std::string name;
    if (!KeyNameOfEntry(dir.parent_path(), dir.filename().c_str(), &name)) return std::nullopt;
    return name;
}

}  // namespace plat::reg::store
