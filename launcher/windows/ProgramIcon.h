#pragma once
// The launcher's own icon, drawn at any size: the selection window's icon and icon 6 of the
// message box.
#include <QPixmap>

QPixmap DrawProgramIcon(int sizePx);
