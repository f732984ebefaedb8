/*
 * Carries a user's requests for the machine's data folder, with staged copies of those folders'
 * contents, from the user's run to a run as root over one file descriptor. WriteHandOver writes a
 * line stream: the header, REQUEST name-tab-value lines, then for each target a TREE line followed
 * by DIR and FILE entries, each FILE line followed by exactly its announced bytes, then END.
 * TakeHandOver reads that stream and accepts only folder requests that GetRepairPlaces names as
 * the repair target of the machine's data folder. It rebuilds each accepted tree below drive_c
 * without following links, and reports a folder as completed only when its whole copy was written
 * and END arrived.
 */
#include "launcher/core/virtualization/HandOver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "launcher/core/Text.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/files/beneath.h"
#include "platform/machine/machine.h"

namespace {

namespace fs = std::filesystem;

// The first line of every stream; TakeHandOver refuses a stream whose first line differs, before
// it reads anything else.
constexpr std::string_view kHeader = "VELQUOR-HANDOVER 1";
// A line of the stream holds a path or a request; Windows paths end far below this.
constexpr std::size_t kMaxLine = 8192;

// --- the user's side ----------------------------------------------------------------------------

bool WriteAll(int fd, std::string_view data) { return plat::files::WriteAll(fd, data) == 0; }

// Joins the parts of p below base with backslashes, the separator Names splits on: base /h/s and p
// /h/s/a/b.txt give a\b.txt.
std::string Relative(const fs::path& base, const fs::path& p) {
    std::string out;
    for (const auto& part : p.lexically_relative(base)) {
        if (!out.empty()) out += '\\';
        out += part.string();
    }
    return out;
}

bool WriteFile(int fd, const fs::path& file, const std::string& relative) {
    // O_NOFOLLOW and the S_ISREG check on the opened descriptor turn a link or a non-regular file
    // into a failure, so WriteTree stops rather than send it.
    const int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) ::close(in);
        return false;
    }
    // The modification time in whole nanoseconds, which PlaceFile splits back into seconds and
    // nanoseconds: 2 s and 5 ns give 2000000005.
    const long long mtime =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    bool ok = WriteAll(fd, "FILE " + relative + "\t" + std::to_string(st.st_size) + "\t" +
                               std::to_string(mtime) + "\n");
    // Exactly the announced size goes out, whatever happens to the file meanwhile.
    char buf[1 << 16];
    // A file that shrank ends the read early (n is 0) and fails; bytes past the announced size are
    // never read, because the reader relies on the FILE line's size to find the next line.
    for (off_t left = st.st_size; ok && left > 0;) {
        const ssize_t n =
            ::read(in, buf, static_cast<std::size_t>(std::min<off_t>(left, sizeof buf)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        ok = WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)));
        left -= n;
    }
    ::close(in);
    return ok;
}

