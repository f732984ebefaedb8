/*
 * Widens a fixed label into any extra room it is given, then shrinks its font until the caption
 * fits. The first call stores the label's point size and width as dynamic properties, and every
 * later call starts again from them.
 */
#include "platform/ui/captions.h"

#include <QFontMetrics>
#include <algorithm>

namespace plat::ui {

void FitCaption(QLabel* label, int availableWidth) {
    if (label->wordWrap()) return;  // it breaks its lines instead
    static const char* kDesignedSize = "plat_ui_designedPointSize";
    static const char* kDesignedWidth = "plat_ui_designedWidth";
    QFont font = label->font();
    // Stored only once, so a font shrunk by an earlier call is never taken as the designed size.
    if (!label->property(kDesignedSize).isValid()) {
        label->setProperty(kDesignedSize, font.pointSizeF());
        label->setProperty(kDesignedWidth, label->width());
    }
    font.setPointSizeF(label->property(kDesignedSize).toDouble());
    const int designedWidth = label->property(kDesignedWidth).toInt();
    const int room = availableWidth > 0 ? availableWidth : designedWidth;
    // A label narrower than the room before its neighbour grows into that room first.
    const int textWidth = QFontMetrics(font).horizontalAdvance(label->text());
    // With a designed width of 100 and room of 150, a 130-wide text widens the label to 130, and a
    // 180-wide one to 150.
    label->resize(room > designedWidth ? std::clamp(textWidth, designedWidth, room) : designedWidth,
                  label->height());
    while (font.pointSizeF() > 6 && QFontMetrics(font).horizontalAdvance(label->text()) > room)
        font.setPointSizeF(font.pointSizeF() - 0.5);
    label->setFont(font);
}

}  // namespace plat::ui
