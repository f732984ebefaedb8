#pragma once
// Captions of fixed-size labels. The forms were laid out for their German texts; the French and
// Italian ones are often longer.
#include <QLabel>

namespace plat::ui {

// Draws the label's text in a smaller font (down to 6 points) when it is wider than the label,
// instead of cutting it off; goes back to the label's own size when the text fits again. A
// label that breaks its lines is left alone.
// availableWidth: the room the text has up to the next control, when that differs from the
// label's width: a label that reaches under its neighbour has less, and a narrow label grows into
// more before its font shrinks; 0 means the label's width.
void FitCaption(QLabel* label, int availableWidth = 0);

}  // namespace plat::ui
