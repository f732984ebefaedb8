#include "platform/ui/captions.h"

#include <QFontMetrics>

namespace plat::ui {

void FitCaption(QLabel* label) {
    static const char* kDesignedSize = "plat_ui_designedPointSize";
    QFont font = label->font();
    if (!label->property(kDesignedSize).isValid()) label->setProperty(kDesignedSize, font.pointSizeF());
    font.setPointSizeF(label->property(kDesignedSize).toDouble());
    while (font.pointSizeF() > 6 && QFontMetrics(font).horizontalAdvance(label->text()) > label->width())
        font.setPointSizeF(font.pointSizeF() - 0.5);
    label->setFont(font);
}

}  // namespace plat::ui
