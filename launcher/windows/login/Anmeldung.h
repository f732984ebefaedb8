#pragma once
// The login dialog: checks the person who starts the launcher against U_BENUTZER of the user
// database strBKTOPfad. It looks the typed name up, refuses unknown names and deactivated or
// locked accounts, compares the password in scrambled form, locks the account at the fifth
// wrong password (and ends the launcher), leads a user whose password must be set anew
// through the password entry dialog, and stores the typed name as the last user name when it
// closes. CheckPassword (below) makes one and shows it.
#include <QLabel>
#include <QLineEdit>
#include <cstdint>
#include <functional>
#include <string>

#include "launcher/windows/login/OkEndDialog.h"

class Anmeldung : public OkEndDialog {
  public:
    Anmeldung();
    ~Anmeldung() override;

    // Seeds the password slot (scrambled when `coded`), shows the dialog modally and returns
    // whether the login succeeded. Does not return when the fifth wrong password ends the
    // launcher.
    bool CheckPassword(const std::string& strPassword, bool coded);

    // The password slot: the seed of CheckPassword; during a password change the new password
    // from the password entry dialog, then the stored one. Always scrambled.
    std::string strPass;

    // Controls.
    QLineEdit* Text = nullptr;   // user name
    QLineEdit* Text1 = nullptr;  // password, at most 8 characters
    QLabel* Label1 = nullptr;    // password prompt
    QLabel* Label2 = nullptr;    // name prompt
    QLabel* Image1 = nullptr;    // background picture

    bool blnLoginOK() const { return blnLoginOK_; }
    std::int16_t intFailedAttempts() const { return intFailedAttempts_; }

    // 0: name not found, account deactivated or locked (each with its message, a Null in
    // Check3 or Check4 without one); 1: the typed password is to be compared with the stored
    // one; 2: the password must be set anew.
    int LookupUser();
    void ChangePassword();
    void SaveNewPassword();
    void LockUserAccount();

    // Event handlers.
    void Form_Load();
    void Form_Activate();
    void Form_QueryUnload(bool& cancel) override;
    void cmdOkEnd_Click(int index) override;
    void Text_LostFocus();
    void Text1_KeyDown(int keyCode);

  protected:
    void Reactivated() override;
    void showEvent(QShowEvent* event) override;

  private:
    void RunOk();

    bool blnLoginOK_ = false;
    std::int16_t intFailedAttempts_ = 0;
};

// Called with the dialog each time it has been shown, from inside its modal loop; tests drive
// the dialog through it. Empty: no hook.
void SetAnmeldungShownHook(std::function<void(Anmeldung&)> hook);

// The windows' side of LauncherWindows::CheckPassword: makes a login dialog and shows it.
bool CheckPassword(const std::string& expectedPassword, bool scramble);
