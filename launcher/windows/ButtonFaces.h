#pragma once
// The faces of the launcher's 3-D buttons: a picture laid on each button's rectangle,
// "bttnup1.bmp" (up), "bttndn1.bmp" (pressed or holding the focus) or "bttnov1.bmp" (the
// pointer over it), and the hand pointer "H_point.Cur", all from the picture folder.
#include <QCursor>
#include <QEvent>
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

// The state handlers of a form's 3-D buttons, each taking the button's index: focus in and out,
// mouse button down and up, pointer in and out.
template <class Form>
struct ButtonStateHandlers {
    void (Form::*gotFocus)(int);
    void (Form::*lostFocus)(int);
    void (Form::*mouseDown)(int);
    void (Form::*mouseUp)(int);
    void (Form::*mouseEnter)(int);
    void (Form::*mouseExit)(int);
};

// Calls the form's handler of one button event; other events are left to the caller.
template <class Form>
void CallButtonStateHandler(Form& form, const ButtonStateHandlers<Form>& handlers, int index,
                            QEvent::Type type) {
    void (Form::*handler)(int) = nullptr;
    switch (type) {
        case QEvent::FocusIn:
            handler = handlers.gotFocus;
            break;
        case QEvent::FocusOut:
            handler = handlers.lostFocus;
            break;
        case QEvent::MouseButtonPress:
            handler = handlers.mouseDown;
            break;
        case QEvent::MouseButtonRelease:
            handler = handlers.mouseUp;
            break;
        case QEvent::Enter:
            handler = handlers.mouseEnter;
            break;
        case QEvent::Leave:
            handler = handlers.mouseExit;
            break;
        default:
            return;
    }
    (form.*handler)(index);
}
