// The side of the run as root: it reads what a user's run sent and writes root's files from it,
// so every byte of the stream is somebody's attempt until checked. Each target's copy goes into
// a fresh folder of root's beside the target, closed to everybody, and takes the target's place
// only once it is whole; a stream that breaks any rule or limit leaves nothing of itself.
#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "launcher/core/Text.h"
#include "launcher/core/handover/HandOver.h"
#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/files/beneath.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"
#include "platform/machine/roots.h"
#include "platform/machine/temporaries.h"

namespace {

namespace fs = std::filesystem;
using plat::files::UniqueFd;
using Clock = std::chrono::steady_clock;

// A line of the stream holds a path or a request; Windows paths end far below this.
constexpr std::size_t kMaxLine = 8192;
// What a folder or a file costs besides its bytes.
constexpr std::uint64_t kEntryCost = 4096;
// Folders deeper than a Windows path can reach are no data folder.
constexpr int kMaxDepth = static_cast<int>(kMaxPath / 2);
// The tag of the fresh folders beside a target (plat::temporaries names).
constexpr std::string_view kFreshTag = ".handover";

// The stream, read up to a deadline.
class Reader {
  public:
    Reader(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    // The next line without its line break; false at the end of the stream, past kMaxLine or
    // past the deadline.
    bool Line(std::string* line) {
        line->clear();
        for (;;) {
            if (pos_ == len_ && !Fill()) return false;
            const char c = buf_[pos_++];
            if (c == '\n') return true;
            if (line->size() == kMaxLine) return false;
            line->push_back(c);
        }
    }
    // Hands the next `size` bytes to `sink` piece by piece; false when the stream ends first.
    template <typename Sink>
    bool Bytes(std::uint64_t size, Sink&& sink) {
        while (size > 0) {
            if (pos_ == len_ && !Fill()) return false;
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, len_ - pos_));
            sink(std::string_view(buf_.get() + pos_, n));
            pos_ += n;
            size -= n;
        }
        return true;
    }
    bool TimedOut() const { return timedOut_; }

  private:
    bool Fill() {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready =
                left.count() <= 0
                    ? 0
                    : ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000 * 60)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                if (Clock::now() < deadline_) continue;
                timedOut_ = true;
                return false;
            }
            if (ready < 0) return false;
            const ssize_t n = ::read(fd_, buf_.get(), kSize);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
    }

    static constexpr std::size_t kSize = 1 << 16;
    int fd_;
    Clock::time_point deadline_;
    std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kSize);
    std::size_t pos_ = 0, len_ = 0;
    bool timedOut_ = false;
};

// The names of a relative path in the stream; nothing when one could leave its folder.
std::optional<std::vector<std::string>> Names(std::string_view relative) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at <= relative.size()) {
        std::size_t end = relative.find('\\', at);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(at, end - at);
        if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
            name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
            return std::nullopt;
        names.emplace_back(name);
        at = end + 1;
    }
    if (names.empty()) return std::nullopt;
    return names;
}

bool ParseFileLine(std::string_view rest, std::string* relative, std::uint64_t* size,
                   long long* mtime) {
    const auto tab1 = rest.find('\t');
    const auto tab2 = tab1 == std::string_view::npos ? tab1 : rest.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return false;
    *relative = std::string(rest.substr(0, tab1));
    const std::string sizeText(rest.substr(tab1 + 1, tab2 - tab1 - 1));
    const std::string timeText(rest.substr(tab2 + 1));
    char* end = nullptr;
    errno = 0;
    *size = std::strtoull(sizeText.c_str(), &end, 10);
    if (sizeText.empty() || *end || errno || sizeText[0] == '-') return false;
    *mtime = std::strtoll(timeText.c_str(), &end, 10);
    return !timeText.empty() && !*end && !errno && *mtime >= 0;
}

