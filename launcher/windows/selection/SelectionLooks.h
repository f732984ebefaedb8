#pragma once
// What the selection window's building and its running share of its looks: the colours of its
// forms, text colours, underlines, pictures of the picture folder and the painting of a picture
// over a whole control.
#include <QColor>
#include <QPixmap>
#include <string>

class QLabel;
class QWidget;

namespace selectionlooks {

// Colours as the forms give them, &HBBGGRR.
constexpr unsigned kHeadingColour = 0x996600;
constexpr unsigned kLinkHoverColour = 0xC28100;
constexpr unsigned kInstalledColour = 0x090909;
constexpr unsigned kGreyColour = 0x808080;
constexpr unsigned kNavyColour = 0x800000;

// A colour given as &HBBGGRR.
QColor VbColour(unsigned bgr);
void SetTextColour(QWidget* control, unsigned bgr);
void SetUnderline(QWidget* control, bool underline);
// A picture of the picture folder onto a control. A missing file, or one that cannot be read as a
// picture, leaves the control's picture as it was.
void LoadFolderPicture(QLabel* control, const std::string& name);
// A picture over the whole of a widget, repeated where the widget is the larger. Qt hands a
// drawing of more than about a hundred lines to a pool of threads that it starts on first use,
// which costs a window's first showing more than it saves; bands of 64 lines each stay on this
// thread and give the same pixels.
void PaintInBands(QWidget* widget, const QPixmap& picture);

}  // namespace selectionlooks
