#pragma once
// The password entry dialog of a forced password change: the login dialog shows it once for
// the new password (mode 3), which it hands over scrambled to the login's password slot, and
// once for its confirmation (mode 1), which must match the new password in strKennwort.
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/windows/login/OkEndDialog.h"

class Anmeldung;

class Password2 : public OkEndDialog {
  public:
    explicit Password2(Anmeldung& login);
    ~Password2() override;

    // 3: enter a new password; 1: confirm it. Set before ShowModal.
    std::int32_t intBenutzer = 0;

    // Loads the dialog and shows it modally until OK or Cancel closes it.
    void ShowModal();

    // Controls; all lie on the panel.
    QFrame* SSPanBackGr = nullptr;
    QLabel* Label1 = nullptr;    // prompt
    QLineEdit* Text1 = nullptr;  // entry, at most 8 characters
    QLabel* Label2 = nullptr;    // notice

    // The scrambled entry, and in mode 1 the value it must match.
    const std::string& strEntry() const { return strEntry_; }
    const std::string& strExpected() const { return strExpected_; }

    // Event handlers.
    void Form_Load();
    void Text1_Change();
    void Text1_KeyDown(int keyCode);
    void Text1_LostFocus();
    void cmdOkEnd_Click(int index) override;
    void Form_QueryUnload(bool& cancel) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void RunOk();
    void CloseOnPurpose();

    Anmeldung& login_;
    std::string strEntry_;
    std::string strExpected_;
    bool closingAllowed_ = false;
};

// Called with the dialog each time it has been shown, from inside its modal loop; tests answer
// it through this. Empty: no hook.
void SetPassword2ShownHook(std::function<void(Password2&)> hook);
