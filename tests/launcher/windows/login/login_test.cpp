// The login dialog and the password entry dialog on real (offscreen) windows, driven from
// inside their modal loops, against a real user database.
#include <QLineEdit>
#include <QScreen>

#include "platform/ui/messagebox.h"
#include "platform/ui/twips.h"
#include "tests/launcher/windows/login/LoginTest.h"
#include "tests/support/DaoTestSupport.h"

namespace {

using namespace logintest;

// Each case types a name and a password, presses Enter in the password field and cancels if the
// dialog stayed open; the login only succeeds when the scrambled entry equals the stored Kennwort.
TEST_F(LoginTest, ThePasswordIsComparedScrambledExactly) {
    struct Case {
        const char* name;
        QString password;
        bool loggedIn;
    };
    const Case cases[] = {
        {"Anna", "geheim1", true},
        {"anna", "geheim1", true},    // names compare as the engine compares text
        {"ANNA", "geheim1  ", true},  // trailing blanks of the entry are not scrambled
        {"Anna", "GEHEIM1", false},   // letters that differ in case
        {"Anna", " geheim1", false},  // a leading blank counts, and cuts the last character off
        {"Anna", "geheim", false},
        {"O'Neill", "irish12", true},
    };
    for (const Case& c : cases) {
        // messages belongs to the fixture and collects across Login calls, so it is emptied for
        // each case.
        messages.clear();
        const bool result = Login(
            [&](Anmeldung& dialog) {
                Type(dialog, c.name, c.password);
                Enter(dialog.Text1);
                // A wrong password leaves the dialog open; Cancel then closes it, so Login returns
                // false.
                if (dialog.isVisible()) Click(dialog.cmdOkEnd(1));
            },
            c.name);
        EXPECT_EQ(result, c.loggedIn) << c.name << " " << c.password.toStdString();
        // Each Login opens a new dialog, so a single wrong try always reports 4 remaining
        // attempts.
        EXPECT_EQ(messages, c.loggedIn ? Strings{} : Strings{WrongText(4)}) << c.name;
        // Whatever the way out, the name as typed is the last user name now.
        EXPECT_EQ(Launcher.strBenutzer, c.name);
        EXPECT_EQ(StoredName(), c.name);
    }
}

// With "Anna" preset the name field is filled and the focus must start in the password field; the
// keys go to whatever widget has the focus, so a wrong start would make the login fail.
TEST_F(LoginTest, APresetNameOpensWithTheFocusInThePasswordField) {
    bool passwordFocused = false;
    const bool result = Login(
        [&](Anmeldung& dialog) {
            EXPECT_EQ(dialog.Text->text(), QStringLiteral("Anna"));
            // Waits, as the focus may only be set after the dialog has become active.
            QTRY_VERIFY(dialog.Text1->hasFocus());
            passwordFocused = true;
            QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("geheim1"));
            Enter(QApplication::focusWidget());
        },
        "Anna");
    EXPECT_TRUE(passwordFocused);
    EXPECT_TRUE(result);
    EXPECT_TRUE(messages.empty());
}

TEST_F(LoginTest, ComingBackFromAnotherWindowLeavesTheFocusWhereItWas) {
    // Another window takes the activation and gives it back, as another program's window does
    // for a user who switches to it and back: the dialog answers the closing of its own
    // messages only, so the name field keeps the focus, and the keys go where the user expects.
    QWidget other;
    bool nameKeptTheFocus = false;
    const bool result = Login([&](Anmeldung& dialog) {
        QTRY_VERIFY(dialog.Text->hasFocus());
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Anna"));
        other.show();
        other.activateWindow();
        QTRY_VERIFY(QApplication::activeWindow() == &other);
        dialog.activateWindow();
        QTRY_VERIFY(QApplication::activeWindow() == &dialog);
        QTest::qWait(20);  // room for anything the activation would set off
        nameKeptTheFocus = QApplication::focusWidget() == dialog.Text;
        // Tab from the name field must lead to the password field; only then does the typed
        // password reach it and the login succeed.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("geheim1"));
        Enter(QApplication::focusWidget());
    });
    EXPECT_TRUE(nameKeptTheFocus);
    EXPECT_TRUE(result);
    EXPECT_EQ(messages, Strings{});
}

