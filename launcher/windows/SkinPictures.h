#pragma once
// The launcher windows' pictures from the picture folder strBmpPfad: background, button faces
// and the hand pointer. Where the folder lacks one of them the windows draw their own.
#include <QCursor>
#include <QPixmap>
#include <string_view>

// The picture of that file name in strBmpPfad, found without regard to case; the launcher's own
// drawing of it when the folder has no such file and it is one of "bgrd1.bmp", "bttnup1.bmp",
// "bttndn1.bmp", "bttnov1.bmp". Throws plat::VbError 53 for any other missing file and 481 for
// a file that is no picture.
QPixmap LoadBmpPicture(std::string_view name);

// The pointer of that cursor file in strBmpPfad ("H_point.Cur"); the system's hand pointer when
// the folder has none. Throws plat::VbError 481 for a file that is no cursor.
QCursor LoadBmpPointer(std::string_view name);