// Whether a folder, opened, is root's and nobody else may change what is in it. With an
// extended access list the group bits are its mask, which limits every named entry too.
int RootsAlone(const plat::files::Reached& r) {
    return S_ISDIR(r.st.st_mode) && r.st.st_uid == 0 && (r.st.st_mode & (S_IWGRP | S_IWOTH)) == 0
               ? 0
               : EPERM;
}

// The bytes of a folder tree as root sees it, links not followed, up to `cap`.
std::uint64_t TreeBytes(int dir, std::uint64_t cap) {
    std::uint64_t total = 0;
    plat::files::TreeVisitor visit;
    visit.passOverErrors = true;
    visit.maxDepth = static_cast<std::size_t>(kMaxDepth);
    visit.entry = [&](const plat::files::TreeEntry& e) {
        if (S_ISREG(e.st.st_mode)) total += static_cast<std::uint64_t>(e.st.st_size);
        return total >= cap ? plat::files::TreeStep::Stop : plat::files::TreeStep::Enter;
    };
    (void)plat::files::WalkTree(dir, visit);
    return std::min(total, cap);
}

struct AclFree {
    void operator()(void* acl) const { acl_free(acl); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// A copy of `acl` where "other" has no right and, for a file, nobody may execute.
AclPtr Narrowed(acl_t acl, bool forFile) {
    AclPtr copy(acl_dup(acl));
    if (!copy) return copy;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(copy.get(), which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t perms;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) continue;
        if (tag == ACL_OTHER) acl_clear_perms(perms);
        if (forFile) acl_delete_perm(perms, ACL_EXECUTE);
        acl_set_permset(entry, perms);
    }
    return copy;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What the copy of a data folder gives whom: the group and the group's rights that the machine's
// data folder gives (its owning group, its mode, its access list and the list it hands down to
// new files), nothing for any other account.
class CopyRights {
  public:
    explicit CopyRights(const std::string& dataFolder) {
        UniqueFd dir;
        struct stat st {};
        if (plat::files::OpenFolder(dataFolder, &dir) != 0 || ::fstat(dir.get(), &st) != 0) return;
        group_ = st.st_gid;
        groupBits_ = st.st_mode & S_IRWXG;
        access_.reset(acl_get_fd(dir.get()));
        if (access_ && acl_equiv_mode(access_.get(), nullptr) == 0) access_.reset();
        defaults_.reset(acl_get_file(FdPath(dir.get()).c_str(), ACL_TYPE_DEFAULT));
        if (defaults_ && acl_entries(defaults_.get()) <= 0) defaults_.reset();
    }

    // Gives a folder of the copy, or a file (made by root, reached by nobody yet), its rights.
    bool Give(int fd, bool folder) const {
        const mode_t groupBits = folder ? groupBits_ : groupBits_ & (S_IRGRP | S_IWGRP);
        if (::fchown(fd, 0, group_) != 0 ||
            ::fchmod(fd, (folder ? S_IRWXU : S_IRUSR | S_IWUSR) | groupBits) != 0)
            return false;
        // A file gets what the folder hands down to new files; without that, what it has.
        acl_t own = folder ? access_.get() : defaults_ ? defaults_.get() : access_.get();
        if (own) {
            const AclPtr narrowed = Narrowed(own, !folder);
            if (!narrowed || acl_set_fd(fd, narrowed.get()) != 0) return false;
        }
        if (folder && defaults_) {
            const AclPtr narrowed = Narrowed(defaults_.get(), false);
            if (!narrowed ||
                acl_set_file(FdPath(fd).c_str(), ACL_TYPE_DEFAULT, narrowed.get()) != 0)
                return false;
        }
        return true;
    }

  private:
    gid_t group_ = 0;
    mode_t groupBits_ = 0;
    AclPtr access_;
    AclPtr defaults_;
};

// One target of the stream: where it goes, the fresh folder its copy is written into, and what
// the copy may be given.
struct Target {
    std::string folder;  // lower case, as accepted
    std::string letter;  // the kind of person whose data folder it replaces
    UniqueFd parent;     // the folder the target lies in, root's alone
    std::string name;    // the target's name in it (its spelling on disk when it exists)
    std::string fresh;   // the fresh folder's name beside it
    UniqueFd freshFd;
    std::unique_ptr<CopyRights> rights;
    // The folders made on the way to it, in order: a refused stream takes them away again.
    std::vector<std::pair<UniqueFd, std::string>> made;
};

class TakeOver {
  public:
    TakeOver(int fd, const std::function<std::string(std::string_view)>& machineDataFolder,
             const HandOverLimits& limits)
        : in_(fd, Clock::now() + limits.deadline),
          machineDataFolder_(machineDataFolder),
          limits_(limits) {}

    ~TakeOver() { DropFresh(); }

    TakenHandOver Run() {
        if (!ReadHeader()) return Refused("The hand-over was not understood");
        std::string line;
        bool ended = false;
        while (!stopped_ && in_.Line(&line)) {
            const auto space = line.find(' ');
            const std::string_view word = std::string_view(line).substr(0, space);
            const std::string_view rest = space == std::string::npos
                                              ? std::string_view()
                                              : std::string_view(line).substr(space + 1);
            if (word == "END") {
                ended = true;
                break;
            }
            if (word == "REQUEST") {
                TakeRequest(rest);
            } else if (word == "TREE") {
                BeginTree(rest);
            } else if (word == "DIR") {
                TakeFolder(rest);
            } else if (word == "FILE") {
                TakeFile(rest);
            } else {
                Stop("The hand-over holds a line of no known kind");
            }
        }
        if (stopped_) return Refused(stopReason_);
        if (in_.TimedOut()) return Refused("The hand-over did not arrive in time");
        if (!ended) return Refused("The hand-over ended early");
        PutInPlace();
        return std::move(taken_);
    }

  private:
    bool ReadHeader() {
        std::string line;
        return in_.Line(&line) && line == kHandOverHeader;
    }

    // A request is taken only as the machine's own values give it.
    void TakeRequest(std::string_view rest) {
        const auto tab = rest.find('\t');
        if (tab == std::string_view::npos) return Stop("A request of the hand-over is damaged");
        const std::string name = plat::UpperCase(rest.substr(0, tab));
        const std::string value(TrimSpaces(rest.substr(tab + 1)));
        if (name == "STARTADMINAPP") return;  // the tool's own start; nothing to do
        if (name == "SETDBPATHRIGHTS" && value == "1") {
            requests_[name] = value;
            return;
        }
        if ((name != "NEW_DB_PFAD_N" && name != "NEW_DB_PFAD_J") || value.size() > kMaxPath)
            return Refuse("The request " + name + " is not one a hand-over may make.");
        const std::string letter = name.substr(name.size() - 1);
        const std::string folder = machineDataFolder_(letter);
        const auto places = GetRepairPlaces(folder);
        if (!places || !plat::EqualsNoCase(value, places->targetFolder))
            return Refuse("The data folder " + value +
                          " was not taken over: the machine's data folder " + folder +
                          " is not repaired into it.");
        // Somebody's data in force is never written over, whichever kind of person's it is.
        for (const char* kind : {"N", "J"}) {
            if (plat::EqualsNoCase(TrimSpaces(machineDataFolder_(kind)), value))
                return Refuse("The data folder " + value +
                              " was not taken over: it is a data folder in use.");
        }
        requests_[name] = value;
        const std::string target = plat::LowerCase(value);
        if (!accepted_.count(target)) accepted_[target] = letter;
        budget_ = std::min(limits_.ceiling, budget_ + limits_.allowance +
                                                limits_.perDataFolderByte * DataBytes(folder));
    }

    std::uint64_t DataBytes(const std::string& dataFolder) {
        if (!counted_.insert(plat::LowerCase(TrimSpaces(dataFolder))).second) return 0;
        UniqueFd dir;
        if (plat::files::OpenFolder(dataFolder, &dir) != 0) return 0;
        return TreeBytes(dir.get(), limits_.ceiling);
    }

    void BeginTree(std::string_view rest) {
        current_ = nullptr;
        const std::string folder = plat::LowerCase(TrimSpaces(rest));
        const auto accepted = accepted_.find(folder);
        if (accepted == accepted_.end())
            return Stop("The hand-over brings a copy for " + folder + ", which was not taken");
        for (auto& t : targets_)
            if (t->folder == folder) return Stop("The hand-over brings " + folder + " twice");
        targets_.push_back(std::make_unique<Target>());
        Target& target = *targets_.back();
        target.folder = folder;
        target.letter = accepted->second;
        std::string why;
        if (!MakeFresh(target, &why)) return Stop("The data folder " + folder + " " + why);
        current_ = &target;
    }

    // Opens the folder the target lies in from the machine's drive C, making what is missing as
    // root's, every folder on the way root's alone; sets the target's name in it.
    UniqueFd OpenParent(Target& target, std::string* why) {
        const auto host = plat::ToHostPath(target.folder);
        const fs::path drivePath = plat::MachineRoot() / "drive_c";
        const fs::path relative =
            host ? host->lexically_normal().lexically_relative(drivePath) : fs::path();
        std::vector<std::string> names;
        for (const auto& part : relative)
            if (!part.empty() && part != ".") names.push_back(part.string());
        if (names.empty() || names.front() == "..") {
            *why = "is no folder on drive C.";
            return UniqueFd();
        }
        UniqueFd drive;
        plat::files::Walk how;
        how.folder = true;
        how.makeFolders = true;
        how.folderMode = 0755;
        how.rightsFromList = false;
        how.spell = [](int folder, const std::string& name) {
            const std::string found = plat::files::EntryName(folder, name);
            return found.empty() ? name : found;
        };
        // Every folder held on the way, to take away again what the walk made.
        std::vector<UniqueFd> held;
        how.judge = [&](const plat::files::Reached& r) {
            if (const int bad = RootsAlone(r)) return bad;
            if (r.made) {
                const int parent = r.index == 0 ? drive.get() : held.back().get();
                target.made.emplace_back(UniqueFd(::dup(parent)), r.name);
            }
            held.emplace_back(::dup(r.fd));
            return 0;
        };
        struct stat st {};
        UniqueFd at;
        std::size_t stopped = 0;
        const std::vector<std::string> above(names.begin(), names.end() - 1);
        int err = plat::files::OpenFolder("C:\\", &drive);
        if (!err && (::fstat(drive.get(), &st) != 0 ||
                     RootsAlone(plat::files::Reached{0, "C:", drive.get(), st, false}) != 0))
            err = EPERM;
        const bool walked = !err;
        if (walked) err = plat::files::WalkBelow(drive.get(), above, how, &at, nullptr, &stopped);
        if (err) {
            fs::path reached = "C:";
            for (std::size_t i = 0; walked && i <= stopped && i < above.size(); ++i)
                reached /= above[i];
            *why = err == EPERM ? "cannot be made: " + reached.string() + " is not root's alone."
                                : "cannot be made: " + std::string(std::strerror(err)) + ".";
            return UniqueFd();
        }
        target.name = plat::files::EntryName(at.get(), names.back());
        if (target.name.empty()) target.name = names.back();
        return at;
    }

    // Makes the fresh folder beside the target, closed to everybody, that the copy is written
    // into.
    bool MakeFresh(Target& target, std::string* why) {
        UniqueFd parent = OpenParent(target, why);
        if (!parent) return false;
        // What a killed run left beside the target goes first.
        plat::temporaries::RemoveDeadWriters(FdPath(parent.get()), kFreshTag);
        target.fresh = plat::temporaries::NameBeside(target.name, kFreshTag);
        plat::files::Walk how;
        how.folder = true;
        how.makeFolders = true;
        how.rightsFromList = false;
        // Made by this walk, or not used: the name is new and random.
        how.judge = [](const plat::files::Reached& r) { return r.made ? 0 : EEXIST; };
        const int err = plat::files::WalkBelow(parent.get(), {target.fresh}, how, &target.freshFd);
        if (err) {
            *why = "cannot be made: " + std::string(std::strerror(err)) + ".";
            // Nothing of this walk's is left under the name (one of somebody else's stays).
            target.fresh.clear();
            return false;
        }
        target.parent = std::move(parent);
        target.rights = std::make_unique<CopyRights>(machineDataFolder_(target.letter));
        return true;
    }

    // Charges an entry of `bytes` to the stream's budget and checks that the disk keeps room for
    // the users: root may write into the blocks reserved for it, which is no reason to.
    bool Afford(std::uint64_t bytes) {
        const std::uint64_t cost = bytes + kEntryCost;
        if (cost > budget_ - std::min(spent_, budget_)) {
            Stop("The copy for " + current_->folder +
                 " is much larger than the data folder it replaces");
            return false;
        }
        spent_ += cost;
        struct statvfs fsInfo {};
        if (::fstatvfs(current_->freshFd.get(), &fsInfo) != 0) return true;
        const std::uint64_t avail = std::uint64_t{fsInfo.f_bavail} * fsInfo.f_frsize;
        const std::uint64_t keep = std::min<std::uint64_t>(
            std::uint64_t{64} << 20, std::uint64_t{fsInfo.f_blocks} * fsInfo.f_frsize / 20);
        if (cost + keep > avail) {
            Stop("The copy for " + current_->folder + " does not fit on the disk");
            return false;
        }
        return true;
    }

    // Opens (making it when missing) the folders of `names` below the fresh folder, up to
    // `count` of them. Nobody but root reaches into the fresh folder.
    UniqueFd OpenInFresh(const std::vector<std::string>& names, std::size_t count) {
        plat::files::Walk how;
        how.folder = true;
        how.makeFolders = true;
        how.rightsFromList = false;
        how.judge = [this](const plat::files::Reached& r) {
            if (!r.made) return 0;
            if (!Afford(0)) return ECANCELED;
            return current_->rights->Give(r.fd, true) ? 0 : EPERM;
        };
        const std::vector<std::string> path(names.begin(), names.begin() + count);
        UniqueFd fd;
        if (plat::files::WalkBelow(current_->freshFd.get(), path, how, &fd) != 0) return UniqueFd();
        return fd;
    }

    bool Place(std::string_view relative, std::vector<std::string>* names) {
        if (!current_) {
            Stop("The hand-over brings a copy for no folder");
            return false;
        }
        auto parsed = Names(relative);
        if (!parsed || current_->folder.size() + relative.size() >= kMaxPath ||
            parsed->size() > static_cast<std::size_t>(kMaxDepth)) {
            Stop("The copy for " + current_->folder + " could not be written whole");
            return false;
        }
        *names = std::move(*parsed);
        return true;
    }

    void TakeFolder(std::string_view rest) {
        std::vector<std::string> names;
        if (!Place(rest, &names)) return;
        if (!OpenInFresh(names, names.size()) && !stopped_)
            Stop("The copy for " + current_->folder + " could not be written whole");
    }

    void TakeFile(std::string_view rest) {
        std::string relative;
        std::uint64_t size = 0;
        long long mtime = 0;
        if (!ParseFileLine(rest, &relative, &size, &mtime))
            return Stop("A file of the hand-over is damaged");
        std::vector<std::string> names;
        if (!Place(relative, &names) || !Afford(size)) return;
        const UniqueFd dir = OpenInFresh(names, names.size() - 1);
        if (!dir) {
            if (!stopped_) Stop("The copy for " + current_->folder + " could not be written whole");
            return;
        }
        bool complete = false;
        const int err = plat::files::WriteNewFile(dir.get(), names.back(), 0600, [&](int file) {
            int written = 0;
            complete = in_.Bytes(size, [&](std::string_view piece) {
                if (!written) written = plat::files::WriteAll(file, piece);
            });
            if (!complete) return EIO;
            if (written) return written;
            const timespec times[2] = {{0, UTIME_NOW},
                                       {static_cast<time_t>(mtime / 1000000000LL),
                                        static_cast<long>(mtime % 1000000000LL)}};
            if (::futimens(file, times) != 0) return errno;
            return current_->rights->Give(file, false) ? 0 : EPERM;
        });
        if (in_.TimedOut()) return Stop("The hand-over did not arrive in time");
        if (!complete) return Stop("The hand-over ended early");
        if (err != 0) Stop("The copy for " + current_->folder + " could not be written whole");
    }

    // Each whole copy takes its target's place; what was there (whoever made it) goes. Only the
    // requests of a target in place are carried out.
    void PutInPlace() {
        std::set<std::string> placed;
        for (const auto& t : targets_) {
            const int parent = t->parent.get();
            if (!t->rights->Give(t->freshFd.get(), true)) {
                Refuse("The data folder " + t->folder + " could not be given its rights.");
                continue;
            }
            bool traded = false;
            if (const int err = plat::files::PutFolderInPlace(parent, t->fresh, t->name, &traded);
                err && !traded) {
                Refuse("The data folder " + t->folder +
                       " could not take its place: " + std::strerror(err) + ".");
                continue;
            }
            // The fresh name now holds what stood in the target's place.
            if (traded) (void)plat::files::RemoveTree(parent, t->fresh);
            t->fresh.clear();
            t->made.clear();
            placed.insert(t->folder);
            taken_.completedTargets.push_back(t->folder);
        }
        for (const auto& [name, value] : requests_) {
            if (name != "SETDBPATHRIGHTS" && placed.count(plat::LowerCase(value)))
                taken_.requests[name] = value;
        }
        if (!taken_.requests.empty() && requests_.count("SETDBPATHRIGHTS"))
            taken_.requests["SETDBPATHRIGHTS"] = "1";
    }

    void Refuse(const std::string& why) {
        if (!taken_.refusal.empty()) taken_.refusal += "\n";
        taken_.refusal += why;
    }
    // Ends the reading: nothing of the stream is taken.
    void Stop(const std::string& why) {
        if (stopped_) return;
        stopped_ = true;
        stopReason_ = why;
    }
    TakenHandOver Refused(const std::string& why) {
        DropFresh();
        TakenHandOver refused;
        refused.refusal = taken_.refusal;
        if (!refused.refusal.empty()) refused.refusal += "\n";
        refused.refusal += why + "; nothing of it was taken over.";
        return refused;
    }
    // Removes the fresh folders that did not take their target's place, and the folders made
    // on the way to them.
    void DropFresh() {
        for (auto& t : targets_) {
            if (t->parent && !t->fresh.empty())
                (void)plat::files::RemoveTree(t->parent.get(), t->fresh);
            t->fresh.clear();
            for (auto it = t->made.rbegin(); it != t->made.rend(); ++it)
                ::unlinkat(it->first.get(), it->second.c_str(), AT_REMOVEDIR);
            t->made.clear();
        }
    }

    Reader in_;
    const std::function<std::string(std::string_view)>& machineDataFolder_;
    HandOverLimits limits_;
    std::map<std::string, std::string> requests_;  // accepted, before their copies arrived
    std::map<std::string, std::string> accepted_;  // target folder (lower case) -> letter
    std::set<std::string> counted_;                // data folders whose bytes are budgeted
    std::vector<std::unique_ptr<Target>> targets_;
    Target* current_ = nullptr;
    std::uint64_t budget_ = 0;
    std::uint64_t spent_ = 0;
    bool stopped_ = false;
    std::string stopReason_;
    TakenHandOver taken_;
};

}  // namespace

TakenHandOver TakeHandOver(int fd,
                           const std::function<std::string(std::string_view)>& machineDataFolder,
                           const HandOverLimits& limits) {
    return TakeOver(fd, machineDataFolder, limits).Run();
}
