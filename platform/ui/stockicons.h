#pragma once
// The message icons of the forms, drawn by the program itself at any size, so that no picture
// file has to travel with it.
#include <QPixmap>

namespace plat::ui {

enum class StockIcon {
    Error,         // white cross on a red disc
    Question,      // white question mark on a blue disc
    Warning,       // exclamation mark in a yellow warning triangle
    Information,   // blue "i" in a white speech bubble
    Stop,          // red octagonal stop sign with the word STOP
    SmallWarning,  // the warning triangle, drawn plainly for small sizes
};

// The icon as a square picture of `sizePx` pixels with a transparent background.
QPixmap DrawStockIcon(StockIcon icon, int sizePx);

}  // namespace plat::ui
