#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <vector>

#include "platform/files/floor.h"

namespace plat::temporaries {
namespace {

// Room left in a name of at most 255 bytes for the tag and the process id, counter and random
// number after the file's own name.
constexpr std::size_t kMaxNameInTemporary = 160;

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

bool IsRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Whether the name after `stem` is "@" and the random digits of a name that NameUnnamed gives.
bool IsLockedForm(std::string_view entry, std::string_view stem) {
    if (!entry.starts_with(stem) || entry.size() <= stem.size() + 1 || entry[stem.size()] != '@')
        return false;
    std::size_t at = stem.size() + 1;
    return Digits(entry, at, nullptr) && at == entry.size();
}

// The lock that tells a sweep that a temporary's writer is at work: a write lock on one byte,
// the highest a lock can name, through an open file description of the writer's own. Locks of
// open file descriptions and the process-wide record locks that SQLite takes conflict wherever
// their ranges meet, whichever descriptor holds them, in one process as between two; a writer
// that hands its temporary to SQLite by name must therefore hold its lock where SQLite never
// locks. SQLite locks bytes near 1 GiB only (its pending, reserved and shared bytes); the last
// byte lies beyond any file's data and any byte that SQLite, or anything else of ours, locks.
// A whole-file lock of older versions covers that byte too, and their sweeps, which asked about
// the whole file, see this one.
struct flock OneByte(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = std::numeric_limits<off_t>::max();
    lock.l_len = 1;
    return lock;
}

// Whether somebody holds a lock on the entry: its writer, still at work. A link or anything but
// a file holds none. Asked on a descriptor of its own, which takes no lock.
bool IsLocked(int folder, const std::string& entry) {
    struct stat st {};
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return false;
    const files::UniqueFd fd(
        ::openat(folder, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return true;  // what cannot be asked is left alone
    struct flock probe = OneByte(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

// Takes the lock that tells a sweep that this temporary's writer is at work.
int HoldLock(int fd) {
    struct flock lock = OneByte(F_WRLCK);
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

// A file that a library keeps beside a temporary it writes by name, named after it: the
// temporary's name, "-" and a word of letters (SQLite's "-journal"). The temporary's name, or
// empty when `entry` is none.
std::string_view CompanionOf(std::string_view entry) {
    const std::size_t dash = entry.rfind('-');
    if (dash == std::string_view::npos || dash + 1 >= entry.size()) return {};
    for (std::size_t i = dash + 1; i < entry.size(); ++i)
        if (!std::isalpha(static_cast<unsigned char>(entry[i]))) return {};
    return entry.substr(0, dash);
}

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
        for (const std::string& n : names) ::unlinkat(::dirfd(d), n.c_str(), 0);
        ::closedir(d);
    } else {
        ::close(fd);
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// What a process puts into every name of the older form: its id and 64 random bits, both
// taken once, so that a name costs no system call (an import names one temporary per value).
// Another account cannot tell the bits in advance, so it cannot take the next name first; the
// counter keeps this process's names apart. A child made by fork takes its own.
struct ProcessMark {
    bool drawn = false;
    pid_t pid = 0;
    std::uint64_t bits = 0;
    std::uint64_t counter = 0;
};

std::mutex g_markMutex;
ProcessMark g_mark;

std::string NextMarked(std::string_view stem) {
    static const int watching =
        ::pthread_atfork([] { g_markMutex.lock(); }, [] { g_markMutex.unlock(); },
                         [] {
                             g_mark.drawn = false;
                             g_markMutex.unlock();
                         });
    (void)watching;
    std::uint64_t counter = 0;
    pid_t pid = 0;
    std::uint64_t bits = 0;
    {
        std::lock_guard lock(g_markMutex);
        if (!g_mark.drawn) g_mark = ProcessMark{true, ::getpid(), RandomBits(), 0};
        pid = g_mark.pid;
        bits = g_mark.bits;
        counter = g_mark.counter++;
    }
    std::string name(stem);
    name += std::to_string(pid);
    name += '.';
    name += std::to_string(counter);
    name += '.';
    name += std::to_string(bits);
    return name;
}

}  // namespace

std::string Name(std::string_view stem) { return NextMarked(stem); }

std::string NameBeside(std::string_view name, std::string_view tag) {
    std::size_t cut = std::min(name.size(), kMaxNameInTemporary);
    // Not inside a UTF-8 sequence.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return Name("." + std::string(name.substr(0, cut)) + std::string(tag));
}

bool IsOfDeadWriter(std::string_view entry, std::string_view stem) {
    if (!entry.starts_with(stem)) return false;
    std::size_t at = stem.size();
    std::uint64_t pid = 0;
    if (!Digits(entry, at, &pid) || at >= entry.size() || entry[at++] != '.') return false;
    if (!Digits(entry, at, nullptr) || at >= entry.size() || entry[at++] != '.') return false;
    if (!Digits(entry, at, nullptr) || at != entry.size()) return false;
    if (pid == 0 || pid > INT_MAX || static_cast<pid_t>(pid) == ::getpid()) return false;
    return !IsRunning(static_cast<pid_t>(pid));
}

bool IsBesideOfDeadWriter(std::string_view entry, std::string_view tag) {
    if (entry.empty() || entry[0] != '.' || tag.empty()) return false;
    const std::size_t at = entry.rfind(tag);
    if (at == std::string_view::npos || at == 0) return false;
    return IsOfDeadWriter(entry, entry.substr(0, at + tag.size()));
}

int NameUnnamed(int file, int folder, std::string_view stem, std::string* name) {
    // Locked before it has a name, so that no sweep sees it unlocked.
    if (const int err = HoldLock(file)) return err;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = std::string(stem) + "@" + std::to_string(RandomBits());
        const int err = files::LinkUnnamed(file, folder, candidate.c_str());
        if (err == EEXIST) continue;
        if (!err) *name = std::move(candidate);
        return err;
    }
    return EEXIST;
}

int MakeTemporary(int folder, std::string_view stem, mode_t mode, files::UniqueFd* file,
                  std::string* name) {
    const mode_t rights = files::CreationMode(folder, mode, false);
    files::UniqueFd made(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, rights));
    if (made) {
        if (const int err = NameUnnamed(made.get(), folder, stem, name)) return err;
        *file = std::move(made);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOSYS) return errno;
    // Without unnamed files the name comes first, in the older form: until the lock is taken its
    // process id, which runs, keeps a sweep away.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string candidate = Name(stem);
        files::UniqueFd fd(files::OpenName(folder, candidate, O_RDWR | O_CREAT | O_EXCL, rights));
        if (!fd && errno == EEXIST) continue;
        if (!fd) return errno;
        if (const int err = HoldLock(fd.get())) {
            ::unlinkat(folder, candidate.c_str(), 0);
            return err;
        }
        *name = std::move(candidate);
        *file = std::move(fd);
        return 0;
    }
    return EEXIST;
}

bool IsLeftover(int folder, std::string_view entry, std::string_view stem) {
    const std::string name(entry);
    if (IsLockedForm(entry, stem)) return !IsLocked(folder, name);
    if (IsOfDeadWriter(entry, stem)) return !IsLocked(folder, name);
    // A companion goes with its temporary: when that is gone, or is a leftover itself.
    const std::string_view base = CompanionOf(entry);
    if (base.empty() || !IsLockedForm(base, stem)) return false;
    struct stat st {};
    const std::string temporary(base);
    return (::fstatat(folder, temporary.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno == ENOENT) ||
           !IsLocked(folder, temporary);
}

std::string WriterStem(std::string_view name) {
    std::size_t cut = std::min(name.size(), kMaxNameInTemporary);
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return "." + std::string(name.substr(0, cut)) + ".~w";
}

std::size_t RemoveDeadWriters(int folder, std::initializer_list<std::string_view> tags) {
    const std::vector<std::string> names = files::FolderEntries(folder);
    for (const std::string& name : names) {
        if (name.empty() || name[0] != '.') continue;
        const bool doomed = std::any_of(tags.begin(), tags.end(), [&](std::string_view tag) {
            const std::size_t at = name.rfind(tag);
            return !tag.empty() && at != std::string::npos && at != 0 &&
                   IsLeftover(folder, name, std::string_view(name).substr(0, at + tag.size()));
        });
        if (!doomed) continue;
        if (::unlinkat(folder, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
            RemoveFolderOfFiles(folder, name.c_str());
    }
    return names.size();
}

std::size_t RemoveDeadWriters(int folder, std::string_view tag) {
    return RemoveDeadWriters(folder, {tag});
}

std::size_t RemoveDeadWriters(const std::filesystem::path& folder, std::string_view tag) {
    const files::UniqueFd fd(files::OpenTrustedFolder(folder));
    return fd ? RemoveDeadWriters(fd.get(), tag) : 0;
}

bool SweepLedger::Due(dev_t dev, ino_t ino) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(LedgerKey(dev, ino));
    if (it == map_.end()) return true;
    return ++it->second.writes > std::max<std::size_t>(it->second.entries, 64);
}

void SweepLedger::Swept(dev_t dev, ino_t ino, std::size_t entries) {
    std::lock_guard lock(mutex_);
    if (map_.size() >= 4096) map_.clear();
    map_[LedgerKey(dev, ino)] = Record{entries, 0};
}

SweepLedger& Sweeps() {
    static SweepLedger ledger;
    return ledger;
}

void SweepWhenDue(int folder, std::initializer_list<std::string_view> tags) {
    struct stat st {};
    if (::fstat(folder, &st) != 0 || !Sweeps().Due(st.st_dev, st.st_ino)) return;
    Sweeps().Swept(st.st_dev, st.st_ino, RemoveDeadWriters(folder, tags));
}

void SweepWhenDue(int folder, std::string_view tag) { SweepWhenDue(folder, {tag}); }

void SweepWhenDue(const std::filesystem::path& folder, std::string_view tag) {
    const files::UniqueFd fd(files::OpenTrustedFolder(folder));
    if (fd) SweepWhenDue(fd.get(), tag);
}

}  // namespace plat::temporaries