// The counter belongs to the dialog, not to a name: wrong tries for Anna, Bob and Carl add up to
// 4, and each message counts down one.
TEST_F(LoginTest, WrongPasswordsAreCountedOverAllNamesAndLeaveTheDialogOpen) {
    std::vector<bool> passwordFocusedAfterMessage;
    std::int16_t attempts = 0;
    const bool result = Login(
        [&](Anmeldung& dialog) {
            for (const char* name : {"Anna", "Anna", "Bob", "Carl"}) {
                Type(dialog, name, "falsch1");
                Enter(dialog.Text1);
                // After each message box is closed, the focus is back in the password field.
                QTRY_VERIFY(dialog.Text1->hasFocus());
            }
            ASSERT_TRUE(dialog.isVisible());
            // Read before Cancel, which closes the dialog.
            attempts = dialog.intFailedAttempts();
            Click(dialog.cmdOkEnd(1));
        },
        "Anna");
    EXPECT_FALSE(result);
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(messages, (Strings{WrongText(4), WrongText(3), WrongText(2), WrongText(1)}));
    // Four failures lock nobody; only the fifth locks, and that one ends the launcher, so it is
    // tested in a process of its own.
    for (const char* name : {"Anna", "Bob", "Carl"})
        EXPECT_EQ(Column(name, "Check4"), dao::Value(false)) << name;
}

// A refused name shows at most one message, keeps the dialog open and leaves intFailedAttempts at
// 0, so it does not count as a wrong password.
TEST_F(LoginTest, RefusedNamesShowTheirOneMessageAndCountNothing) {
    struct Case {
        QString name;
        Strings messages;
    };
    const Case cases[] = {
        {"Zoe", {kNotFound + "Zoe"}},
        {"Dora", {"Das Benutzerkonto wurde deaktiviert."}},
        {"Gustav", {"Das Benutzerkonto wurde gesperrt."}},
        {"Hanna", {}},  // a Null in Check3 refuses without a word
        {"", {"Sie müssen einen Benutzernamen eingeben"}},
        {"   ", {"Sie müssen einen Benutzernamen eingeben"}},
        {QString(300, QLatin1Char('n')), {kNotFound + std::string(300, 'n')}},
        {"x' OR '1'='1", {kNotFound + "x' OR '1'='1"}},
        {"%", {kNotFound + "%"}},
        {"Anna%", {kNotFound + "Anna%"}},
        {"Anna'; DROP TABLE U_BENUTZER; --", {kNotFound + "Anna'; DROP TABLE U_BENUTZER; --"}},
    };
    for (const Case& c : cases) {
        messages.clear();
        std::int16_t attempts = -1;
        bool stayedOpen = false;
        const bool result = Login(
            [&](Anmeldung& dialog) {
                Type(dialog, c.name, "geheim1");
                Enter(dialog.Text1);
                // Read right after Enter, before the Cancel click below closes the dialog.
                stayedOpen = dialog.isVisible();
                attempts = dialog.intFailedAttempts();
                Click(dialog.cmdOkEnd(1));
            },
            c.name.toStdString());
        const std::string name = c.name.toStdString();
        EXPECT_FALSE(result) << name;
        EXPECT_TRUE(stayedOpen) << name;
        EXPECT_EQ(attempts, 0) << name;
        EXPECT_EQ(messages, c.messages) << name;
    }
    // The names with quotes, wildcards and DROP TABLE above were matched as plain text: the table
    // and Anna's row are still there.
    EXPECT_EQ(Column("Anna", "Kennwort"),
              dao::Value(Stored("geheim1")));  // the table is still there
}

