#include "platform/ui/pictures.h"

#include <sys/stat.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/files/snapshot.h"
#include "platform/machine/machine.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"

namespace plat::ui {

namespace {

[[noreturn]] void ThrowNotFound(std::string_view windowsPath) {
    throw plat::VbError(plat::vb::errFileNotFound,
                        "File not found: '" + std::string(windowsPath) + "'", "LoadPicture");
}

// The image format that a picture file's extension names, as Qt's readers know them; empty for
// an extension that names none of the picture formats of the forms.
QByteArray FormatOfExtension(const std::filesystem::path& host) {
    const QByteArray ext = QByteArray::fromStdString(host.extension().string()).toLower();
    if (ext == ".bmp" || ext == ".dib") return "bmp";
    if (ext == ".gif") return "gif";
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe") return "jpeg";
    if (ext == ".ico") return "ico";
    if (ext == ".cur") return "cur";
    return {};
}

QImage DecodeImage(const std::filesystem::path& host, std::string_view windowsPath) {
    const QString file = QString::fromStdString(host.string());
    QImage image;
    // The extension names the format, so that only its reader is loaded: asking every image
    // reader whether it knows the content costs more than the decoding itself.
    if (const QByteArray format = FormatOfExtension(host); !format.isEmpty()) {
        QImageReader reader(file, format);
        reader.setAutoDetectImageFormat(false);
        image = reader.read();
    }
    // A file whose content says otherwise still loads.
    if (image.isNull()) {
        QImageReader reader(file);
        reader.setDecideFormatFromContent(true);
        image = reader.read();
    }
    if (image.isNull())
        throw plat::VbError(plat::vb::errInvalidPicture,
                            "Invalid picture: '" + std::string(windowsPath) + "'", "LoadPicture");
    return image;
}

// Forms show the same picture file many times over (every year button, every hover), so a
// decoded picture is kept for as long as its file stays as it was. The file's identity (device,
// inode) and its size, modification and change times tell; the change time is set by the kernel
// on every write, rename onto it or time change, and cannot be set back by a program.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

struct CachedPicture {
    FileStamp stamp;
    QPixmap picture;
    // The folder snapshot whose readings saw the file with this stamp (0: none); within it the
    // picture is taken without looking at the file again.
    std::uint64_t seenIn = 0;
};

// Enough for every picture of the launcher's windows; beyond it the cache starts anew.
constexpr std::size_t kCacheLimit = 512;

std::mutex g_cacheMutex;
std::unordered_map<std::string, CachedPicture> g_cache;

std::optional<FileStamp> StampOf(const std::filesystem::path& host) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The host file of a picture, when it is a file. When the file was asked after here rather than
// in a folder snapshot, *stamp is its stamp from that same question.
std::optional<std::filesystem::path> ExistingFile(std::string_view windowsPath,
                                                  std::optional<FileStamp>* stamp = nullptr) {
    // Within a folder snapshot the folder has been listed already.
    if (const auto entry = plat::files::LookUpInSnapshot(windowsPath); entry.known) {
        if (!entry.ownIsRegularFile) return std::nullopt;
        return entry.ownHost;
    }
    const auto host = plat::ToHostPath(windowsPath);
    if (!host) return std::nullopt;
    struct stat st;
    if (::stat(host->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (stamp) *stamp = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return host;
}

// The picture of a host file, decoded once for as long as the file stays as it is. known is the
// file's stamp when the caller has just taken it.
QPixmap ReadPicture(const std::filesystem::path& host, std::string_view windowsPath,
                    const std::optional<FileStamp>& known = std::nullopt) {
    const std::string key = host.string();
    // A window built under a folder snapshot shows many pictures many times over: each file is
    // looked at once for the snapshot's readings, as its folder was.
    const std::uint64_t readings = plat::files::SnapshotReadingsId();
    if (readings != 0 && !known) {
        std::lock_guard lock(g_cacheMutex);
        if (auto it = g_cache.find(key); it != g_cache.end() && it->second.seenIn == readings)
            return it->second.picture;
    }
    const auto stamp = known ? known : StampOf(host);
    if (stamp) {
        std::lock_guard lock(g_cacheMutex);
        if (auto it = g_cache.find(key); it != g_cache.end() && it->second.stamp == *stamp) {
            it->second.seenIn = readings;
            return it->second.picture;
        }
    }
    QPixmap picture = QPixmap::fromImage(DecodeImage(host, windowsPath));
    // A file changed moments ago is read every time until it has been quiet for longer than a
    // tick. The stamp is from before the read: should the file change while it is read, the
    // kernel gives it a later change time (or another inode), so that the picture kept under the
    // old stamp is never taken for the new file.
    if (stamp && plat::ChangeTimeSettled(stamp->changed)) {
        std::lock_guard lock(g_cacheMutex);
        if (g_cache.size() >= kCacheLimit) g_cache.clear();
        g_cache.insert_or_assign(key, CachedPicture{*stamp, picture, readings});
    }
    return picture;
}

// The hot spot of the first image of a cursor file: the ICONDIRENTRY of a .cur file carries it
// where an icon file keeps its planes and bit count.
std::optional<QPoint> CursorHotSpot(const std::filesystem::path& host) {
    QFile file(QString::fromStdString(host.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray head = file.read(22);
    if (head.size() < 22) return std::nullopt;
    auto u16 = [&](int at) {
        return static_cast<int>(static_cast<unsigned char>(head[at]) |
                                (static_cast<unsigned char>(head[at + 1]) << 8));
    };
    if (u16(0) != 0 || u16(2) != 2 || u16(4) < 1) return std::nullopt;
    return QPoint(u16(10), u16(12));
}

}  // namespace

std::optional<std::filesystem::path> FindPictureFile(std::string_view folder,
                                                     std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += name;
    return ExistingFile(path);
}

QPixmap LoadPicture(std::string_view windowsPath) {
    std::optional<FileStamp> stamp;
    const auto host = ExistingFile(windowsPath, &stamp);
    if (!host) ThrowNotFound(windowsPath);
    return ReadPicture(*host, windowsPath, stamp);
}

QCursor LoadPointer(std::string_view windowsPath) {
    std::optional<FileStamp> stamp;
    const auto host = ExistingFile(windowsPath, &stamp);
    if (!host) ThrowNotFound(windowsPath);
    const QPixmap picture = ReadPicture(*host, windowsPath, stamp);
    const QPoint hot =
        CursorHotSpot(*host).value_or(QPoint(picture.width() / 2, picture.height() / 2));
    return QCursor(picture, hot.x(), hot.y());
}

}  // namespace plat::ui
