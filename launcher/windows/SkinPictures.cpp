#include "launcher/windows/SkinPictures.h"

#include <string>

#include "launcher/core/LauncherState.h"
#include "platform/ui/pictures.h"

QPixmap LoadBmpPicture(std::string_view name) {
    return plat::ui::LoadPicture(Launcher.strBmpPfad + std::string(name));
}

QCursor LoadBmpPointer(std::string_view name) {
    return plat::ui::LoadPointer(Launcher.strBmpPfad + std::string(name));
}