// Leaving a filled name field checks the name once, whether by Tab or by a mouse click on OK or
// Cancel; the click does not close the dialog, and the focus then goes to the password field
// unless the name is blank.
TEST_F(LoginTest, LeavingTheNameFieldShowsOneMessageWhereverTheFocusGoes) {
    struct Case {
        const char* preset;  // last user name of the registry
        QString name;
        const char* leaveTo;  // "tab", "ok" or "cancel", by the mouse for the buttons
        Strings messages;
    };
    // An empty name left by Tab gives the not-found message with nothing after it, while Enter in
    // the password field asks for a name instead.
    const Case cases[] = {
        {"", "Zoe", "tab", {kNotFound + "Zoe"}},
        {"", "Zoe", "ok", {kNotFound + "Zoe"}},
        {"", "Zoe", "cancel", {kNotFound + "Zoe"}},
        {"", "", "tab", {kNotFound}},
        {"Anna", "Dora", "ok", {"Das Benutzerkonto wurde deaktiviert."}},
        {"Anna", "Gustav", "tab", {"Das Benutzerkonto wurde gesperrt."}},
    };
    for (const Case& c : cases) {
        messages.clear();
        bool stayedOpen = false;
        bool passwordFocused = false;
        Login(
            [&](Anmeldung& dialog) {
                // Set explicitly, because with a preset name the focus would start in the password
                // field.
                dialog.Text->setFocus();
                QTRY_VERIFY(dialog.Text->hasFocus());
                dialog.Text->setText(c.name);
                const std::string to = c.leaveTo;
                if (to == "tab")
                    QTest::keyClick(dialog.Text, Qt::Key_Tab);
                else
                    Click(dialog.cmdOkEnd(to == "ok" ? 0 : 1));
                stayedOpen = dialog.isVisible();
                if (!dialog.Text->text().trimmed().isEmpty()) {
                    QTRY_VERIFY(dialog.Text1->hasFocus());
                    passwordFocused = true;
                }
                // The second click closes the dialog; the first one only left the name field.
                Click(dialog.cmdOkEnd(1));
            },
            c.preset);
        EXPECT_TRUE(stayedOpen) << c.name.toStdString() << " " << c.leaveTo;
        EXPECT_EQ(messages, c.messages) << c.name.toStdString() << " " << c.leaveTo;
        EXPECT_EQ(passwordFocused, !c.name.trimmed().isEmpty());
    }
}

TEST_F(LoginTest, LeavingTheNameFieldOfAUserWithoutPasswordStartsTheChange) {
    // By Tab, and by a click on Cancel: leaving runs OK wherever the focus goes. The change is
    // given up at its first entry; the click that left the field does not cancel the login.
    for (const char* leaveTo : {"tab", "cancel"}) {
        messages.clear();
        entryModes.clear();
        // Queued before Login, because the entry dialog opens inside the login's modal loop as
        // soon as the name field is left.
        AnswerCancel();
        bool stayedOpen = false;
        Login([&](Anmeldung& dialog) {
            dialog.Text->setFocus();
            QTRY_VERIFY(dialog.Text->hasFocus());
            dialog.Text->setText("Emil");
            if (std::string(leaveTo) == "tab")
                QTest::keyClick(dialog.Text, Qt::Key_Tab);
            else
                Click(dialog.cmdOkEnd(1));
            stayedOpen = dialog.isVisible();
            Click(dialog.cmdOkEnd(1));
        });
        // Only one entry dialog, in mode 3, the mode of the first new-password entry (see the
        // titles checked at the end of this file); giving it up opens no confirmation.
        EXPECT_EQ(entryModes, std::vector<int>{3}) << leaveTo;
        EXPECT_TRUE(stayedOpen) << leaveTo;
        // The slot still holds the scrambled empty seed of the start-up.
        EXPECT_EQ(messages, Strings{kTooShort}) << leaveTo;
    }
    // A stored password and an empty password field: nothing happens on leaving.
    messages.clear();
    // Anna has a stored password, so Tab with an empty password field starts no change and shows
    // nothing.
    Login([&](Anmeldung& dialog) {
        dialog.Text->setText("Anna");
        QTest::keyClick(dialog.Text, Qt::Key_Tab);
        Click(dialog.cmdOkEnd(1));
    });
    EXPECT_TRUE(messages.empty());
}

// Each case is a user who must change the password: Check1 set, no password, an empty one, a Null
// in Check1. Two answers are queued: the new password and its confirmation.
TEST_F(LoginTest, AForcedChangeSavesTheConfirmedNewPassword) {
    struct Case {
        const char* name;
        QString typed;  // in the login's password field
    };
    const Case cases[] = {
        {"Carl", "altpass1"},  // Check1: the stored password first
        {"Emil", "egal"},      // no password stored: whatever is typed
        {"Fritz", ""},
        {"Ines", "ines123"},  // Null in Check1
    };
    for (const Case& c : cases) {
        messages.clear();
        entryModes.clear();
        Answer("neu3456");
        Answer("neu3456");
        const bool result = Login(
            [&](Anmeldung& dialog) {
                Type(dialog, c.name, c.typed);
                Enter(dialog.Text1);
            },
            c.name);
        EXPECT_TRUE(result) << c.name;
        EXPECT_TRUE(messages.empty()) << c.name;
        // Mode 3 for the new password, then mode 1 for the confirmation.
        EXPECT_EQ(entryModes, (std::vector<int>{3, 1})) << c.name;
        EXPECT_EQ(Column(c.name, "Kennwort"), dao::Value(Stored("neu3456"))) << c.name;
        // A saved change clears Check1, so the next login no longer asks for one.
        EXPECT_EQ(Column(c.name, "Check1"), dao::Value(false)) << c.name;
        EXPECT_EQ(StoredName(), c.name);
    }
    // The new password is the one from now on.
    EXPECT_TRUE(Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Carl", "neu3456");
            Enter(dialog.Text1);
        },
        "Carl"));
}

