/*
 * Shows the password entry dialog below the login dialog and keeps the typed text scrambled in
 * strEntry_ on every change. OK, Enter (turned into Tab) and leaving the field all lead to RunOk.
 * In mode 3, RunOk hands the scrambled entry to the login's password slot and closes. In mode 1,
 * it closes only when the entry matches the value read from Launcher.strKennwort at load;
 * otherwise it shows a message and stays open. Form_QueryUnload refuses every close that
 * CloseOnPurpose has not allowed first.
 */
#include "launcher/windows/login/Password2.h"

#include <QShowEvent>
#include <QTimer>

#include "launcher/core/LauncherState.h"
#include "launcher/core/language/LanguageTexts.h"
#include "launcher/windows/SkinPictures.h"
#include "launcher/windows/UnhandledError.h"
#include "launcher/windows/keys/SendKeySequence.h"
#include "launcher/windows/login/Anmeldung.h"
#include "launcher/windows/login/ScramblePassword.h"
#include "platform/ui/captions.h"
#include "platform/ui/twips.h"

namespace {

using plat::ui::MoveTwips;
using plat::ui::PixelsToTwips;

// The window's client area, in twips.
constexpr double kClientWidth = 4992;
constexpr double kClientHeight = 3384;
// The login dialog's outer height is divided by this to place the dialog below its top edge.
constexpr double kBelowLogin = 1.55;

// A function-local static, made on first use; while it is an empty function, showEvent schedules
// nothing.
std::function<void(Password2&)>& ShownHook() {
    static std::function<void(Password2&)> hook;
    return hook;
}

std::string Xml(std::string_view key) { return GetXmlText(key, 0); }

// Plain, wrapped, top-left navy text on a see-through background, so the panel's picture shows
// behind it.
void NavyTransparent(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAttribute(Qt::WA_TranslucentBackground);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0x00, 0x00, 0x80));  // &H800000
    label->setPalette(palette);
}

}  // namespace

void SetPassword2ShownHook(std::function<void(Password2&)> hook) { ShownHook() = std::move(hook); }

Password2::Password2(Anmeldung& login) : OkEndDialog(&login), login_(login) {
    setObjectName(QStringLiteral("Password2"));
    // Fixed dialog border; no close box and no system menu: only OK and Cancel close it.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint);

    SSPanBackGr = new QFrame(this);
    SSPanBackGr->setObjectName(QStringLiteral("SSPanBackGr"));
    SSPanBackGr->setFrameStyle(QFrame::Panel | QFrame::Raised);
    SSPanBackGr->setAutoFillBackground(true);
    // The negative origin and a size beyond the 4992 by 3384 client area push the panel's raised
    // border outside the window, so only its fill shows.
    MoveTwips(SSPanBackGr, -45, -30, 5970, 3465);

    Label1 = new QLabel(SSPanBackGr);
    Label1->setObjectName(QStringLiteral("Label1"));
    NavyTransparent(Label1);
    MoveTwips(Label1, 150, 195, 4740, 210);

    Text1 = NewPasswordField(SSPanBackGr);
    MoveTwips(Text1, 120, 504, 1560, 288);

    Label2 = new QLabel(SSPanBackGr);
    Label2->setObjectName(QStringLiteral("Label2"));
    NavyTransparent(Label2);
    MoveTwips(Label2, 180, 900, 4710, 1770);

    CreateButtons(SSPanBackGr);
    MoveTwips(cmdOkEnd(0), 660, 2880, 1425, 330);
    MoveTwips(cmdOkEnd(1), 3180, 2880, 1425, 330);
    // Text1, OK, Cancel: the Tab sent for Enter moves the focus from the field to OK.
    setTabOrder(Text1, cmdOkEnd(0));
    setTabOrder(cmdOkEnd(0), cmdOkEnd(1));

    connect(Text1, &QLineEdit::textChanged, this,
            [this] { RunTrapped([this] { Text1_Change(); }); });
    WatchLeaving(Text1, [this] { Text1_LostFocus(); });
    // Returning true for Enter keeps the key from the field. The Tab sent instead leaves the
    // field, and WatchLeaving then runs OK.
    WatchKeyDown(Text1, [this](int keyCode) {
        Text1_KeyDown(keyCode);
        return keyCode == 13;
    });
}

