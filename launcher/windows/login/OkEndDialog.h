#pragma once
// What the login dialog and the password entry dialog have in common: the 3-D push buttons
// cmdOkEnd(0) (OK) and cmdOkEnd(1) (Cancel) with their pictures on the rectangles
// ImgcmdOkEnd(0) and (1), an entry field whose leaving runs OK, their messages, and closing
// only on purpose (neither has a cancel button: Esc does nothing).
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "launcher/windows/ButtonFaces.h"
#include "platform/ui/controlarray.h"

class QLineEdit;

class OkEndDialog : public QDialog {
  public:
    ~OkEndDialog() override;

    plat::ui::ControlArray<QPushButton> cmdOkEnd{QStringLiteral("cmdOkEnd")};
    plat::ui::ControlArray<QLabel> ImgcmdOkEnd{QStringLiteral("ImgcmdOkEnd")};

    virtual void cmdOkEnd_Click(int index) = 0;
    void cmdOkEnd_GotFocus(int index);
    void cmdOkEnd_LostFocus(int index);
    void cmdOkEnd_MouseDown(int index);
    void cmdOkEnd_MouseUp(int index);
    void cmdOkEnd_MouseEnter(int index);
    void cmdOkEnd_MouseExit(int index);

    // The picture file last laid on a button's rectangle (bttnup1.bmp, bttndn1.bmp, bttnov1.bmp).
    const std::string& ButtonFaceName(int index) const { return faceNames_.at(index); }

  protected:
    explicit OkEndDialog(QWidget* owner = nullptr);

    // Makes the two buttons (and the rectangles under them) on `parent`.
    void CreateButtons(QWidget* parent);
    // "&OK" and the language file's "btnAbbrechen"; text colour &H800000 on both.
    void CaptionButtons();
    // A password field "Text1" on `parent`: "*" for each character, at most 8 characters, and
    // only characters that Windows-1252 has, as passwords are scrambled by their codes there.
    static QLineEdit* NewPasswordField(QWidget* parent);
    // Reads the state pictures and the hand pointer from the picture folder; throws as
    // LoadBmpPicture does.
    void LoadButtonPictures();
    // Each picture rectangle takes its button's place and the picture "bttnup1.bmp".
    void LayButtonFaces();

    // A message of the dialog: flags 0 (OK button, no icon), an empty title.
    void Meldung(const std::string& text);
    // Counts a modal window shown over the dialog (messages, the password entry dialog).
    void NoteModalShown() {
        ++modalsShown_;
        modalOver_ = true;
    }
    // Makes the dialog the active window again after a modal window over it has closed.
    void ModalClosed();
    // Runs when the dialog has become the active window again because a window of the launcher
    // that lay over it (a message, the password entry dialog) has closed. Coming back from
    // another program is no such activation: the user returns to the field that was left.
    virtual void Reactivated() {}

    // Runs `handler` whenever the focus leaves `field` for another control of the dialog (not
    // when the whole window loses the activation). When the leaving was a mouse press on a
    // button and the handler showed something modal or closed the dialog, that press is
    // dropped: the user has already had the answer to it, and must not get a second one.
    void WatchLeaving(QLineEdit* field, std::function<void()> handler);
    // Key presses in `field` go to `handler` with their key code (13 for Enter); it returns true
    // when it has handled the key.
    void WatchKeyDown(QLineEdit* field, std::function<bool(int keyCode)> handler);

    // Closes the dialog through Form_QueryUnload.
    void Unload();
    virtual void Form_QueryUnload(bool& cancel) = 0;

    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    void SetFace(int index, const char* name);
    bool ButtonEvent(int index, QEvent* event);

    ButtonFaces faces_;
    std::array<std::string, 2> faceNames_;
    bool closing_ = false;
    int modalsShown_ = 0;
    bool modalOver_ = false;  // a window of the launcher lies (or lay) over the dialog
    bool dropNextPress_ = false;
    std::vector<QObject*> filters_;
};
