#include "launcher/windows/SkinPictures.h"

#include <QLinearGradient>
#include <QPainter>
#include <string>

#include "launcher/core/LauncherState.h"
#include "platform/machine/machine.h"
#include "platform/ui/pictures.h"

namespace {

enum class Face { Up, Down, Over };

QPixmap DrawButtonFace(Face face) {
    // Drawn at the buttons' own size (1305 x 330 twips); the button images stretch it anyway.
    QPixmap pixmap(87, 22);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient fill(0, 0, 0, 22);
    QColor border(70, 90, 130);
    switch (face) {
        case Face::Up:
            fill.setColorAt(0, QColor(252, 253, 255));
            fill.setColorAt(1, QColor(205, 215, 232));
            break;
        case Face::Down:
            fill.setColorAt(0, QColor(180, 194, 220));
            fill.setColorAt(1, QColor(226, 232, 244));
            border = QColor(30, 50, 110);
            break;
        case Face::Over:
            fill.setColorAt(0, QColor(255, 255, 255));
            fill.setColorAt(1, QColor(222, 234, 252));
            border = QColor(60, 110, 200);
            break;
    }
    p.setPen(QPen(border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0.5, 0.5, 86, 21), 3, 3);
    p.end();
    return pixmap;
}

QPixmap DrawBackground() {
    QPixmap pixmap(16, 16);
    pixmap.fill(QColor(236, 240, 247));
    return pixmap;
}

}  // namespace

QPixmap LoadBmpPicture(std::string_view name) {
    if (plat::ui::FindPictureFile(strBmpPfad, name)) return plat::ui::LoadPicture(strBmpPfad + std::string(name));
    if (plat::EqualsNoCase(name, "bgrd1.bmp")) return DrawBackground();
    if (plat::EqualsNoCase(name, "bttnup1.bmp")) return DrawButtonFace(Face::Up);
    if (plat::EqualsNoCase(name, "bttndn1.bmp")) return DrawButtonFace(Face::Down);
    if (plat::EqualsNoCase(name, "bttnov1.bmp")) return DrawButtonFace(Face::Over);
    return plat::ui::LoadPicture(strBmpPfad + std::string(name));  // reports the missing file
}

QCursor LoadBmpPointer(std::string_view name) {
    if (plat::ui::FindPictureFile(strBmpPfad, name)) return plat::ui::LoadPointer(strBmpPfad + std::string(name));
    return QCursor(Qt::PointingHandCursor);
}
