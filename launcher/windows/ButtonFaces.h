#pragma once
// The faces of the launcher's 3-D buttons: a picture laid on each button's rectangle,
// "bttnup1.bmp" (up), "bttndn1.bmp" (pressed or holding the focus) or "bttnov1.bmp" (the
// pointer over it), and the hand pointer "H_point.Cur", all from the picture folder.
#include <QCursor>
#include <QPixmap>
#include <string_view>

class ButtonFaces {
  public:
    // Reads the three pictures and the pointer; throws as LoadBmpPicture does.
    void Load();
    bool Loaded() const { return loaded_; }
    // The picture of one of the three file names; the up picture for any other name.
    const QPixmap& Picture(std::string_view name) const;
    const QCursor& Hand() const { return hand_; }

  private:
    QPixmap up_, down_, over_;
    QCursor hand_;
    bool loaded_ = false;
};
