#pragma once
// Captions of fixed-size labels. The forms were laid out for their German texts; the French and
// Italian ones are often longer.
#include <QLabel>

namespace plat::ui {

// Draws the label's text in a smaller font (down to 6 points) when it is wider than the label,
// instead of cutting it off; goes back to the label's own size when the text fits again.
void FitCaption(QLabel* label);

}  // namespace plat::ui
