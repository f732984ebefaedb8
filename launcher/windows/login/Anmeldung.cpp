#include "launcher/windows/login/Anmeldung.h"

#include <QIcon>
#include <QShowEvent>
#include <QTimer>

#include "launcher/core/LauncherState.h"
#include "launcher/core/Text.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/windows/SkinPictures.h"
#include "launcher/windows/UnhandledError.h"
#include "launcher/windows/login/Password2.h"
#include "launcher/windows/login/ScramblePassword.h"
#include "platform/machine/machine.h"
#include "platform/ui/application.h"
#include "platform/ui/captions.h"
#include "platform/ui/twips.h"

namespace {

using plat::ui::TwipsToPixels;

constexpr int kAttempts = 5;           // wrong passwords that lock the account
constexpr std::size_t kMinLength = 6;  // characters of a new password
// Outer size of the dialog in pixels.
constexpr int kOuterWidth = 423;
constexpr int kOuterHeight = 324;

// The name is always a parameter; COLLATE JET compares it as the engine does also where the
// column was made without that collation.
constexpr const char* kLookupSql =
    "SELECT Name, Kennwort, Check1, Check2, Check3, Check4 FROM U_BENUTZER WHERE Name = ? COLLATE "
    "JET";
constexpr const char* kPasswordSql =
    "SELECT Check1, Kennwort FROM U_BENUTZER WHERE Name = ? COLLATE JET";
constexpr const char* kLockSql = "SELECT Check4 FROM U_BENUTZER WHERE Name = ? COLLATE JET";

std::function<void(Anmeldung&)>& ShownHook() {
    static std::function<void(Anmeldung&)> hook;
    return hook;
}

std::string Xml(std::string_view key) { return GetXmlText(key, 0); }

bool Blank(const QLineEdit* field) { return TrimSpaces(field->text().toStdString()).empty(); }

// A yes/no column read as it is written: true or false; a Null is neither.
bool IsTrue(const dao::Value& v) { return !v.IsNull() && v.ToBool(); }
bool IsFalse(const dao::Value& v) { return !v.IsNull() && !v.ToBool(); }

// Runs one operation on the user database; damage it meets there is repaired and the
// operation runs again (DBOeffnen).
void OnUserDatabase(const std::function<void(dao::Database&)>& operation) {
    bool exclusive = false;
    bool readOnly = false;
    DBOeffnen(Launcher.strBKTOPfad, Launcher.strDBPfad, exclusive, readOnly, operation);
}

// Sets one column set of the first row of that name, with optimistic locking.
template <class Edit>
void EditFirstRow(const char* sql, const std::string& name, Edit&& edit) {
    OnUserDatabase([&](dao::Database& db) {
        dao::Recordset rs = db.OpenRecordset(sql, {dao::Value(name)});
        rs.LockEdits(false);
        if (!rs.Eof()) {
            rs.Edit();
            edit(rs);
            rs.Update();
        }
        rs.Close();
        db.Close();
    });
}

}  // namespace

void SetAnmeldungShownHook(std::function<void(Anmeldung&)> hook) { ShownHook() = std::move(hook); }

