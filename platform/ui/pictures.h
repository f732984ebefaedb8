#pragma once
// Pictures and pointers of the forms, read from picture files (BMP, GIF, JPEG, ICO, CUR) on
// Windows paths; folder and file names are found without regard to case.
#include <QCursor>
#include <QPixmap>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plat::ui {

// The host file of the picture `name` in the Windows folder `folder` (with or without a
// trailing backslash); nothing when there is no such file.
std::optional<std::filesystem::path> FindPictureFile(std::string_view folder,
                                                     std::string_view name);

// LoadPicture: the picture of a Windows path. Throws plat::VbError vb::errFileNotFound when the
// file does not exist and vb::errInvalidPicture when it cannot be read as a picture.
QPixmap LoadPicture(std::string_view windowsPath);

// A mouse pointer from a cursor (.cur) or icon file; a cursor keeps the hot spot stored in the
// file, an icon gets its centre. Fails as LoadPicture does.
QCursor LoadPointer(std::string_view windowsPath);

}  // namespace plat::ui