// Carl types the right stored password, and then each case gives the change up in its own way;
// nothing may be saved: Kennwort and Check1 keep their values, and Launcher.strKennwort still
// holds the scrambled old password.
TEST_F(LoginTest, AChangeThatIsNotCompletedSavesNothingAndKeepsTheDialogOpen) {
    struct Case {
        const char* what;
        std::function<void(LoginTest&)> answers;
        Strings messages;
    };
    const Case cases[] = {
        {"too short", [](LoginTest& t) { t.Answer("kurz5"); }, {kTooShort}},
        {"first entry cancelled", [](LoginTest& t) { t.AnswerCancel(); }, {kTooShort}},
        {"same as the stored one",
         [](LoginTest& t) {
             t.Answer("altpass1");
             t.Answer("altpass1");
         },
         {kMustChange}},
        {"confirmation cancelled",
         [](LoginTest& t) {
             t.Answer("neupass1");
             t.AnswerCancel();
         },
         {"Falsches Passwort", kMustChange}},
        {"confirmation differs, then cancelled",
         [](LoginTest& t) {
             t.Answer("neupass1");
             t.entries.push_back([](Password2& dialog) {
                 QTest::keyClicks(dialog.Text1, QStringLiteral("anders1"));
                 Click(dialog.cmdOkEnd(0));
                 // The mismatch is said once; the entry stays for another try.
                 EXPECT_TRUE(dialog.isVisible());
                 EXPECT_EQ(dialog.Text1->text(), QStringLiteral("anders1"));
                 Click(dialog.cmdOkEnd(1));
             });
         },
         {"Falsches Passwort", kMustChange}},
    };
    for (const Case& c : cases) {
        messages.clear();
        // The case queues its answers for the entry dialogs before the login opens.
        c.answers(*this);
        bool stayedOpen = false;
        std::string kennwortAfter;
        const bool result = Login(
            [&](Anmeldung& dialog) {
                Type(dialog, "Carl", "altpass1");
                Enter(dialog.Text1);
                stayedOpen = dialog.isVisible();
                // Read while the login is still open, after the change was given up.
                kennwortAfter = Launcher.strKennwort;
                Click(dialog.cmdOkEnd(1));
            },
            "Carl");
        EXPECT_FALSE(result) << c.what;
        EXPECT_TRUE(stayedOpen) << c.what;
        EXPECT_EQ(messages, c.messages) << c.what;
        EXPECT_EQ(kennwortAfter, Stored("altpass1")) << c.what;
        EXPECT_EQ(Column("Carl", "Kennwort"), dao::Value(Stored("altpass1"))) << c.what;
        EXPECT_EQ(Column("Carl", "Check1"), dao::Value(true)) << c.what;
    }
}

TEST_F(LoginTest, AChangeTakesSixToEightCharactersBlanksAndAllAfterATooShortTry) {
    // Blanks and the key's own character (scrambled to a NUL) count.
    const QString newPassword = QString::fromUtf8(" x\xC2\xB3yz ");
    // Five characters are one too few for the minimum of six, so the first change attempt ends
    // with kTooShort and the login stays open for the second Enter.
    Answer("12345");
    for (int i = 0; i < 2; ++i)
        entries.push_back([newPassword](Password2& dialog) {
            TypeChars(dialog.Text1, newPassword);
            Click(dialog.cmdOkEnd(0));
        });
    const bool result = Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Emil", "");
            Enter(dialog.Text1);
            ASSERT_TRUE(dialog.isVisible());
            Enter(dialog.Text1);
        },
        "Emil");
    EXPECT_TRUE(result);
    EXPECT_EQ(messages, Strings{kTooShort});
    const std::string stored = Column("Emil", "Kennwort").ToText();
    // The stored value is the scrambled form of all six characters, including the leading and
    // trailing blanks.
    EXPECT_EQ(stored, Stored(" x\xC2\xB3yz "));
    EXPECT_EQ(CharacterCount(stored), 6u);
    EXPECT_NE(stored.find('\0'), std::string::npos);
    // The login's entry loses trailing blanks, so a new password that ends in one no longer
    // matches; one that only starts with a blank would.
    EXPECT_FALSE(Login(
        [&](Anmeldung& dialog) {
            dialog.Text1->clear();
            TypeChars(dialog.Text1, newPassword);
            Enter(dialog.Text1);
            Click(dialog.cmdOkEnd(1));
        },
        "Emil"));
}

