/*
 * Converts form geometry designed in twips to pixels at a fixed 15 twips per pixel, and back. It
 * applies that geometry to controls, dialogs and windows. Every pixel value comes from
 * TwipsToPixels, which rounds each number separately.
 */
#include "platform/ui/twips.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

namespace plat::ui {

// 7.5 twips is 0.5 pixel, which lround rounds to 1.
int TwipsToPixels(double twips) { return static_cast<int>(std::lround(twips / kTwipsPerPixel)); }

QRect TwipsRect(double left, double top, double width, double height) {
    return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width),
                 TwipsToPixels(height));
}

void MoveTwips(QWidget* control, double left, double top, double width, double height) {
    control->setGeometry(TwipsRect(left, top, width, height));
}

double WidthTwips(const QWidget* control) { return PixelsToTwips(control->width()); }
double HeightTwips(const QWidget* control) { return PixelsToTwips(control->height()); }

void SetDialogOuterSizeTwips(QWidget* window, double width, double height) {
    // The frame is subtracted before converting. An outer width of 4800 twips leaves 4710, which
    // is 314 pixels of client width.
    window->setFixedSize(TwipsToPixels(width - kFixedDialogFrameWidthTwips),
                         TwipsToPixels(height - kFixedDialogFrameHeightTwips));
}

void MoveWindowTwips(QWidget* window, double left, double top) {
    window->move(TwipsToPixels(left), TwipsToPixels(top));
}

QSizeF ScreenSizeTwips() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen the size is 0 x 0.
    if (!screen) return {0.0, 0.0};
    const QSize px = screen->geometry().size();
    return {PixelsToTwips(px.width()), PixelsToTwips(px.height())};
}

}  // namespace plat::ui