// Sends one target's staging folder as a TREE line and its entries. It returns false when the
// folder is missing or is a link, when an entry is neither a folder nor a regular file, or when
// the walk or a write fails; any of these makes WriteHandOver fail as a whole.
bool WriteTree(int fd, const std::string& target) {
    const auto staging = HandOverStagingFolder(target);
    const auto host = staging ? plat::ToHostPath(*staging) : std::nullopt;
    std::error_code ec;
    if (!host || !fs::is_directory(fs::symlink_status(*host, ec))) return false;
    if (!WriteAll(fd, "TREE " + target + "\n")) return false;
    // The walk reaches a folder before its contents, so each DIR line comes before the FILE lines
    // below it, although the reader makes missing parents itself as well.
    for (auto it = fs::recursive_directory_iterator(*host, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        const std::string relative = Relative(*host, it->path());
        if (fs::is_directory(st)) {
            if (!WriteAll(fd, "DIR " + relative + "\n")) return false;
        } else if (!fs::is_regular_file(st) || !WriteFile(fd, it->path(), relative)) {
            return false;  // a link or a device has no place in a copy of data
        }
    }
    return !ec;
}

// --- the side of the run as root --------------------------------------------------------------

class Reader {
  public:
    // Reads fd through one 64 KiB buffer; Line and Bytes share pos_ and len_, so a file's bytes
    // that Line already buffered after the FILE line are the first ones Bytes hands out.
    explicit Reader(int fd) : fd_(fd) {}

    // The next line without its line break; false at the end of the stream or past kMaxLine.
    bool Line(std::string* line) {
        line->clear();
        for (;;) {
            if (pos_ == len_ && !Fill()) return false;
            const char c = buf_[pos_++];
            if (c == '\n') return true;
            // A line that reaches kMaxLine characters without a break fails, and TakeHandOver then
            // treats the stream as ended early.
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
            sink(std::string_view(buf_ + pos_, n));
            pos_ += n;
            size -= n;
        }
        return true;
    }

  private:
    // Refills from the start of the buffer. It is called only when every buffered byte has been
    // consumed, so no byte is lost.
    bool Fill() {
        for (;;) {
            const ssize_t n = ::read(fd_, buf_, sizeof buf_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
    }

    int fd_;
    char buf_[1 << 16];
    std::size_t pos_ = 0, len_ = 0;
};

using plat::files::UniqueFd;

// The names of a relative path in the stream; nothing when one could leave its folder.
std::optional<std::vector<std::string>> Names(std::string_view relative) {
    // Splits at backslashes, so a\b gives a and b. The whole path is rejected for an empty name
    // (from a leading, doubled or trailing backslash), for . or .., for a name over 255 bytes, or
    // for a name holding / or NUL, so no entry reaches outside its target folder.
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

// Opens (making it when missing) a folder below `dir`, following no link.
UniqueFd OpenFolder(int dir, const std::string& name, bool make) {
    // With O_NOFOLLOW, a link standing where a folder should be fails to open instead of leading
    // elsewhere; a folder made here gets mode 0755.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT && make && ::mkdirat(dir, name.c_str(), 0755) == 0)
        fd.reset(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd;
}

// Walks `names` down from `dir`, making the folders that are missing.
UniqueFd OpenPath(int dir, const std::vector<std::string>& names, std::size_t count) {
    // Starts from a duplicate so the caller's descriptor stays usable. Each step replaces fd, and
    // an empty fd stops the walk; with count 0 the result is the duplicate of dir itself.
    UniqueFd fd(::dup(dir));
    for (std::size_t i = 0; i < count && fd; ++i) fd = OpenFolder(fd.get(), names[i], true);
    return fd;
}

// The target folder, made as root's where it is missing, opened from the machine's drive C
// one name at a time. Only folders on drive C are targets of the repair.
UniqueFd OpenTarget(const std::string& target) {
    const auto host = plat::ToHostPath(target);
    const fs::path drive = plat::MachineRoot() / "drive_c";
    if (!host) return UniqueFd();
    // The path is normalised before the comparison, so .. parts cannot pass as lying below
    // drive_c. Drive_c itself (an empty relative path) or a path starting with .. yields no
    // descriptor.
    const fs::path relative = host->lexically_normal().lexically_relative(drive);
    if (relative.empty() || *relative.begin() == "..") return UniqueFd();
    // Each part is opened from the previous folder's descriptor instead of by full path, so a link
    // anywhere along the way stops the walk.
    UniqueFd fd(::open(drive.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (const auto& part : relative) {
        if (!fd) break;
        if (part.empty() || part == ".") continue;
        fd = OpenFolder(fd.get(), part.string(), true);
    }
    return fd;
}

// Writes one file whole into `dir` under `name` (a reader sees the old or the new file), its
// bytes taken from the stream whatever becomes of the file. False when it was not written whole.
bool PlaceFile(int dir, const std::string& name, Reader& in, std::uint64_t size, long long mtime) {
    bool taken = false;
    // The callback gets the new file's descriptor, and its return value is the error WriteNewFile
    // reports, 0 meaning written. After the first failed write the remaining bytes are still read,
    // so the stream stays in step.
    const int err = plat::files::WriteNewFile(dir, name, 0644, [&](int file) {
        taken = true;
        int written = 0;
        if (!in.Bytes(size, [&](std::string_view piece) {
                if (!written) written = plat::files::WriteAll(file, piece);
            }))
            return EIO;
        if (written) return written;
        // Sets the access time to now and the modification time to the one the stream carried.
        const timespec times[2] = {
            {0, UTIME_NOW},
            {static_cast<time_t>(mtime / 1000000000LL), static_cast<long>(mtime % 1000000000LL)}};
        return ::futimens(file, times) == 0 ? 0 : errno;
    });
    // When WriteNewFile never ran the callback, the file's bytes are skipped here so that the next
    // Line starts at the next entry.
    if (!taken) in.Bytes(size, [](std::string_view) {});
    return err == 0;
}

// Splits a FILE line's rest at its two tabs into relative path, size and time; "a\b.txt", tab,
// "12", tab, "5" gives a\b.txt, 12 and 5. It returns false when a tab is missing, a number is
// empty, has trailing characters or is out of range, or the time is negative.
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
    if (sizeText.empty() || *end || errno) return false;
    *mtime = std::strtoll(timeText.c_str(), &end, 10);
    return !timeText.empty() && !*end && !errno && *mtime >= 0;
}

}  // namespace

// The key below the product key where the user's run records the requests meant for the
// administration side.
std::string AdminRequestKey() { return strRegKey + "\\Admin"; }

std::string UserAdminRequest(std::string_view name) {
    return RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, AdminRequestKey(), name, ""));
}

std::string MachineDataFolder(std::string_view letter) {
    return ReadMachineSetting(strRegKey, "DB_Pfad_" + std::string(letter), "", "DB_Pfad");
}

// Empty when nothing is asked or when the request already equals the machine's data folder,
// compared trimmed and without regard to case, so D:\Data against d:\data gives empty.
std::string PendingFolderRequest(std::string_view letter) {
    const std::string request(TrimSpaces(UserAdminRequest("NEW_DB_PFAD_" + std::string(letter))));
    const bool taken =
        plat::UpperCase(request) == plat::UpperCase(TrimSpaces(MachineDataFolder(letter)));
    return taken ? std::string() : request;
}

// The user's own staging place for one target. Trimming and lower-casing before the hash make
// targets that differ only in case or surrounding spaces share one folder. Without a profile
// folder there is no staging place.
std::optional<std::string> HandOverStagingFolder(std::string_view targetFolder) {
    const auto profile = plat::UserProfileFolder();
    if (!profile) return std::nullopt;
    return plat::ToWindowsPath(*profile) + R"(\AppData\Local\Kestrovan\Velquor\Handover\)" +
           plat::ShortHash(plat::LowerCase(TrimSpaces(targetFolder))) + "\\";
}

void DropStagedCopy(std::string_view targetFolder) {
    const auto staging = HandOverStagingFolder(targetFolder);
    const auto host = staging ? plat::ToHostPath(*staging) : std::nullopt;
    std::error_code ec;
    // Errors are ignored, so a missing staging folder or a failed removal leaves nothing to
    // report.
    if (host) fs::remove_all(*host, ec);
}

bool WriteHandOver(int fd, const HandOverRequests& requests) {
    if (!WriteAll(fd, std::string(kHeader) + "\n")) return false;
    for (const auto& [name, value] : requests.values) {
        // A tab or line break inside a name, or a line break inside a value, would break the line
        // format, so the whole hand-over fails instead of being sent altered.
        if (name.find_first_of("\t\n") != std::string::npos ||
            value.find('\n') != std::string::npos)
            return false;
        if (!WriteAll(fd, "REQUEST " + name + "\t" + value + "\n")) return false;
    }
    for (const std::string& target : requests.targets)
        if (!WriteTree(fd, target)) return false;
    return WriteAll(fd, "END\n");
}

TakenHandOver TakeHandOver(int fd,
                           const std::function<std::string(std::string_view)>& machineDataFolder) {
    TakenHandOver taken;
    // Collects every reason for refusing into taken.refusal, one reason per line.
    auto refuse = [&](const std::string& why) {
        if (!taken.refusal.empty()) taken.refusal += "\n";
        taken.refusal += why;
    };
    Reader in(fd);
    std::string line;
    if (!in.Line(&line) || line != kHeader) {
        refuse("The hand-over was not understood; nothing was taken over.");
        return taken;
    }
    std::map<std::string, std::string> requests;  // accepted, before their copies arrived
    std::set<std::string> accepted;               // target folders, in lower case
    bool ended = false;
    UniqueFd target;
    std::string current;            // target folder of the copy being read, lower case
    std::set<std::string> arrived;  // targets whose copy came along
    std::set<std::string> broken;
    while (in.Line(&line)) {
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
            const auto tab = rest.find('\t');
            // A REQUEST line without a tab leaves the loop before END, so the whole hand-over is
            // refused.
            if (tab == std::string_view::npos) break;
            const std::string name = plat::UpperCase(rest.substr(0, tab));
            const std::string value(TrimSpaces(rest.substr(tab + 1)));
            if (name == "STARTADMINAPP") continue;  // the tool's own start; nothing to do
            // Any other SETDBPATHRIGHTS value, any unlisted name and any folder value longer than
            // kMaxPath fall through to the generic refusal below.
            if (name == "SETDBPATHRIGHTS" && value == "1") {
                requests[name] = value;
            } else if ((name == "NEW_DB_PFAD_N" || name == "NEW_DB_PFAD_J") &&
                       value.size() <= kMaxPath) {
                const std::string letter = name.substr(name.size() - 1);
                // The letter is the request name's last character, N or J. The folder is accepted
                // only when GetRepairPlaces, given the machine's current data folder, names
                // exactly this value as its target, compared without regard to case.
                const std::string folder = machineDataFolder(letter);
                const auto places = GetRepairPlaces(folder);
                if (places && plat::EqualsNoCase(value, places->targetFolder)) {
                    requests[name] = value;
                    accepted.insert(plat::LowerCase(value));
                } else {
                    refuse("The data folder " + value +
                           " was not taken over: the machine's data "
                           "folder " +
                           folder + " is not repaired into it.");
                }
            } else {
                refuse("The request " + name + " is not one a hand-over may make.");
            }
            continue;
        }
        if (word == "TREE") {
            // The following entries belong to current. A tree for a folder that was not accepted
            // is read and discarded, with target left empty.
            current = plat::LowerCase(TrimSpaces(rest));
            target.reset();
            if (accepted.count(current)) {
                target = OpenTarget(current);
                arrived.insert(current);
                if (!target) {
                    broken.insert(current);
                    refuse("The data folder " + current + " cannot be made.");
                }
            }
            continue;
        }
        if (word == "DIR" || word == "FILE") {
            std::string relative = std::string(rest);
            std::uint64_t size = 0;
            long long mtime = 0;
            // An unreadable FILE line leaves the byte count unknown, so reading stops here and the
            // hand-over counts as ended early.
            if (word == "FILE" && !ParseFileLine(rest, &relative, &size, &mtime)) break;
            const auto names = Names(relative);
            // Besides the names, valid also bounds the length: target folder plus relative path
            // must stay below kMaxPath.
            const bool valid = names && current.size() + relative.size() < kMaxPath;
            const bool wanted = target && !broken.count(current);
            bool ok = true;
            if (word == "DIR") {
                if (wanted) ok = valid && OpenPath(target.get(), *names, names->size());
            } else {
                UniqueFd dir;
                // Makes the missing parent folders; the last name is the file itself.
                if (wanted && valid) dir = OpenPath(target.get(), *names, names->size() - 1);
                if (dir) {
                    ok = PlaceFile(dir.get(), names->back(), in, size, mtime);
                } else {
                    if (!in.Bytes(size, [](std::string_view) {})) break;
                    // Skipping is fine for a tree that is not wanted. For a wanted tree it means
                    // the entry could not be placed, so the target becomes broken.
                    ok = !wanted;
                }
            }
            // Once a target is broken its later entries are skipped, because wanted is now false,
            // but the stream is still read up to END.
            if (wanted && !ok) {
                broken.insert(current);
                refuse("The copy for " + current + " could not be written whole.");
            }
            continue;
        }
        break;  // a line of no known kind: the rest cannot be trusted
    }
    // An early end returns only the refusal text: completedTargets and requests stay empty, even
    // where files were already placed.
    if (!ended) {
        refuse("The hand-over ended early; nothing of it was taken over.");
        return taken;
    }
    // A folder becomes the machine's only with its whole copy in place.
    for (const std::string& folder : accepted) {
        // An accepted folder that had no TREE in the stream is not completed, and no refusal line
        // names it. Because accepted is a set, completedTargets comes out in sorted lower-case
        // order.
        if (!arrived.count(folder) || broken.count(folder)) continue;
        taken.completedTargets.push_back(folder);
    }
    // A folder request is passed on only when its folder's copy completed.
    for (const auto& [name, value] : requests) {
        if (name == "SETDBPATHRIGHTS") continue;
        const std::string folder = plat::LowerCase(value);
        if (std::find(taken.completedTargets.begin(), taken.completedTargets.end(), folder) !=
            taken.completedTargets.end())
            taken.requests[name] = value;
    }
    // The rights request is passed on only together with at least one folder request that was
    // taken.
    if (!taken.requests.empty() && requests.count("SETDBPATHRIGHTS"))
        taken.requests["SETDBPATHRIGHTS"] = "1";
    return taken;
}
