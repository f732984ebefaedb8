#pragma once
// The login on a test machine: the launcher state of LoginSetup.h, the picture folder as the
// installation lays it out, a user database U_BENUTZER made here, and the launcher's message
// box and the password entry dialog answered from inside their modal loops.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/database/Database.h"
#include "launcher/windows/login/Anmeldung.h"
#include "launcher/windows/login/Password2.h"
#include "launcher/windows/login/ScramblePassword.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "tests/launcher/windows/login/LoginSetup.h"
#include "tests/support/UserTable.h"
#include "tests/support/WindowsLauncherTest.h"

namespace logintest {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Waits until the window itself is the active one (a dialog over another counts as active
// for QWindow as soon as its owner is).
inline bool AwaitActive(QWidget& window) {
    return QTest::qWaitFor([&] { return QApplication::activeWindow() == &window; });
}

// A row of U_BENUTZER: a password as typed (nothing: Null), and the three flags.
struct User {
    std::string name;
    std::optional<std::string> password;
    dao::Value check1 = false;
    dao::Value check3 = false;
    dao::Value check4 = false;
};

// The stored form of a password.
inline std::string Stored(const std::string& password) {
    return ScramblePassword(password, ScrambleWay::EveryCharacter, kDefaultScrambleKey);
}

class LoginTest : public testsupport::WindowsLauncherTest {
  protected:
    void SetUp() override {
        SetLoginState();
        machine.WriteFile(Launcher.strPfad + "SprachWahl.xml", LanguageFile());
        testsupport::LayLauncherPictures(machine.Host(Launcher.strBmpPfad));
        fs::create_directories(machine.Host(Launcher.strDBPfad));
        GetDBEngine().SetOption(dao::dbLockRetry, 2);
        GetDBEngine().SetOption(dao::dbLockDelay, 10);
        CreateUsers({
            {"Anna", "geheim1"},
            {"Bob", "bobpass"},
            {"O'Neill", "irish12"},
            {"Carl", "altpass1", true},                        // must change the password
            {"Emil", std::nullopt},                            // no password stored
            {"Fritz", ""},                                     // an empty one
            {"Dora", "dorapw1", false, true},                  // deactivated
            {"Gustav", "gustav1", false, false, true},         // locked
            {"Hanna", "hanna12", false, dao::Value(), false},  // Null in Check3
            {"Ines", "ines123", dao::Value()},                 // Null in Check1
        });
        SetMsgBoxShownHook([this](frmMsgBoxQZ& box) {
            EXPECT_TRUE(AwaitActive(box));
            messages.push_back(box.Label1->text().toStdString());
            QTest::mouseClick(box.Command1(0), Qt::LeftButton);
        });
        SetPassword2ShownHook([this](Password2& dialog) {
            EXPECT_TRUE(AwaitActive(dialog));
            entryModes.push_back(dialog.intBenutzer);
            if (entries.empty()) {
                ADD_FAILURE() << "unexpected password entry dialog";
                QTest::mouseClick(dialog.cmdOkEnd(1), Qt::LeftButton);
                return;
            }
            auto answer = std::move(entries.front());
            entries.pop_front();
            answer(dialog);
            if (dialog.isVisible()) {
                ADD_FAILURE() << "the password entry dialog was left open";
                QTest::mouseClick(dialog.cmdOkEnd(1), Qt::LeftButton);
            }
        });
    }
    void TearDown() override {
        SetMsgBoxShownHook({});
        SetPassword2ShownHook({});
        SetAnmeldungShownHook({});
        EXPECT_TRUE(entries.empty()) << "password entries left unused";
    }

    void CreateUsers(const std::vector<User>& users, bool withChecks = true) {
        dao::Database db =
            dbtest::CreateUserDatabase(GetDBEngine(), Launcher.strBKTOPfad, withChecks);
        for (const User& u : users) {
            const dao::Value kennwort = u.password ? dao::Value(Stored(*u.password)) : dao::Value();
            if (withChecks)
                db.Execute(
                    "INSERT INTO U_BENUTZER (Name, Kennwort, Check1, Check3, Check4) VALUES (?, ?, "
                    "?, ?, ?)",
                    {u.name, kennwort, u.check1, u.check3, u.check4});
            else
                db.Execute("INSERT INTO U_BENUTZER (Name, Kennwort) VALUES (?, ?)",
                           {u.name, kennwort});
        }
    }

    // A column of the first row of that name.
    dao::Value Column(const std::string& name, const char* column) {
        dao::Database db = GetDBEngine().OpenDatabase(Launcher.strBKTOPfad);
        dao::Recordset rs = db.OpenRecordset("SELECT * FROM U_BENUTZER WHERE Name = ?", {name});
        return rs.Eof() ? dao::Value("<no row>") : rs[column];
    }
    std::string StoredName() {
        return RegistryValueText(
            ReadRegistryValue(HKEY_CURRENT_USER, strRegKey, "Benutzer", "{leer}"));
    }

    // Shows the login with `preset` as the last user name and runs `script` on it once it is
    // the active window; the script must close it (a dialog left open is cancelled and counts
    // as a failure). With a name preset the focus starts in the password field, as it does for
    // someone who logs in as the last user again.
    bool Login(std::function<void(Anmeldung&)> script, const std::string& preset = {}) {
        Launcher.strBenutzer = preset;
        SetAnmeldungShownHook([&](Anmeldung& dialog) {
            EXPECT_TRUE(AwaitActive(dialog));
            script(dialog);
            if (dialog.isVisible()) {
                ADD_FAILURE() << "the login was left open";
                QTest::mouseClick(dialog.cmdOkEnd(1), Qt::LeftButton);
            }
        });
        const bool result = CheckPassword("", true);
        SetAnmeldungShownHook({});
        return result;
    }

  public:
    // The next answers of the password entry dialog: type the text and click OK.
    void Answer(const QString& text) {
        entries.push_back([text](Password2& dialog) {
            QTest::keyClicks(dialog.Text1, text);
            QTest::mouseClick(dialog.cmdOkEnd(0), Qt::LeftButton);
        });
    }
    // Cancel by the mouse. Leaving the entry for Cancel runs OK first: a new password (empty
    // here) is handed over; a confirmation that does not match is refused with its message, and
    // the second click cancels.
    void AnswerCancel() {
        entries.push_back([](Password2& dialog) {
            for (int i = 0; i < 2 && dialog.isVisible(); ++i)
                QTest::mouseClick(dialog.cmdOkEnd(1), Qt::LeftButton);
        });
    }

    std::vector<std::string> messages;
    std::deque<std::function<void(Password2&)>> entries;
    std::vector<int> entryModes;
};

// Puts a name into the name field, without the focus passing through it, and types a password
// into the password field.
inline void Type(Anmeldung& dialog, const QString& name, const QString& password) {
    dialog.Text->setText(name);
    dialog.Text1->clear();
    QTest::keyClicks(dialog.Text1, password);
}

// Types text key by key, also characters that QTest's key table lacks.
inline void TypeChars(QWidget* field, const QString& text) {
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, c.toUpper().unicode(), Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(field, &press);
        QCoreApplication::sendEvent(field, &release);
    }
}

inline void Enter(QWidget* field) { QTest::keyClick(field, Qt::Key_Return); }
inline void Click(QPushButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

inline std::string WrongText(int remaining) {
    return "Sie haben nicht das richtige Password eingegeben! Anzahl der verbleibenden Versuche: " +
           std::to_string(remaining);
}
inline const std::string kNotFound = "Es gibt keinen Benutzer mit dem Namen ";
inline const std::string kMustChange = "Sie müssen Ihr Kennwort ändern";
inline const std::string kTooShort = "Es sind nur Kennwörter mit mindestens 6 Zeichen zugelassen";

}  // namespace logintest