Password2::~Password2() = default;

void Password2::ShowModal() {
    RunTrapped([this] { Form_Load(); });
    exec();
}

void Password2::Form_Load() {
    setFixedSize(plat::ui::TwipsToPixels(kClientWidth), plat::ui::TwipsToPixels(kClientHeight));
    // With a login outer height of 3100 twips, the dialog's top lies 3100 / 1.55 = 2000 twips
    // below the login's top.
    const double loginOuterHeight =
        PixelsToTwips(login_.height()) + plat::ui::kFixedDialogFrameHeightTwips;
    plat::ui::MoveWindowTwips(this, PixelsToTwips(login_.x()),
                              PixelsToTwips(login_.y()) + loginOuterHeight / kBelowLogin);

    setWindowTitle(
        QString::fromStdString(Xml(intBenutzer == 3 ? "Neues Passwort" : "Passwort bestätigen")));

    QPalette panel = SSPanBackGr->palette();
    panel.setBrush(QPalette::Window, QBrush(LoadBmpPicture("bgrd1.bmp")));
    SSPanBackGr->setPalette(panel);

    LoadButtonPictures();
    LayButtonFaces();

    CaptionButtons();
    Label2->setText(QString::fromStdString(Xml("AchtungPasswort!")));
    Label1->setText(QString::fromStdString(
        Xml(intBenutzer == 3 ? "Neues Passwort" : "Passwort erneut eingeben")));
    plat::ui::FitCaption(Label1);
    plat::ui::FitCaption(Label2);

    // Read at each load, so the confirmation is compared against what strKennwort holds at that
    // moment; mode 3 never uses strExpected_.
    if (intBenutzer == 1) strExpected_ = Launcher.strKennwort;
    Text1->clear();
    Text1->setFocus();
}

void Password2::showEvent(QShowEvent* e) {
    OkEndDialog::showEvent(e);
    // The zero timer runs the hook once exec's loop is running and the dialog is visible; the
    // captured copy is unaffected by a later SetPassword2ShownHook.
    if (auto hook = ShownHook()) QTimer::singleShot(0, this, [this, hook] { hook(*this); });
}

void Password2::Text1_Change() {
    strEntry_ = ScramblePassword(Text1->text().toStdString(), ScrambleWay::EveryCharacter);
}

void Password2::Text1_KeyDown(int keyCode) {
    // Enter moves on as Tab does; leaving the field then runs OK, exactly once.
    if (keyCode == 13) SendKeySequence("{TAB}");
}

void Password2::Text1_LostFocus() { RunOk(); }

void Password2::cmdOkEnd_Click(int index) {
    if (index == 0) {
        RunOk();
        return;
    }
    // In mode 3, Cancel leaves login_.strPass as it was.
    if (intBenutzer == 1)
        Launcher.strKennwort = login_.strPass;  // the change is given up: the stored password again
    CloseOnPurpose();
}

void Password2::RunOk() {
    // Scrambled again, so strEntry_ matches the field's current text whichever path led here.
    Text1_Change();
    if (intBenutzer == 3) {
        login_.strPass = strEntry_;
        CloseOnPurpose();
    } else if (strEntry_ == strExpected_) {
        CloseOnPurpose();
    } else {
        // The dialog stays open. Meldung counts a modal window, so a mouse press on a button that
        // caused the leaving is dropped.
        Meldung(Xml("Falsches Passwort"));
    }
}

void Password2::CloseOnPurpose() {
    // Set before Unload, because closeEvent asks Form_QueryUnload, which lets the close through
    // only with this flag.
    closingAllowed_ = true;
    Unload();
}

// Any other close request is cancelled while closingAllowed_ is false.
void Password2::Form_QueryUnload(bool& cancel) { cancel = !closingAllowed_; }
