#pragma once
// The launcher windows' pictures from the picture folder strBmpPfad: background, button faces
// and the hand pointer. The installation puts them there (resources/QelBmps).
#include <QCursor>
#include <QPixmap>
#include <string_view>

// The picture of that file name in strBmpPfad, found without regard to case. Throws
// plat::VbError 53 for a missing file and 481 for a file that is no picture.
QPixmap LoadBmpPicture(std::string_view name);

// The pointer of that cursor file in strBmpPfad ("H_point.Cur"), with the file's hot spot.
// Fails as LoadBmpPicture does.
QCursor LoadBmpPointer(std::string_view name);
