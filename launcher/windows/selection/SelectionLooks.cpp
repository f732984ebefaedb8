/*
 * Turns &HBBGGRR colours into QColor values, sets a control's text colour and underline through
 * its palette and font, loads picture-folder files onto labels, and tiles a pixmap over a widget
 * in 64-line bands.
 */
#include "launcher/windows/selection/SelectionLooks.h"

#include <QLabel>
#include <QPainter>
#include <QWidget>
#include <algorithm>

#include "launcher/core/LauncherState.h"
#include "launcher/windows/SkinPictures.h"
#include "platform/machine/win32.h"

namespace selectionlooks {

// The red byte is the lowest: 0x996600 gives red 0x00, green 0x66, blue 0x99.
QColor VbColour(unsigned bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }

void SetTextColour(QWidget* control, unsigned bgr) {
    QPalette palette = control->palette();
    palette.setColor(QPalette::WindowText, VbColour(bgr));
    // ButtonText as well, so push buttons take the colour like labels.
    palette.setColor(QPalette::ButtonText, VbColour(bgr));
    control->setPalette(palette);
}

void SetUnderline(QWidget* control, bool underline) {
    QFont font = control->font();
    font.setUnderline(underline);
    control->setFont(font);
}

void LoadFolderPicture(QLabel* control, const std::string& name) {
    if (Launcher.strBmpPfad.empty()) return;
    QPixmap picture;
    try {
        picture = LoadBmpPicture(name);
    } catch (const plat::VbError&) {
        return;
    }
    control->setPixmap(picture);
    // The file name is recorded only after a successful load; LoadCantonIcons tests this property
    // to see whether a picture was read.
    control->setProperty("PictureFile", QString::fromStdString(name));
}

void PaintInBands(QWidget* widget, const QPixmap& picture) {
    constexpr int kBandLines = 64;
    QPainter painter(widget);
    const QRect area = widget->rect();
    for (int top = area.top(); top <= area.bottom(); top += kBandLines) {
        const QRect band(area.left(), top, area.width(),
                         std::min(kBandLines, area.bottom() - top + 1));
        // Offsetting by the band's corner keeps the tiling seamless across bands.
        painter.drawTiledPixmap(band, picture, band.topLeft());
    }
}

}  // namespace selectionlooks
