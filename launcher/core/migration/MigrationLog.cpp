#include "launcher/core/migration/MigrationLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/files/beneath.h"
#include "platform/files/files.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"

namespace {

// What is kept in memory before it goes to the spool.
constexpr std::size_t kPending = 1 << 16;

// An unnamed file of this user's: nobody else can open it, and it goes when the launcher ends,
// however it ends.
int MakeSpool(const std::string& folder, plat::files::UniqueFd* spool) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a name of our own, given up at once.
        std::string name = folder + "/.velquor-migration-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    if (fd < 0) return errno;
    spool->reset(fd);
    return 0;
}

// The user's temporary folder, as Windows programs keep their scratch files there; the host's
// when the machine has none for this user.
int MakeSpool(plat::files::UniqueFd* spool) {
    int err = ENOENT;
    if (auto temp = plat::files::ResolveForWrite(plat::GetKnownFolder(plat::KnownFolder::Temp))) {
        err = MakeSpool(*temp, spool);
        if (!err) return 0;
    }
    std::error_code ec;
    const auto host = std::filesystem::temp_directory_path(ec);
    return ec ? err : MakeSpool(host.string(), spool);
}

}  // namespace

int MigrationLog::Append(std::string_view text) {
    if (text.find_first_not_of(' ') != std::string_view::npos) blank_ = false;
    pending_ += plat::text::Utf8ToCp1252(text);
    return pending_.size() >= kPending ? Flush() : 0;
}

void MigrationLog::clear() {
    spool_.reset();
    pending_.clear();
    pending_.shrink_to_fit();
    blank_ = true;
}

int MigrationLog::Flush() {
    if (pending_.empty()) return 0;
    if (!spool_) {
        if (const int err = MakeSpool(&spool_)) return err;
    }
    if (const int err = plat::files::WriteAll(spool_.get(), pending_)) return err;
    pending_.clear();
    return 0;
}

int MigrationLog::CopyTo(int file) {
    if (spool_) {
        if (const int err = Flush()) return err;
        if (::lseek(spool_.get(), 0, SEEK_SET) < 0) return errno;
        const int err = plat::files::CopyContents(spool_.get(), file);
        // Whatever comes next goes to the end again.
        if (::lseek(spool_.get(), 0, SEEK_END) < 0 && !err) return errno;
        return err;
    }
    return plat::files::WriteAll(file, pending_);
}

std::string MigrationLog::Text() {
    std::string bytes;
    if (spool_) {
        char buffer[1 << 16];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(spool_.get(), buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }
    bytes += pending_;
    return plat::text::Cp1252ToUtf8(bytes);
}
