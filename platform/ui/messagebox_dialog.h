#pragma once
// The dialog behind plat::ui::MessageBox, for the programs' tests: they open the real box and
// answer it through the shown hook.
#include <QDialog>
#include <functional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace plat::ui::detail {

class Win32MessageBox : public QDialog {
  public:
    Win32MessageBox(const std::string& text, const std::string& caption, unsigned flags);

    // The button ids of the flag's button set, in their order, and the one that has the focus
    // when the box opens.
    const std::vector<int>& ButtonIds() const { return ids_; }
    int DefaultId() const { return defaultId_; }
    QPushButton* Button(int id) const;
    // The id returned when the box is closed without a button (Esc, close box); 0 when the
    // box cannot be closed that way.
    int CloseId() const { return closeId_; }
    // The icon shown (nullptr without icon) and the text label.
    QLabel* IconLabel() const { return icon_; }
    QLabel* TextLabel() const { return text_; }
    // The clicked button's id once the box has closed.
    int Result() const { return result_; }

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    void Answer(int id);

    std::vector<int> ids_;
    std::vector<QPushButton*> buttons_;
    int defaultId_ = 1;
    int closeId_ = 0;
    int result_ = 0;
    bool answered_ = false;
    QLabel* icon_ = nullptr;
    QLabel* text_ = nullptr;
};

// Called with each box right after it is shown modally; the test clicks a button in it. While
// a hook is set, boxes are shown even without a display.
void SetMessageBoxShownHook(std::function<void(Win32MessageBox&)> hook);

}  // namespace plat::ui::detail
