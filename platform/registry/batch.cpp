// Batches: a program writing many values at once. A batch takes the steps of a single write
// (value_file.cpp) for all its values together: every temporary written, one sync for all of
// them, each renamed in place under its folder's lock, each folder synced once. Other processes
// see none of a batch's values before its commit; a batch killed before the renames leaves the
// old values (and temporaries the next writer removes), one killed during them each value old
// or new.
//
// A key that a batch deletes goes at the commit, after the values are in place: renamed aside
// at one stroke and then emptied where the batch did not make it again, so that it is whole or
// gone; emptied of what the batch did not write again where it did, so that each value written
// again is old or new whenever the batch dies. A key made again takes the case it was made
// again in, as it would had the deletion taken effect at once.
#include "platform/registry/batch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <unordered_set>

#include "platform/files/floor.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/temporaries.h"
#include "platform/registry/entry_names.h"
#include "platform/registry/value_file.h"

namespace plat::reg::store {

namespace {

// A batch commits on its own once it holds this many values or bytes, so that a very large
// import keeps neither its whole list nor all its temporaries at once.
constexpr std::size_t kBatchMaxValues = 32768;
constexpr std::size_t kBatchMaxBytes = std::size_t{64} << 20;

}  // namespace

namespace {

// Counts the forks of this process (in the child), so that a child made in the middle of a
// batch does not go on with its parent's.
std::atomic<unsigned> g_forks{0};

// A batch belongs to the thread that began it.
thread_local BatchState t_batch;

}  // namespace

BatchState* ActiveBatch() {
    return t_batch.depth > 0 && t_batch.forks == g_forks.load(std::memory_order_relaxed) ? &t_batch
                                                                                         : nullptr;
}

// Whether the path `p` is the folder `dir` or lies below it.
bool IsWithin(const std::string& p, const std::string& dir) {
    return p.size() >= dir.size() && p.compare(0, dir.size(), dir) == 0 &&
           (p.size() == dir.size() || p[dir.size()] == '/');
}

// Whether a key folder is there in the batch's view: not within a key the batch deleted, or
// made again since.
bool IsAlive(const BatchState& batch, const fs::path& dir) {
    if (batch.doomed.empty() || batch.remade.count(dir.native())) return true;
    for (const auto& d : batch.doomed)
        if (IsWithin(dir.native(), d.native())) return false;
    return true;
}

// Drops what the batch holds for the folders at and below `dir` (their values are deleted with
// them): their temporaries go, and a folder made later under the same identity starts afresh.
void ForgetFolders(BatchState& batch, const fs::path& dir) {
    for (std::size_t i = 0; i < batch.folders.size(); ++i) {
        PendingFolder& f = batch.folders[i];
        if (!IsWithin(f.dir.native(), dir.native())) continue;
        for (const auto& [key, v] : f.values) ::unlink((f.dir / v.temp).c_str());
        batch.count -= f.values.size();
        f.values.clear();
        const auto slot = batch.folderIndex.find({f.dev, f.ino});
        if (slot != batch.folderIndex.end() && slot->second == i) batch.folderIndex.erase(slot);
        if (batch.openFd >= 0 && batch.openFolder == i) {
            ::close(batch.openFd);
            batch.openFd = -1;
        }
    }
    for (auto it = batch.remade.begin(); it != batch.remade.end();)
        it = IsWithin(it->first, dir.native()) ? batch.remade.erase(it) : std::next(it);
}

// The pending value of that name in the folder `dir`, and its folder; nullptr when the batch
// holds none.
PendingValue* FindPending(BatchState& batch, const fs::path& dir, std::string_view name,
                          PendingFolder** folder) {
    struct stat st {};
    if (batch.count == 0 || ::stat(dir.c_str(), &st) != 0) return nullptr;
    const auto f = batch.folderIndex.find({st.st_dev, st.st_ino});
    if (f == batch.folderIndex.end()) return nullptr;
    PendingFolder& pf = batch.folders[f->second];
    const auto it = pf.values.find(UpperCase(name));
    if (it == pf.values.end()) return nullptr;
    if (folder) *folder = &pf;
    return &it->second;
}

// After a writer added an entry to the folder it holds the lock of: outside a batch the entry
// is put on disk at once, in a batch with the others at its commit.
int FolderChanged(const FolderLock& lock) {
    if (BatchState* batch = ActiveBatch()) {
        dev_t dev = 0;
        ino_t ino = 0;
        if (lock.Identity(&dev, &ino)) batch->touched.emplace(std::make_pair(dev, ino), lock.Dir());
        return 0;
    }
    return lock.Sync();
}

namespace {

// Rewrites a batch's temporary with the name `storedName`, synced (the batch's one sync is
// over when this is needed); errno-style.
int Respell(const ValueFolder& folder, const PendingFolder& f, PendingValue& v,
            const std::string& storedName) {
    std::string raw;
    Value value;
    int err = ReadWholeFileAt(folder.Fd(), v.temp.c_str(), &raw);
    if (err != 0) return err;
    if (!ParseValueFile(raw, &value)) return EIO;
    const std::string temp = temporaries::Name(".t");
    err = files::WriteAside(folder.Fd(), temp, BuildValueFile(storedName, value.type, value.data),
                            0666, true);
    if (err != 0) return err;
    HandOverAt(f.owner, folder.Fd(), temp.c_str());
    ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
    v.temp = temp;
    v.storedName = storedName;
    return 0;
}

// Renames a batch's temporary over its value's file; the caller holds the folder's lock.
// `placed` receives the value's file.
LONG PutInPlace(const ValueFolder& folder, const PendingFolder& f, PendingValue& v,
                std::string* placed) {
    *placed = ValueFileName(v.name);
    // A value that was not there takes the upper-cased name's file, unless another writer has
    // made it meanwhile (writers of this version make no other file for it). One of a key made
    // again replaces whatever is there (below) without asking first.
    if (!v.existed && !v.anew &&
        ::renameat2(folder.Fd(), v.temp.c_str(), folder.Fd(), placed->c_str(), RENAME_NOREPLACE) ==
            0)
        return ERROR_SUCCESS;
    if (v.anew) {
        if (::renameat(folder.Fd(), v.temp.c_str(), folder.Fd(), placed->c_str()) == 0)
            return ERROR_SUCCESS;
        const int err = errno;
        ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
        return err == ENOENT ? ERROR_SUCCESS : StatusFromErrno(err);
    }
    std::string target;
    std::string storedName;
    const LONG rc = ValueTarget(folder, v.name, &target, &storedName);
    if (rc != ERROR_SUCCESS) {
        ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
        return rc;
    }
    // Another writer made the value in another case since it was written here: theirs stays.
    int err = storedName == v.storedName ? 0 : Respell(folder, f, v, storedName);
    if (err == 0 && ::renameat(folder.Fd(), v.temp.c_str(), folder.Fd(), target.c_str()) != 0)
        err = errno;
    *placed = target;
    if (err == 0) return ERROR_SUCCESS;
    ::unlinkat(folder.Fd(), v.temp.c_str(), 0);
    // A temporary gone with its key: the value was written and then deleted with the key.
    return err == ENOENT ? ERROR_SUCCESS : StatusFromErrno(err);
}

using Placed = std::map<std::string, std::unordered_set<std::string>>;

// Removes a key folder and everything below it at one stroke: renamed to a temporary name
// first (so that the key is whole or gone, also for a writer that dies here; a dead writer's
// temporary goes with a later sweep), then emptied.
LONG RemoveKeyAtOnce(const fs::path& dir) {
    const std::optional<std::string> name = KeyNameOfFolder(dir);
    const fs::path aside = dir.parent_path() / temporaries::Name(".k");
    if (::rename(dir.c_str(), aside.c_str()) != 0)
        return errno == ENOENT ? ERROR_SUCCESS : StatusFromErrno(errno);
    DropKeyAlias(dir, name);
    std::error_code ec;
    fs::remove_all(aside, ec);
    return ERROR_SUCCESS;
}

// A key made again (in the case `name`) takes that case: its folder is renamed to the entry of
// the name, and the index file of its upper-cased name leads there. A long name keeps its
// folder.
void RenameKeyFolder(const fs::path& dir, const std::string& name, const Hive& hive) {
    const std::string entry = KeyFolderName(name);
    const std::string old = dir.filename().native();
    if (entry == old || IsLongEntry(entry) || IsLongEntry(old)) return;
    const fs::path parent = dir.parent_path();
    FolderLock lock(parent);
    if (lock.Fd() < 0 ||
        ::renameat2(lock.Fd(), old.c_str(), lock.Fd(), entry.c_str(), RENAME_NOREPLACE) != 0)
        return;
    if (NeedsAlias(kKeyKind, name, entry))
        (void)ReplaceStoreFile(hive, parent, AliasName(kKeyKind, name), entry, true);
    else
        DropAlias(parent, lock.Fd(), kKeyKind, name, old);
}

// Empties a key that the batch deleted and made again of what it did not make or write in it
// again since: values not in `placed`, subkeys not made again (those made again are emptied
// the same way).
LONG Renew(const fs::path& dir, const std::map<std::string, std::pair<std::string, Hive>>& remade,
           const Placed& placed, std::map<std::pair<dev_t, ino_t>, fs::path>* touched) {
    std::vector<std::string> values;
    std::vector<std::string> keys;
    {
        DirReader reader(dir);
        if (reader.Error())
            return reader.Error() == ENOENT ? ERROR_SUCCESS : StatusFromErrno(reader.Error());
        while (const dirent* d = reader.Next()) {
            if (IsStoreEntry(d->d_name)) continue;
            if (IsValueEntry(d->d_name))
                values.emplace_back(d->d_name);
            else if (IsDirectoryEntry(dir, d))
                keys.emplace_back(d->d_name);
        }
    }
    LONG failure = ERROR_SUCCESS;
    const auto kept = placed.find(dir.native());
    {
        FolderLock lock(dir);
        for (const auto& v : values)
            if ((kept == placed.end() || !kept->second.count(v)) &&
                ::unlinkat(lock.Fd(), v.c_str(), 0) != 0 && errno != ENOENT &&
                failure == ERROR_SUCCESS)
                failure = StatusFromErrno(errno);
        dev_t dev = 0;
        ino_t ino = 0;
        if (lock.Identity(&dev, &ino)) touched->emplace(std::make_pair(dev, ino), dir);
    }
    for (const auto& k : keys) {
        const fs::path sub = dir / k;
        const auto again = remade.find(sub.native());
        const LONG rc =
            again == remade.end() ? RemoveKeyAtOnce(sub) : Renew(sub, remade, placed, touched);
        if (failure == ERROR_SUCCESS) failure = rc;
        if (again != remade.end()) RenameKeyFolder(sub, again->second.first, again->second.second);
    }
    return failure;
}

LONG ApplyDeletions(const std::vector<fs::path>& doomed,
                    const std::map<std::string, std::pair<std::string, Hive>>& remade,
                    const Placed& placed, std::map<std::pair<dev_t, ino_t>, fs::path>* touched) {
    LONG failure = ERROR_SUCCESS;
    for (const auto& d : doomed) {
        const auto again = remade.find(d.native());
        const LONG rc =
            again == remade.end() ? RemoveKeyAtOnce(d) : Renew(d, remade, placed, touched);
        if (failure == ERROR_SUCCESS) failure = rc;
        if (again != remade.end()) RenameKeyFolder(d, again->second.first, again->second.second);
        struct stat st {};
        if (::lstat(d.parent_path().c_str(), &st) == 0)
            touched->emplace(std::make_pair(st.st_dev, st.st_ino), d.parent_path());
    }
    return failure;
}

}  // namespace

// Puts every value of the batch in place: all their files on disk first, then each renamed
// over its value under its folder's lock, then the keys it deleted go (keeping what it made
// and wrote in them again), then the changed folders on disk. The status of the first failure;
// the other values are in place all the same.
LONG Commit(BatchState& batch) {
    LONG failure = std::exchange(batch.failure, ERROR_SUCCESS);
    auto fail = [&failure](LONG rc) {
        if (failure == ERROR_SUCCESS) failure = rc;
    };
    std::vector<PendingFolder> folders = std::move(batch.folders);
    std::vector<SyncItem> data = std::move(batch.files);
    auto touched = std::move(batch.touched);
    const std::vector<fs::path> doomed = std::move(batch.doomed);
    const auto remade = std::move(batch.remade);
    const std::size_t count = batch.count;
    batch.Clear();

    // Nothing replaces a value before it is on disk.
    int err = 0;
    if (data.size() + count <= kFewSyncs) {
        for (const auto& f : folders)
            for (const auto& [key, v] : f.values) data.push_back({f.dir / v.temp, f.dev});
        err = SyncEach(data, false);
    } else {
        for (const auto& f : folders) data.push_back({f.dir, f.dev});
        err = SyncFileSystems(data);
    }
    if (err != 0) {
        for (const auto& f : folders)
            for (const auto& [key, v] : f.values) ::unlink((f.dir / v.temp).c_str());
        fail(StatusFromErrno(err));
        return failure;
    }
    Placed placed;
    for (auto& f : folders) {
        if (f.values.empty()) continue;
        FolderLock lock(f.dir);
        dev_t dev = 0;
        ino_t ino = 0;
        // A folder deleted meanwhile took the temporaries with it, also one made again since.
        if (!lock.Identity(&dev, &ino) || dev != f.dev || ino != f.ino) continue;
        PrepareFolder(f.hive, f.dir, lock);
        const ValueFolder folder(lock);
        // Which files the values took matters only to a key deleted in the batch.
        auto* inPlace = doomed.empty() ? nullptr : &placed[f.dir.native()];
        std::string entry;
        for (auto& [key, v] : f.values) {
            if (const LONG rc = PutInPlace(folder, f, v, &entry); rc != ERROR_SUCCESS) fail(rc);
            if (inPlace) inPlace->insert(entry);
        }
        touched.emplace(std::make_pair(f.dev, f.ino), f.dir);
    }
    if (!doomed.empty()) fail(ApplyDeletions(doomed, remade, placed, &touched));
    std::vector<SyncItem> changed;
    for (const auto& [id, dir] : touched) changed.push_back({dir, id.first});
    if ((err = SyncAll(changed, true)) != 0) fail(StatusFromErrno(err));
    return failure;
}

// A value write inside a batch: its file is written at once, under a temporary name that it
// keeps until the commit.
LONG WriteBatched(BatchState& batch, const Hive& hive, const fs::path& dir, const struct stat& st,
                  std::string_view name, DWORD type, std::span<const std::uint8_t> data) {
    const auto [slot, added] =
        batch.folderIndex.emplace(std::make_pair(st.st_dev, st.st_ino), batch.folders.size());
    if (added) {
        if (!IsAlive(batch, dir)) {
            batch.folderIndex.erase(slot);
            return ERROR_KEY_DELETED;
        }
        // The index and the marker first, so that the look-ups below try at most two entries,
        // not every temporary of the batch.
        FolderLock lock(dir);
        const FolderFacts facts = PrepareFolder(hive, dir, lock);
        batch.folders.push_back(
            PendingFolder{dir, hive, OwnerOf(hive), st.st_dev, st.st_ino, facts, {}});
    }
    PendingFolder& f = batch.folders[slot->second];
    const ValueFolder folder(f.dir, batch.FolderFd(slot->second));
    if (folder.Fd() < 0) return errno == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(errno);
    std::string folded = UpperCase(name);
    const auto it = f.values.find(folded);
    std::string storedName;
    bool existed = false;
    const bool anew = batch.remade.count(f.dir.native()) != 0;
    if (it != f.values.end()) {
        storedName = it->second.storedName;
    } else if (anew) {
        storedName.assign(name);
    } else if (f.facts.valueFiles && !f.facts.olderValues &&
               !f.facts.valueFiles->count(ValueFileName(name))) {
        // Not there when the folder was read: new, unless another writer makes it meanwhile,
        // which the commit finds.
        storedName.assign(name);
    } else {
        // The commit looks again, under the folder's lock, wherever this found a value.
        std::string target;
        const LONG rc = ValueTarget(folder, name, &target, &storedName, f.facts, &existed);
        if (rc != ERROR_SUCCESS) return rc;
    }
    std::string temp = temporaries::Name(".t");
    const std::string content = BuildValueFile(storedName, type, data);
    const int err = files::WriteAside(folder.Fd(), temp, content, 0666, false);
    if (err != 0) return err == ENOENT ? ERROR_KEY_DELETED : StatusFromErrno(err);
    HandOverAt(f.owner, folder.Fd(), temp.c_str());
    if (it != f.values.end()) {
        ::unlinkat(folder.Fd(), it->second.temp.c_str(), 0);
        it->second.temp = std::move(temp);
    } else {
        f.values.emplace(std::move(folded), PendingValue{std::string(name), std::move(storedName),
                                                         std::move(temp), existed, anew});
        ++batch.count;
    }
    batch.bytes += content.size();
    if (batch.count >= kBatchMaxValues || batch.bytes >= kBatchMaxBytes) return Commit(batch);
    return ERROR_SUCCESS;
}

void BeginBatch() {
    // Counted in the child of every fork, so that a child does not go on with its parent's
    // batch (nor commit its temporaries).
    static const int counting =
        ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    (void)counting;
    const unsigned forks = g_forks.load(std::memory_order_relaxed);
    if (t_batch.forks != forks) {
        t_batch.Clear();  // its parent's
        t_batch.depth = 0;
        t_batch.failure = ERROR_SUCCESS;
        t_batch.forks = forks;
    }
    ++t_batch.depth;
}

LONG CommitBatch() {
    BatchState* batch = ActiveBatch();
    return batch ? Commit(*batch) : ERROR_SUCCESS;
}

LONG EndBatch() {
    if (t_batch.depth == 0) return ERROR_SUCCESS;
    BatchState* batch = ActiveBatch();
    --t_batch.depth;
    return batch && t_batch.depth == 0 ? Commit(*batch) : ERROR_SUCCESS;
}

}  // namespace plat::reg::store
