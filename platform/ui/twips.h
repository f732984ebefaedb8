#pragma once
// Places and sizes of the forms are designed in twips (1/1440 inch). The forms are drawn at
// 96 dots per inch, where 15 twips make one pixel.
#include <QRect>
#include <QSize>

class QWidget;

namespace plat::ui {

inline constexpr int kTwipsPerPixel = 15;

// Twips to whole pixels, halves rounded away from zero (a 1305-twip button is 87 pixels).
int TwipsToPixels(double twips);
constexpr double PixelsToTwips(int pixels) { return static_cast<double>(pixels) * kTwipsPerPixel; }

// A rectangle given in twips as a pixel rectangle; each value is converted on its own so that
// controls designed on the same twip grid keep their pitch.
QRect TwipsRect(double left, double top, double width, double height);

// Moves and sizes a control by twips, as Move Left, Top, Width, Height does.
void MoveTwips(QWidget* control, double left, double top, double width, double height);

// Width and height of a control in twips.
double WidthTwips(const QWidget* control);
double HeightTwips(const QWidget* control);

// The outer size of a window includes its frame. A fixed dialog frame measures 3 pixels at each
// side and a caption bar of 23 pixels at 96 dots per inch; designed outer sizes give their
// client area by these.
inline constexpr double kFixedDialogFrameWidthTwips = 6 * kTwipsPerPixel;
inline constexpr double kFixedDialogFrameHeightTwips = 29 * kTwipsPerPixel;

// Sizes a fixed-dialog window by its outer size in twips (Me.Width, Me.Height) and places its
// outer frame at left, top (Me.Left, Me.Top).
void SetDialogOuterSizeTwips(QWidget* window, double width, double height);
void MoveWindowTwips(QWidget* window, double left, double top);

// The primary screen's size in twips (Screen.Width, Screen.Height); 0 x 0 without a screen.
QSizeF ScreenSizeTwips();

}  // namespace plat::ui
