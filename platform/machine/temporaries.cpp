/*
 * Makes unique names for temporary files and later removes the ones left by processes that have
 * died. Name joins a stem with the process id, a per-process counter and a random number, and
 * NameBeside builds a hidden stem from a file's name and a tag. IsOfDeadWriter parses such a name
 * back and checks whether that process still runs, and RemoveDeadWriters deletes every match in a
 * folder. SweepWhenDue limits how often a folder is swept, through a shared ledger keyed by
 * process, device and inode.
 */
#include "platform/machine/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace plat::temporaries {
namespace {

// Room left in a name of at most 255 bytes for the tag and the process id, counter and random
// number after the file's own name.
constexpr std::size_t kMaxNameInTemporary = 160;

// Uses all eight bytes from getrandom, else a per-thread generator seeded once from random_device.
std::uint64_t RandomBits() {
    std::uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return rng();
}

// Reads the decimal digits at `at`; false when there are none.
bool Digits(std::string_view s, std::size_t& at, std::uint64_t* value) {
    const std::size_t start = at;
    std::uint64_t v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        // A run of more than 20 digits is refused, so such a name never counts as a dead writer's.
        if (at - start >= 20) return false;
        v = v * 10 + static_cast<std::uint64_t>(s[at++] - '0');
    }
    if (value) *value = v;
    return at > start;
}

// With the process id: a child made by fork starts with its parent's ledger.
std::string LedgerKey(dev_t dev, ino_t ino) {
    return std::to_string(::getpid()) + ":" + std::to_string(dev) + ":" + std::to_string(ino);
}

// Signal 0 only probes the process; any error but ESRCH, such as EPERM for another user's process,
// counts as running, so its files stay.
bool IsRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes a folder that holds only files (or links): what a dead writer used as its workshop.
void RemoveFolderOfFiles(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (DIR* d = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        // Names are gathered first and unlinked afterwards, so the folder is not changed while it
        // is being read.
        for (const std::string& n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

std::string Name(std::string_view stem) {
    static std::atomic<unsigned> counter{0};
    return std::string(stem) + std::to_string(::getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + "." + std::to_string(RandomBits());
}

std::string NameBeside(std::string_view name, std::string_view tag) {
    // For example, a 200-byte name is cut to 160 bytes, then moved back past any 10xxxxxx
    // continuation bytes so the cut lands on a character's first byte.
    std::size_t cut = std::min(name.size(), kMaxNameInTemporary);
    // Not inside a UTF-8 sequence.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    // Gives ".<name><tag><pid>.<counter>.<random>".
    return Name("." + std::string(name.substr(0, cut)) + std::string(tag));
}

bool IsOfDeadWriter(std::string_view entry, std::string_view stem) {
    if (!entry.starts_with(stem)) return false;
    std::size_t at = stem.size();
    std::uint64_t pid = 0;
    // After the stem the entry must be exactly digits, '.', digits, '.', digits.
    if (!Digits(entry, at, &pid) || at >= entry.size() || entry[at++] != '.') return false;
    if (!Digits(entry, at, nullptr) || at >= entry.size() || entry[at++] != '.') return false;
    if (!Digits(entry, at, nullptr) || at != entry.size()) return false;
    // The process's own files are never taken, nor a pid of 0 or one too large for pid_t.
    if (pid == 0 || pid > INT_MAX || static_cast<pid_t>(pid) == ::getpid()) return false;
    return !IsRunning(static_cast<pid_t>(pid));
}

bool IsBesideOfDeadWriter(std::string_view entry, std::string_view tag) {
    if (entry.empty() || entry[0] != '.' || tag.empty()) return false;
    // The last match of the tag ends the stem, so a name that contains the tag earlier still
    // parses.
    const std::size_t at = entry.rfind(tag);
    if (at == std::string_view::npos || at == 0) return false;
    return IsOfDeadWriter(entry, entry.substr(0, at + tag.size()));
}

std::size_t RemoveDeadWriters(const std::filesystem::path& folder, std::string_view tag) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    std::size_t entries = 0;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        ++entries;
        if (IsBesideOfDeadWriter(e->d_name, tag)) doomed.emplace_back(e->d_name);
    }
    for (const std::string& name : doomed) {
        // Unlinking a folder fails with EISDIR or EPERM, so it is emptied and removed instead.
        if (::unlinkat(::dirfd(d), name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
            RemoveFolderOfFiles(::dirfd(d), name.c_str());
    }
    ::closedir(d);
    // Counts every entry seen, removed ones included.
    return entries;
}

bool SweepLedger::Due(dev_t dev, ino_t ino) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(LedgerKey(dev, ino));
    if (it == map_.end()) return true;
    // With 10 entries at the last sweep the threshold is 64, so the 65th write is due; with 100
    // entries, the 101st.
    return ++it->second.writes > std::max<std::size_t>(it->second.entries, 64);
}

void SweepLedger::Swept(dev_t dev, ino_t ino, std::size_t entries) {
    std::lock_guard lock(mutex_);
    // Clearing the full ledger makes every folder due again.
    if (map_.size() >= 4096) map_.clear();
    map_[LedgerKey(dev, ino)] = Record{entries, 0};
}

SweepLedger& Sweeps() {
    static SweepLedger ledger;
    return ledger;
}

void SweepWhenDue(const std::filesystem::path& folder, std::string_view tag) {
    struct stat st {};
    // Keyed by device and inode, so different paths to one folder share a record.
    if (::stat(folder.c_str(), &st) != 0 || !Sweeps().Due(st.st_dev, st.st_ino)) return;
    Sweeps().Swept(st.st_dev, st.st_ino, RemoveDeadWriters(folder, tag));
}

}  // namespace plat::temporaries