Anmeldung::Anmeldung() {
    setObjectName(QStringLiteral("Anmeldung"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->move(0, 0);

    for (QLabel** label : {&Label2, &Label1}) {
        *label = new QLabel(this);
        (*label)->setTextFormat(Qt::PlainText);
        (*label)->setAttribute(Qt::WA_TranslucentBackground);
        QPalette palette = (*label)->palette();
        palette.setColor(QPalette::WindowText, Qt::black);
        (*label)->setPalette(palette);
    }
    Label1->setObjectName(QStringLiteral("Label1"));
    Label2->setObjectName(QStringLiteral("Label2"));

    Text = new QLineEdit(this);
    Text->setObjectName(QStringLiteral("Text"));
    Text1 = NewPasswordField(this);

    CreateButtons(this);
    setTabOrder(Text, Text1);
    setTabOrder(Text1, cmdOkEnd(0));
    setTabOrder(cmdOkEnd(0), cmdOkEnd(1));

    WatchLeaving(Text, [this] { Text_LostFocus(); });
    WatchKeyDown(Text1, [this](int keyCode) {
        Text1_KeyDown(keyCode);
        return keyCode == 13;
    });
}

Anmeldung::~Anmeldung() = default;

bool Anmeldung::CheckPassword(const std::string& strPassword, bool coded) {
    strPass = coded ? ScramblePassword(strPassword, ScrambleWay::TrimmedLength) : strPassword;
    RunTrapped([this] { Form_Load(); });
    exec();
    return blnLoginOK_;
}

void Anmeldung::Form_Load() {
    setWindowTitle(QString::fromStdString(Xml("Login")));
    setWindowIcon(QIcon(LoadBmpPicture("velquor.ico")));
    Label1->setText(QString::fromStdString(Xml("Passwort")));
    const QPixmap background = LoadBmpPicture("AnmeldungNeu.jpg");
    Image1->setPixmap(background);
    Image1->resize(background.size());

    LoadButtonPictures();
    cmdOkEnd(0)->setGeometry(104, 260, 100, 22);
    cmdOkEnd(1)->setGeometry(224, 260, 100, 22);
    LayButtonFaces();

    CaptionButtons();
    Label2->setText(QString::fromStdString(Xml("Benutzername")));
    Text->setText(QString::fromStdString(Launcher.strBenutzer));

    plat::ui::SetDialogOuterSizeTwips(this, plat::ui::PixelsToTwips(kOuterWidth),
                                      plat::ui::PixelsToTwips(kOuterHeight));
    Text->setGeometry(201, 97, 135, 19);
    Text1->setGeometry(Text->x(), 117, Text->width(), Text->height());
    Label1->setGeometry(99, Text1->y(), TwipsToPixels(1050), TwipsToPixels(210));
    Label2->setGeometry(Label1->x(), Text->y(), TwipsToPixels(2310), TwipsToPixels(210));
    // The labels' texts have the room up to their fields (the name's label reaches under its
    // field).
    plat::ui::FitCaption(Label1, Text1->x() - Label1->x() - 2);
    plat::ui::FitCaption(Label2, Text->x() - Label2->x() - 2);

    // Centred on the screen by its outer size.
    const QSizeF screen = plat::ui::ScreenSizeTwips();
    plat::ui::MoveWindowTwips(this, (screen.width() - plat::ui::PixelsToTwips(kOuterWidth)) / 2,
                              (screen.height() - plat::ui::PixelsToTwips(kOuterHeight)) / 2);

    // The first control in the tab order takes the focus unless the activation moves it on.
    Text->setFocus();
    Form_Activate();
}

void Anmeldung::Form_Activate() {
    if (!Blank(Text) && !Text1->isHidden()) Text1->setFocus(Qt::OtherFocusReason);
}

void Anmeldung::Reactivated() {
    // Its first showing has had this at the end of the load; from then on only the closing of
    // a message or of the password entry dialog over it moves the focus. A user who went to
    // another program and comes back finds the focus where it was left: moving it would count
    // as leaving the name field, and the next Tab would carry the password past its field.
    Form_Activate();
}

void Anmeldung::showEvent(QShowEvent* e) {
    OkEndDialog::showEvent(e);
    if (auto hook = ShownHook()) QTimer::singleShot(0, this, [this, hook] { hook(*this); });
}

void Anmeldung::Form_QueryUnload(bool&) {
    // Closing is never refused; the name as typed becomes the last user name.
    Launcher.strBenutzer = Text->text().toStdString();
    WriteRegistryValue(HKEY_CURRENT_USER, strRegKey, "Benutzer", Launcher.strBenutzer);
}

void Anmeldung::cmdOkEnd_Click(int index) {
    if (index == 0) {
        RunOk();
    } else {
        blnLoginOK_ = false;
        Unload();
    }
}

void Anmeldung::Text1_KeyDown(int keyCode) {
    if (keyCode == 13) RunOk();
}

void Anmeldung::Text_LostFocus() {
    const int result = LookupUser();
    if (Launcher.strBenutzer.empty()) return;
    // A refused name has had its one message; going on with OK would only look it up and
    // show that message a second time.
    if (result == 0) return;
    const bool passwordBlank = Blank(Text1);
    const bool storedBlank = TrimSpaces(Launcher.strKennwort).empty();
    if ((passwordBlank && storedBlank) || (!passwordBlank && !storedBlank && result == 2)) RunOk();
}

void Anmeldung::RunOk() {
    if (Blank(Text)) {
        Meldung(Xml("Sie müssen einen Benutzernamen eingeben"));
        return;
    }
    const std::string entry =
        ScramblePassword(Text1->text().toStdString(), ScrambleWay::TrimmedLength);
    const int result = LookupUser();
    if (result == 1) {
        if (entry == Launcher.strKennwort) {
            blnLoginOK_ = true;
            Unload();
            return;
        }
    } else if (result == 2) {
        if (Launcher.strKennwort.empty() || entry == Launcher.strKennwort) {
            ChangePassword();
            return;
        }
    } else {
        return;  // LookupUser has said why; nothing is counted
    }

    blnLoginOK_ = false;
    ++intFailedAttempts_;
    if (intFailedAttempts_ >= kAttempts) {
        LockUserAccount();
        plat::EndProgram(0);
    }
    Meldung(Xml("Sie haben nicht das richtige Password eingegeben!") + " " +
            Xml("Anzahl der verbleibenden Versuche:") + " " +
            std::to_string(kAttempts - intFailedAttempts_));
}

int Anmeldung::LookupUser() {
    const std::string name = Text->text().toStdString();
    std::string message;
    int result = 0;
    OnUserDatabase([&](dao::Database& db) {
        message.clear();
        result = 0;
        dao::Recordset rs = db.OpenRecordset(kLookupSql, {dao::Value(name)});
        rs.LockEdits(false);
        if (rs.Eof()) {
            Launcher.strBenutzer.clear();
            message = Xml("Es gibt keinen Benutzer mit dem Namen") + " " + name;
        } else {
            const dao::Value check3 = rs["Check3"];
            const dao::Value check4 = rs["Check4"];
            if (IsFalse(check3) && IsFalse(check4)) {
                Launcher.strKennwort = rs["Kennwort"].ToText();
                Launcher.strBenutzer = rs["Name"].ToText();
                result = !Launcher.strKennwort.empty() && IsFalse(rs["Check1"]) ? 1 : 2;
            } else if (IsTrue(check3)) {
                message = Xml("Das Benutzerkonto wurde deaktiviert.");
            } else if (IsTrue(check4)) {
                message = Xml("Das Benutzerkonto wurde gesperrt.");
            }
        }
        rs.Close();
        db.Close();
    });
    // Shown once the database is closed again, so that no one waits on a message with it open.
    if (!message.empty()) Meldung(message);
    return result;
}

void Anmeldung::ChangePassword() {
    {
        Password2 entry(*this);
        entry.intBenutzer = 3;
        NoteModalShown();
        entry.ShowModal();
    }
    ModalClosed();
    if (CharacterCount(strPass) < kMinLength) {
        Meldung(Xml("Es sind nur Kennwörter mit mindestens 6 Zeichen zugelassen"));
        return;
    }
    std::swap(strPass,
              Launcher.strKennwort);  // strPass: the stored password; strKennwort: the new one
    {
        Password2 confirmation(*this);
        confirmation.intBenutzer = 1;
        NoteModalShown();
        confirmation.ShowModal();
    }
    ModalClosed();
    if (Launcher.strKennwort != strPass) {
        blnLoginOK_ = true;
        SaveNewPassword();
        Unload();
    } else {
        blnLoginOK_ = false;
        Launcher.strKennwort = strPass;
        Meldung(Xml("Sie müssen Ihr Kennwort ändern"));
    }
}

void Anmeldung::SaveNewPassword() {
    EditFirstRow(kPasswordSql, Text->text().toStdString(), [](dao::Recordset& rs) {
        rs.SetValue("Kennwort", dao::Value(Launcher.strKennwort));
        rs.SetValue("Check1", dao::Value(false));
    });
}

void Anmeldung::LockUserAccount() {
    EditFirstRow(kLockSql, Text->text().toStdString(),
                 [](dao::Recordset& rs) { rs.SetValue("Check4", dao::Value(true)); });
}

bool CheckPassword(const std::string& expectedPassword, bool scramble) {
    plat::ui::EnsureApplication();
    Anmeldung form;
    return form.CheckPassword(expectedPassword, scramble);
}
