#include "platform/ui/pictures.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QString>
#include <system_error>

#include "platform/machine/machine.h"
#include "platform/machine/win32.h"

namespace plat::ui {

namespace {

std::optional<std::filesystem::path> ExistingFile(std::string_view windowsPath) {
    const auto host = plat::ToHostPath(windowsPath);
    if (!host) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*host, ec)) return std::nullopt;
    return host;
}

[[noreturn]] void ThrowNotFound(std::string_view windowsPath) {
    throw plat::VbError(kErrFileNotFound, "File not found: '" + std::string(windowsPath) + "'",
                        "LoadPicture");
}

QImage ReadImage(const std::filesystem::path& host, std::string_view windowsPath) {
    QImageReader reader(QString::fromStdString(host.string()));
    // The extension names the format; a file whose content says otherwise still loads.
    reader.setDecideFormatFromContent(true);
    QImage image = reader.read();
    if (image.isNull())
        throw plat::VbError(kErrInvalidPicture, "Invalid picture: '" + std::string(windowsPath) + "'",
                            "LoadPicture");
    return image;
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

std::optional<std::filesystem::path> FindPictureFile(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    path += name;
    return ExistingFile(path);
}

QPixmap LoadPicture(std::string_view windowsPath) {
    const auto host = ExistingFile(windowsPath);
    if (!host) ThrowNotFound(windowsPath);
    return QPixmap::fromImage(ReadImage(*host, windowsPath));
}

QCursor LoadPointer(std::string_view windowsPath) {
    const auto host = ExistingFile(windowsPath);
    if (!host) ThrowNotFound(windowsPath);
    const QImage image = ReadImage(*host, windowsPath);
    const QPoint hot = CursorHotSpot(*host).value_or(QPoint(image.width() / 2, image.height() / 2));
    return QCursor(QPixmap::fromImage(image), hot.x(), hot.y());
}

}  // namespace plat::ui
