/*
 * Load reads the three button pictures and the hand pointer and marks them loaded; Picture then
 * maps a file name to one of them.
 */
#include "launcher/windows/ButtonFaces.h"

#include "launcher/windows/SkinPictures.h"

void ButtonFaces::Load() {
    up_ = LoadBmpPicture("bttnup1.bmp");
    down_ = LoadBmpPicture("bttndn1.bmp");
    over_ = LoadBmpPicture("bttnov1.bmp");
    hand_ = LoadBmpPointer("H_point.Cur");
    loaded_ = true;
}

const QPixmap& ButtonFaces::Picture(std::string_view name) const {
    // The comparison is exact, so a name that differs only in case also gets the up picture.
    return name == "bttndn1.bmp" ? down_ : name == "bttnov1.bmp" ? over_ : up_;
}
