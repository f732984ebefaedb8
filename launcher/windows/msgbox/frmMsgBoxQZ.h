/*
 * The launcher's modal message box. Callers set its properties (text, title, icon, check box,
 * default index and four button codes), then ShowModal runs Form_Load, which sizes Label1 to the
 * text, computes a MsgBoxLayout from the sizes it measures and places every control from it, and
 * then blocks in the dialog's modal loop. Only Command1_Click sets the flag that lets
 * Form_QueryUnload accept a close. It stores the pressed button's code, plus 16 when the check box
 * is ticked, where Geklickt reads it. The focus, mouse and hover handlers swap the face picture
 * under the button and switch the pointer.
 */
#pragma once
// The launcher's modal message box: filled through its properties, laid out by its load.
#include <QDialog>
#include <QPixmap>
#include <QSizeF>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "launcher/windows/msgbox/MsgBoxLayout.h"
#include "platform/ui/controlarray.h"

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;

class frmMsgBoxQZ : public QDialog {
  public:
    frmMsgBoxQZ();
    ~frmMsgBoxQZ() override;

    // Properties.
    std::int32_t Geklickt() const { return geklickt_; }
    void strDisplay(const std::string& text) { display_ = text; }
    void strTitle(const std::string& title) { title_ = title; }
    void PictureSelect(std::uint8_t icon) { pictureSelect_ = icon; }
    // Any nonzero value shows the check box at the next Form_Load.
    void ClearMessage(std::uint8_t show) { clearMessage_ = show != 0; }
    // Index 0 to 3 of the button put first in tab order. The layout reads the cycle as (index + k)
    // % 4, so 2 gives the order 2, 3, 0, 1, and the first shown button of that order gets the
    // focus.
    void DefaultSelect(std::uint8_t index) { defaultSelect_ = index; }
    // A code of 0 or less hides that button. Positive codes take their caption from
    // GetButtonCaption.
    void intButton1(std::int16_t code) { buttons_[0] = code; }
    void intButton2(std::int16_t code) { buttons_[1] = code; }
    void intButton3(std::int16_t code) { buttons_[2] = code; }
    void intButton4(std::int16_t code) { buttons_[3] = code; }

    // Loads the form (Form_Load) and shows it modally until a button closes it.
    void ShowModal();

    // Controls.
    QFrame* SSPanBackGr = nullptr;
    QLabel* Label1 = nullptr;
    plat::ui::ControlArray<QLabel> Picture1{QStringLiteral("Picture1")};
    plat::ui::ControlArray<QPushButton> Command1{QStringLiteral("Command1")};
    plat::ui::ControlArray<QLabel> ImgcmdButtons{QStringLiteral("ImgcmdButtons")};
    QCheckBox* Checkbox1 = nullptr;

    // The layout of the last load.
    const MsgBoxLayout& Layout() const { return layout_; }
    // The picture file last put on a button face (bttnup1.bmp, bttndn1.bmp, bttnov1.bmp).
    const std::string& ButtonFaceName(int index) const { return faceNames_.at(index); }
    // False after each Form_Load and set only by a button click.
    bool ClosingAllowed() const { return closingAllowed_; }

    // Event handlers.
    void Form_Load();
    void Form_QueryUnload(bool& cancel);
    void Command1_Click(int index);
    void Command1_GotFocus(int index);
    void Command1_LostFocus(int index);
    void Command1_MouseDown(int index);
    void Command1_MouseUp(int index);
    void Command1_MouseEnter(int index);
    void Command1_MouseExit(int index);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    QSizeF SizeLabelToText(double widthLimit);
    void SetFace(int index, const char* name);
    void StandardPointer();
    void HandPointer();
    void Unload();

    // Keeps its value from the last click until another button is clicked; a new show does not
    // reset it.
    std::int32_t geklickt_ = 0;
    std::string display_;
    std::string title_;
    std::uint8_t pictureSelect_ = 0;
    bool clearMessage_ = false;
    std::uint8_t defaultSelect_ = 0;
    std::array<std::int16_t, 4> buttons_{};

    bool closingAllowed_ = false;
    // Recomputed by each Form_Load and read back through Layout.
    MsgBoxLayout layout_;
    std::array<std::string, 4> faceNames_;
    struct Skin;
    // Null until the first Form_Load; SetFace and HandPointer do nothing while it is null.
    std::unique_ptr<Skin> skin_;
    // Routes focus, press, release and hover events of the four Command1 buttons, by index, to the
    // Command1_ handlers.
    plat::ui::ControlArrayEvents* buttonEvents_ = nullptr;
};