// Carl must change, but a mistyped stored password is a plain wrong try: one failed attempt, one
// message, and no entry dialog (none is queued, so one would add a failure).
TEST_F(LoginTest, ACheckOneUserWhoMistypesTheStoredPasswordLosesAnAttempt) {
    const bool result = Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Carl", "neupass1");
            Enter(dialog.Text1);
            EXPECT_EQ(dialog.intFailedAttempts(), 1);
            Click(dialog.cmdOkEnd(1));
        },
        "Carl");
    EXPECT_FALSE(result);
    EXPECT_EQ(messages, Strings{WrongText(4)});
}

// Enter in an entry runs OK once: the first entry closes, and the mismatched confirmation is
// refused with a single message, the focus moving on to OK. Cancel there gives up the change with
// kMustChange; the second Enter in the login completes it.
TEST_F(LoginTest, EnterInThePasswordEntryMovesOnAndRunsOkOnce) {
    auto enter = [](const QString& text) {
        return [text](Password2& dialog) {
            QTest::keyClicks(dialog.Text1, text);
            Enter(dialog.Text1);
            QTRY_VERIFY(!dialog.isVisible());
        };
    };
    entries.push_back(enter("neupass1"));
    entries.push_back([](Password2& dialog) {
        QTest::keyClicks(dialog.Text1, QStringLiteral("anders1"));
        Enter(dialog.Text1);
        // Cancel is clicked while OK holds the focus, so leaving the entry does not run OK a
        // second time.
        QTRY_VERIFY(dialog.cmdOkEnd(0)->hasFocus());  // Tab took the focus to OK
        Click(dialog.cmdOkEnd(1));
    });
    Answer("neupass1");
    entries.push_back(enter("neupass1"));
    const bool result = Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Carl", "altpass1");
            Enter(dialog.Text1);
            ASSERT_TRUE(dialog.isVisible());
            Enter(dialog.Text1);
        },
        "Carl");
    EXPECT_TRUE(result);
    EXPECT_EQ(messages, (Strings{"Falsches Passwort", kMustChange}));
    EXPECT_EQ(Column("Carl", "Kennwort"), dao::Value(Stored("neupass1")));
}

// Clicking Cancel while the new password is in the entry takes the focus out of it; OK runs first
// and closes the dialog, so the confirmation follows and the change is saved.
TEST_F(LoginTest, LeavingTheNewPasswordForCancelHandsItOver) {
    entries.push_back([](Password2& dialog) {
        QTest::keyClicks(dialog.Text1, QStringLiteral("neupass1"));
        Click(dialog.cmdOkEnd(1));  // the focus leaves the entry: OK runs and closes
    });
    Answer("neupass1");
    EXPECT_TRUE(Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Carl", "altpass1");
            Enter(dialog.Text1);
        },
        "Carl"));
    EXPECT_EQ(Column("Carl", "Kennwort"), dao::Value(Stored("neupass1")));
}

// Cancel, the close box, and Esc and Enter in the name field all end without logging in;
// strBenutzer keeps the name as typed, and the registry gets it without its surrounding blanks.
TEST_F(LoginTest, CancelCloseBoxAndEscape) {
    struct Case {
        const char* way;
        QString name;
        std::string stored;
    };
    const Case cases[] = {
        {"cancel", "  Bob  ", "Bob"},
        {"close box", "Anna", "Anna"},
        {"escape and enter, then cancel", "Carl ", "Carl"},
    };
    for (const Case& c : cases) {
        bool escapeKeptItOpen = true;
        const bool result = Login(
            [&](Anmeldung& dialog) {
                Type(dialog, c.name, "geheim1");
                const std::string way = c.way;
                if (way == "close box") {
                    // Closes the dialog the way the window's close box does.
                    dialog.close();
                } else {
                    if (way != "cancel") {
                        // No cancel button and no default button: Esc, and Enter in the name
                        // field, do nothing.
                        QTest::keyClick(dialog.Text1, Qt::Key_Escape);
                        QTest::keyClick(dialog.Text, Qt::Key_Return);
                        escapeKeptItOpen = dialog.isVisible();
                    }
                    Click(dialog.cmdOkEnd(1));
                }
            },
            c.name.toStdString());
        EXPECT_FALSE(result) << c.way;
        EXPECT_TRUE(escapeKeptItOpen) << c.way;
        EXPECT_EQ(Launcher.strBenutzer, c.name.toStdString()) << c.way;
        EXPECT_EQ(StoredName(), c.stored) << c.way;
    }
    EXPECT_TRUE(messages.empty());
}

// A character that Windows-1252 lacks cannot be typed into the password field; a text set directly
// is scrambled as "?", so it is one wrong try, and the right password then still logs in.
TEST_F(LoginTest, PasswordCharactersOutsideWindows1252AreRefusedOrMapped) {
    const bool result = Login(
        [&](Anmeldung& dialog) {
            dialog.Text1->clear();
            TypeChars(dialog.Text1, QString::fromUtf8("gehe\xCE\xA9im1"));  // Ω cannot be typed
            EXPECT_EQ(dialog.Text1->text(), QStringLiteral("geheim1"));
            // Put there by other means, it is taken as "?" and is simply a wrong password.
            dialog.Text1->setText(QString::fromUtf8("geheim\xF0\x9F\x94\x91"));
            Enter(dialog.Text1);
            EXPECT_TRUE(dialog.isVisible());
            Type(dialog, "Anna", QStringLiteral("geheim1"));
            Enter(dialog.Text1);
        },
        "Anna");
    EXPECT_TRUE(result);
    EXPECT_EQ(messages, Strings{WrongText(4)});
}

TEST_F(LoginTest, TheLoginDialogIsLaidOutInPixels) {
    Login(
        [&](Anmeldung& dialog) {
            EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Login"));
            EXPECT_FALSE(dialog.windowIcon().isNull());
            // size() is the inner size without the frame, smaller than the outer 423 by 324 that
            // the centring below uses.
            EXPECT_EQ(dialog.size(), QSize(423 - 6, 324 - 29));
            EXPECT_EQ(dialog.Text->geometry(), QRect(201, 97, 135, 19));
            EXPECT_EQ(dialog.Text1->geometry(), QRect(201, 117, 135, 19));
            EXPECT_EQ(dialog.Label2->geometry(), QRect(99, 97, 154, 14));
            EXPECT_EQ(dialog.Label1->geometry(), QRect(99, 117, 70, 14));
            EXPECT_EQ(dialog.Label1->text(), QStringLiteral("Passwort"));
            EXPECT_EQ(dialog.Label2->text(), QStringLiteral("Benutzername"));
            EXPECT_EQ(dialog.Image1->pos(), QPoint(0, 0));
            EXPECT_EQ(dialog.Image1->size(), QSize(417, 295));
            EXPECT_EQ(dialog.Text1->maxLength(), 8);
            EXPECT_EQ(dialog.Text1->echoMode(), QLineEdit::Password);
            for (int i = 0; i <= 1; ++i) {
                EXPECT_EQ(dialog.cmdOkEnd(i)->geometry(), QRect(i == 0 ? 104 : 224, 260, 100, 22));
                EXPECT_EQ(dialog.ImgcmdOkEnd(i)->geometry(), dialog.cmdOkEnd(i)->geometry());
                EXPECT_EQ(dialog.ButtonFaceName(i), "bttnup1.bmp");
                // The face is seen: it lies above the background picture, under its button.
                const QWidget* above = dialog.childAt(dialog.ImgcmdOkEnd(i)->geometry().topLeft());
                EXPECT_TRUE(above == dialog.cmdOkEnd(i) || above == dialog.ImgcmdOkEnd(i)) << i;
                // Siblings later in children() are stacked above earlier ones, so the face must
                // come after the background picture.
                EXPECT_GT(dialog.children().indexOf(dialog.ImgcmdOkEnd(i)),
                          dialog.children().indexOf(dialog.Image1))
                    << "the background lies under the face of button " << i;
            }
            EXPECT_EQ(dialog.cmdOkEnd(0)->text(), QStringLiteral("&OK"));
            EXPECT_EQ(dialog.cmdOkEnd(1)->text(), QStringLiteral("btnAbbrechen"));
            EXPECT_TRUE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
            EXPECT_FALSE(dialog.windowFlags() &
                         (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
            // Centred by its outer size.
            const QRect screen = QGuiApplication::primaryScreen()->geometry();
            using plat::ui::TwipsToPixels;
            // The free screen space in pixels, times 15 twips per pixel, halved; for a width of
            // 1024 this is (1024 - 423) * 15 / 2 = 4507.5 twips before the conversion.
            EXPECT_EQ(dialog.pos(), QPoint(TwipsToPixels((screen.width() - 423) * 15 / 2.0),
                                           TwipsToPixels((screen.height() - 324) * 15 / 2.0)));
            Click(dialog.cmdOkEnd(1));
        },
        "Anna");
}

// The same look runs for both entries: it records what the dialog shows, checks that neither
// close() nor Esc closes it, then types neupass1 and clicks OK, so the change completes and the
// login succeeds.
TEST_F(LoginTest, ThePasswordEntryDialogLiesBelowTheLoginAndNamesItsMode) {
    struct Seen {
        QString title, prompt, notice;
        QPoint offset;
        QSize size;
        bool closeBox = true;
    };
    std::vector<Seen> seen;
    QPoint loginPos;
    auto look = [&](Password2& dialog) {
        Seen s;
        s.title = dialog.windowTitle();
        s.prompt = dialog.Label1->text();
        s.notice = dialog.Label2->text();
        s.offset = dialog.pos() - loginPos;
        s.size = dialog.size();
        // Counts as a close box if either hint is set.
        s.closeBox = dialog.windowFlags() & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint);
        EXPECT_EQ(dialog.Text1->maxLength(), 8);
        EXPECT_TRUE(dialog.Text1->text().isEmpty());
        EXPECT_TRUE(dialog.Text1->hasFocus());
        EXPECT_EQ(dialog.Text1->geometry(), plat::ui::TwipsRect(120, 504, 1560, 288));
        EXPECT_EQ(dialog.cmdOkEnd(0)->geometry(), plat::ui::TwipsRect(660, 2880, 1425, 330));
        EXPECT_EQ(dialog.cmdOkEnd(1)->geometry(), plat::ui::TwipsRect(3180, 2880, 1425, 330));
        EXPECT_EQ(dialog.ImgcmdOkEnd(1)->geometry(), dialog.cmdOkEnd(1)->geometry());
        seen.push_back(s);
        // Only OK and Cancel close it.
        dialog.close();
        QTest::keyClick(dialog.Text1, Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        QTest::keyClicks(dialog.Text1, QStringLiteral("neupass1"));
        Click(dialog.cmdOkEnd(0));
    };
    entries.push_back(look);
    entries.push_back(look);
    EXPECT_TRUE(Login(
        [&](Anmeldung& dialog) {
            loginPos = dialog.pos();
            Type(dialog, "Carl", "altpass1");
            Enter(dialog.Text1);
        },
        "Carl"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, QStringLiteral("Neues Passwort"));
    EXPECT_EQ(seen[0].prompt, QStringLiteral("Neues Passwort"));
    EXPECT_EQ(seen[1].title, QStringLiteral("Passwort bestätigen"));
    EXPECT_EQ(seen[1].prompt, QStringLiteral("Passwort erneut eingeben"));
    for (const Seen& s : seen) {
        EXPECT_EQ(s.notice, QStringLiteral("AchtungPasswort!"));
        EXPECT_EQ(s.offset, QPoint(0, 209));  // the login's outer height of 324 / 1.55
        EXPECT_EQ(s.size, QSize(333, 226));
        EXPECT_FALSE(s.closeBox);
    }
}

// The steps build on each other, one after the other, on the OK button: focus shows it pressed,
// the pointer entering shows it lit with a hand cursor, a right-button press and release show it
// pressed and then up, and the pointer leaving restores the arrow; Cancel's face stays up
// throughout.
TEST_F(LoginTest, ButtonPicturesAndPointerFollowTheButtonsState) {
    Login(
        [&](Anmeldung& dialog) {
            QPushButton* ok = dialog.cmdOkEnd(0);
            struct Step {
                const char* what;
                std::function<void()> act;
                const char* face;
                bool hand;
            };
            const Step steps[] = {
                {"focus", [&] { ok->setFocus(); }, "bttndn1.bmp", false},
                {"focus lost", [&] { dialog.Text1->setFocus(); }, "bttnup1.bmp", false},
                {"pointer enters",
                 [&] {
                     QEnterEvent e(QPointF(5, 5), QPointF(5, 5), ok->mapToGlobal(QPointF(5, 5)));
                     QCoreApplication::sendEvent(ok, &e);
                 },
                 "bttnov1.bmp", true},
                {"pressed", [&] { QTest::mousePress(ok, Qt::RightButton); }, "bttndn1.bmp", true},
                {"released", [&] { QTest::mouseRelease(ok, Qt::RightButton); }, "bttnup1.bmp",
                 false},
                {"pointer leaves",
                 [&] {
                     QEvent e(QEvent::Leave);
                     QCoreApplication::sendEvent(ok, &e);
                 },
                 "bttnup1.bmp", false},
            };
            for (const Step& s : steps) {
                s.act();
                // Waits, as the face may change only after the event has been handled.
                QTRY_COMPARE(dialog.ButtonFaceName(0), std::string(s.face));
                EXPECT_EQ(dialog.cursor().shape(), s.hand ? Qt::BitmapCursor : Qt::ArrowCursor)
                    << s.what;
                EXPECT_EQ(dialog.ButtonFaceName(1), "bttnup1.bmp") << s.what;
            }
            Click(dialog.cmdOkEnd(1));
        },
        "Anna");
    EXPECT_TRUE(messages.empty());
}

TEST_F(LoginTest, ADamagedUserDatabaseIsRepairedAndTheLoginGoesOn) {
    {
        // Users enough for several pages; the lookup reads them all and meets the damage on a
        // page behind Anna's.
        dao::Database db = GetDBEngine().OpenDatabase(Launcher.strBKTOPfad);
        // One transaction for all 300 inserts; the 40-character passwords spread the rows over
        // several pages.
        db.Execute("BEGIN");
        for (int i = 0; i < 300; ++i)
            db.Execute("INSERT INTO U_BENUTZER (Name, Kennwort) VALUES (?, ?)",
                       {"Nutzer" + std::to_string(i), std::string(40, 'k')});
        db.Execute("COMMIT");
    }
    daotest::DamageTable(machine.Host(Launcher.strBKTOPfad), "U_BENUTZER");
    EXPECT_TRUE(Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Anna", "geheim1");
            Enter(dialog.Text1);
        },
        "Anna"));
    EXPECT_TRUE(messages.empty());
    // The login succeeded without a message, and exactly one entry has appeared in C:\Data\BACKUP.
    EXPECT_EQ(std::distance(fs::directory_iterator(machine.Host("C:\\Data\\BACKUP")),
                            fs::directory_iterator()),
              1);
}

// The other process holds a write transaction, yet a login with the right password only reads, and
// it succeeds without a message.
TEST_F(LoginTest, AnotherProcessWritingTheDatabaseDoesNotStopALogin) {
    daotest::LockHolder other(machine.Host(Launcher.strBKTOPfad), "BEGIN IMMEDIATE");
    ASSERT_EQ(other.Answer(), "K\n");
    EXPECT_TRUE(Login(
        [&](Anmeldung& dialog) {
            Type(dialog, "Anna", "geheim1");
            Enter(dialog.Text1);
        },
        "Anna"));
    EXPECT_TRUE(messages.empty());
}

}  // namespace

namespace {

using namespace logintest;

// Without the login's background picture, CheckPassword ends the program; the test sees this as
// ProgramEnded with its exit code, and the platform box is recorded and answered with OK.
TEST_F(LoginTest, AMissingPictureEndsTheLauncherWithTheError) {
    fs::remove(machine.Host(Launcher.strBmpPfad + "AnmeldungNeu.jpg"));
    std::vector<plat::ui::MessageBoxRequest> boxes;
    plat::ui::SetMessageBoxAnswerer([&](const plat::ui::MessageBoxRequest& r) {
        boxes.push_back(r);
        return plat::ui::IDOK;
    });
    int exitCode = -1;
    try {
        CheckPassword("", true);
    } catch (const testsupport::ProgramEnded& e) {
        exitCode = e.exitCode;
    }
    // Reset before the checks, because the ASSERT below returns early and would otherwise leave
    // the answerer set for later tests.
    plat::ui::SetMessageBoxAnswerer({});
    EXPECT_EQ(exitCode, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Lumbrast");
    EXPECT_EQ(boxes[0].text.rfind("Run-time error '53':", 0), 0u) << boxes[0].text;
}

}  // namespace
