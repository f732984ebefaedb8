// The launcher's message box on a real (offscreen) window: ShowMessageBox builds it, the test
// answers it through the shown hook from inside its modal loop.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QCheckBox>
#include <QEnterEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include "launcher/core/LauncherState.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"
#include "platform/ui/twips.h"
#include "tests/support/TestMachine.h"
#include "tests/support/WindowsLauncherTest.h"

namespace {

using plat::ui::TwipsRect;

// The caption keys of the buttons in German and French; "btnSendeBericht" is left out on
// purpose: a key missing from the file gives an empty caption.
constexpr const char* kLanguageFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<velquor>
  <elements name="btnAbbrechen"><element sprache="1">Abbrechen</element><element sprache="2">Annuler</element></elements>
  <elements name="btnAbbruch"><element sprache="1">Abbruch</element><element sprache="2">Interrompre</element></elements>
  <elements name="btnWiederholen"><element sprache="1">Wiederholen</element><element sprache="2">Répéter</element></elements>
  <elements name="btnIgnorieren"><element sprache="1">Ignorieren</element><element sprache="2">Ignorer</element></elements>
  <elements name="btnJa"><element sprache="1">&amp;Ja</element><element sprache="2">&amp;Oui</element></elements>
  <elements name="btnNein"><element sprache="1">&amp;Nein</element><element sprache="2">&amp;Non</element><element sprache="3">&amp;No</element></elements>
  <elements name="btnJaAlle"><element sprache="1">Ja, alle</element><element sprache="2">Oui, tous</element></elements>
  <elements name="btnNeinAlle"><element sprache="1">Nein, keine</element><element sprache="2">Non, aucun</element><element sprache="3">No a tutti i documenti</element></elements>
  <elements name="Meldung nicht mehr anzeigen"><element sprache="1">Meldung nicht mehr anzeigen</element><element sprache="2">Ne plus afficher</element><element sprache="3">Non mostrare più questo messaggio nei prossimi giorni</element></elements>
</velquor>
)";

// QTest::mouseClick presses and releases at the button's centre. The button's click therefore
// fires, and the box answers with that button's code.
void Click(frmMsgBoxQZ& form, int index) {
    QTest::mouseClick(form.Command1(index), Qt::LeftButton);
}

// SetUp derives the paths of the language file and the picture folder from this folder.
constexpr const char* kProgramFolder = "C:\\Program Files (x86)\\Kestrovan\\Velquor\\";

// Each test gets a test machine with the program, database and picture folders set, and German
// (language 1) as the language. The language file is written and the installed pictures are laid
// out before any box is shown.
class MsgBox : public testsupport::WindowsLauncherTest {
  protected:
    void SetUp() override {
        Launcher.strPfad = kProgramFolder;
        Launcher.strDBPfad = "C:\\ProgramData\\Kestrovan\\Velquor\\";
        Launcher.strBmpPfad = Launcher.strPfad + "QelBmps\\";
        Launcher.intSprache = 1;
        // The box reads its button and check box captions from this file, keyed by the language
        // number.
        machine_.WriteFile(Launcher.strPfad + "SprachWahl.xml", kLanguageFile);
        // The picture folder as the installation lays it out.
        testsupport::LayLauncherPictures(machine_.Host(Launcher.strBmpPfad));
    }
    // Clears the hook, so a later box is not answered by a lambda that refers to a finished test's
    // locals.
    void TearDown() override { SetMsgBoxShownHook({}); }

    // Shows a message; `answer` acts on the open box and must close it.
    std::int16_t Show(const std::string& text, std::int32_t& flags, std::string& title,
                      std::function<void(frmMsgBoxQZ&)> answer) {
        // The box is answered once it is the active window, as a user meets it.
        SetMsgBoxShownHook([answer = std::move(answer)](frmMsgBoxQZ& form) {
            // Acting only once the box is the active window lets clicks, focus changes and key
            // presses reach it as a user's would.
            EXPECT_TRUE(QTest::qWaitForWindowActive(&form));
            answer(form);
            // Without a click, the modal loop inside ShowMessageBox would never return, so the
            // fallback clicks the first visible button.
            if (form.isVisible()) {  // a test that forgot to answer must not hang the run
                ADD_FAILURE() << "the box was left open";
                for (int i = 0; i < 4; ++i)
                    if (form.Command1(i)->isVisible()) return Click(form, i);
            }
        });
        // ShowMessageBox blocks in the box's modal loop, and the hook runs inside it. flags and
        // title are taken by reference and can come back changed: flags as the remainder left
        // after decoding, and an empty title filled in.
        const std::int16_t result = ShowMessageBox(text, flags, title);
        SetMsgBoxShownHook({});
        return result;
    }
    // Shorthand with a fixed text and title, for tests that only look at flags and answers.
    std::int16_t Show(std::int32_t flags, std::function<void(frmMsgBoxQZ&)> answer) {
        std::string title = "Titel";
        return Show("Eine Meldung", flags, title, std::move(answer));
    }

    // Writes an image into the picture folder on the host disk, creating any missing folders. The
    // ASSERT ends only this helper, not the calling test.
    void WritePicture(const std::string& name, const QImage& image, const char* format) {
        const auto host = machine_.Host(Launcher.strBmpPfad + name);
        std::filesystem::create_directories(host.parent_path());
        ASSERT_TRUE(image.save(QString::fromStdString(host.string()), format)) << name;
    }

    // A reference to the base fixture's machine, under the name the tests use.
    testsupport::TestMachine& machine_ = machine;
};

// Returns the indices of the visible buttons in index order, which is also their order in the row.
std::vector<int> ShownIndices(frmMsgBoxQZ& form) {
    std::vector<int> shown;
    for (int i = 0; i < 4; ++i)
        if (form.Command1(i)->isVisible()) shown.push_back(i);
    return shown;
}

// Each set is opened once per button position, and that position is clicked, so every code of
// every set is seen. Flags that are bare set numbers come back unchanged. Sets 8 and 9 end in code
// 10, whose caption key the language file lacks.
TEST_F(MsgBox, EveryButtonSetShowsItsButtonsAndAnswersWithTheirCodes) {
    struct Case {
        int set;
        std::vector<std::int16_t> codes;
        std::vector<QString> captions;
    };
    const Case cases[] = {
        {0, {1}, {"&OK"}},
        {1, {1, 2}, {"&OK", "Abbrechen"}},
        {2, {3, 4, 5}, {"Abbruch", "Wiederholen", "Ignorieren"}},
        {3, {6, 7, 2}, {"&Ja", "&Nein", "Abbrechen"}},
        {4, {6, 7}, {"&Ja", "&Nein"}},
        {5, {4, 2}, {"Wiederholen", "Abbrechen"}},
        {6, {6, 8, 7}, {"&Ja", "Ja, alle", "&Nein"}},
        {7, {6, 8, 7, 9}, {"&Ja", "Ja, alle", "&Nein", "Nein, keine"}},
        {8, {1, 10}, {"&OK", ""}},  // no caption in the language file: shown empty, works
        {9, {3, 4, 5, 10}, {"Abbruch", "Wiederholen", "Ignorieren", ""}},
    };
    for (const Case& c : cases) {
        for (std::size_t pos = 0; pos < c.codes.size(); ++pos) {
            std::vector<int> shown;
            std::vector<QString> captions;
            std::int32_t flags = c.set;
            std::string title = "T";
            const std::int16_t result = Show("Text", flags, title, [&](frmMsgBoxQZ& form) {
                shown = ShownIndices(form);
                for (int i : shown) captions.push_back(form.Command1(i)->text());
                // Buttons past the set's count must be emptied as well as hidden.
                for (int i = static_cast<int>(c.codes.size()); i < 4; ++i)
                    EXPECT_TRUE(form.Command1(i)->text().isEmpty())
                        << "hidden button keeps no caption";
                Click(form, static_cast<int>(pos));
            });
            EXPECT_EQ(result, c.codes[pos]) << "set " << c.set << " position " << pos + 1;
            EXPECT_EQ(shown.size(), c.codes.size()) << "set " << c.set;
            EXPECT_EQ(captions, c.captions) << "set " << c.set;
            EXPECT_EQ(flags, c.set);
        }
    }
}

// The answer is the clicked button's code, plus 16 when the check box was ticked, so 6 becomes 22
// and 7 becomes 23. Flags come back as the remainder alone: 65 returns as 1 and 1060 as 4. Exactly
// the one icon the word selects is visible.
TEST_F(MsgBox, CallersFlagWordsAnswerAndComeBackAsTheButtonSet) {
    struct Case {
        std::int32_t flags;
        int clickIndex;
        bool tick;
        std::int16_t result;
        std::int32_t flagsAfter;
        int icon;
    };
    const Case cases[] = {
        {0, 0, false, 1, 0, 0},    {4, 0, false, 6, 4, 0},    {4, 1, false, 7, 4, 0},
        {16, 0, false, 1, 0, 1},   {64, 0, false, 1, 0, 4},   {65, 0, false, 1, 1, 4},
        {65, 1, false, 2, 1, 4},   {1060, 0, false, 6, 4, 2}, {1060, 1, false, 7, 4, 2},
        {1060, 0, true, 22, 4, 2}, {1060, 1, true, 23, 4, 2},
    };
    for (const Case& c : cases) {
        std::int32_t flags = c.flags;
        std::string title = "Anmeldung";
        bool checkShown = false;
        std::vector<int> iconsShown;
        const std::int16_t result = Show("Text", flags, title, [&](frmMsgBoxQZ& form) {
            checkShown = form.Checkbox1->isVisible();
            // ForEach visits every icon label with its index; the visible ones are collected for
            // comparison with the decoded icon.
            form.Picture1.ForEach([&](int i, QLabel* image) {
                if (image->isVisible()) iconsShown.push_back(i);
            });
            if (c.tick) QTest::mouseClick(form.Checkbox1, Qt::LeftButton);
            Click(form, c.clickIndex);
        });
        EXPECT_EQ(result, c.result) << "flags " << c.flags;
        EXPECT_EQ(flags, c.flagsAfter) << "flags " << c.flags;
        EXPECT_EQ(title, "Anmeldung");
        EXPECT_EQ(checkShown, c.flags >= 1024) << "flags " << c.flags;
        EXPECT_EQ(iconsShown, c.icon ? std::vector<int>{c.icon} : std::vector<int>{})
            << "flags " << c.flags;
    }
}

// The first box is ticked and closed. The second, in French, must show the box unticked again with
// the French caption. &OK reads the same in both languages, and index 1 of set 1 answers 2.
TEST_F(MsgBox, CheckBoxSpeaksTheCurrentLanguageAndStartsUntickedEachTime) {
    QString caption;
    bool tickedAtOpen = true;
    Show(1024, [&](frmMsgBoxQZ& form) {
        QTest::mouseClick(form.Checkbox1, Qt::LeftButton);
        Click(form, 0);
    });
    Launcher.intSprache = 2;
    std::vector<QString> buttons;
    const auto result = Show(1024 + 1, [&](frmMsgBoxQZ& form) {
        caption = form.Checkbox1->text();
        tickedAtOpen = form.Checkbox1->isChecked();
        buttons = {form.Command1(0)->text(), form.Command1(1)->text()};
        Click(form, 1);
    });
    EXPECT_EQ(caption, "Ne plus afficher");
    EXPECT_FALSE(tickedAtOpen);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(buttons, (std::vector<QString>{"&OK", "Annuler"}));
}

// The language file's captions may be longer than the designed places of the check box and the
// buttons; neither may be cut off.
TEST_F(MsgBox, CaptionsLongerThanTheirPlaceAreShownWhole) {
    // Italian has long captions in the file for the check box and the No buttons. The check box
    // must be at least as wide as its size hint and end inside the client area, whose last pixel
    // column is width - 1.
    Launcher.intSprache = 3;
    // A short text over a long check box caption, with two buttons only.
    QRect box;
    int clientWidth = 0, boxNeeds = 0;
    Show(1024 + 4, [&](frmMsgBoxQZ& form) {
        box = form.Checkbox1->geometry();
        boxNeeds = form.Checkbox1->sizeHint().width();
        clientWidth = form.width();
        Click(form, 1);
    });
    EXPECT_GE(box.width(), boxNeeds);
    EXPECT_LE(box.right(), clientWidth - 1) << "the check box's caption runs out of the window";

    struct Seen {
        QString caption;
        int width, drawnWidth;
        double points;
    };
    std::vector<Seen> buttons;
    double designedPoints = 0;
    Show(7, [&](frmMsgBoxQZ& form) {
        designedPoints = form.font().pointSizeF();
        for (int i : ShownIndices(form)) {
            QPushButton* b = form.Command1(i);
            // The & marks a mnemonic and is not drawn, so it is left out when measuring the drawn
            // width.
            QString drawn = b->text();
            drawn.remove(QLatin1Char('&'));
            buttons.push_back({b->text(), b->width(),
                               QFontMetrics(b->font()).horizontalAdvance(drawn),
                               b->font().pointSizeF()});
        }
        Click(form, 2);
    });
    // Set 7 shows all four buttons.
    ASSERT_EQ(buttons.size(), 4u);
    for (const Seen& b : buttons) {
        // 87 pixels is the designed 1305 twips at 15 twips per pixel. A caption that does not fit
        // is drawn in a smaller font rather than widening the button.
        EXPECT_EQ(b.width, 87) << b.caption.toStdString()
                               << ": the buttons keep their designed width";
        EXPECT_LE(b.drawnWidth, b.width) << b.caption.toStdString();
    }
    EXPECT_EQ(buttons[2].caption, "&No");
    EXPECT_EQ(buttons[2].points, designedPoints) << "a caption that fits keeps the designed size";
    EXPECT_LT(buttons[3].points, designedPoints);
}

// In language 1, codes 1 to 12 have captions, except 10. Codes 10, 0, 13 and -1 give an empty
// string.
TEST_F(MsgBox, ButtonCaptionsByCode) {
    const std::pair<std::int16_t, std::string> cases[] = {
        {1, "&OK"},
        {2, "Abbrechen"},
        {3, "Abbruch"},
        {4, "Wiederholen"},
        {5, "Ignorieren"},
        {6, "&Ja"},
        {7, "&Nein"},
        {8, "Ja, alle"},
        {9, "Nein, keine"},
        {10, ""},
        {11, "Debug"},
        {12, "Meldung deaktivieren"},
        {0, ""},
        {13, ""},
        {-1, ""},
    };
    for (const auto& [code, caption] : cases) EXPECT_EQ(GetButtonCaption(code), caption) << code;
}

// While a selection window exists, an empty title takes its caption, and the new title is written
// back to the caller. A title that is given is kept.
TEST_F(MsgBox, EmptyTitleTakesTheSelectionWindowsCaption) {
    frmAuswahlKanton selection;
    selection.setWindowTitle(QStringLiteral("Velquor 2024 - Kanton"));
    struct Case {
        std::string title;
        std::string after;
    };
    for (const Case& c : {Case{"", "Velquor 2024 - Kanton"}, Case{"DBOeffnen", "DBOeffnen"}}) {
        std::string title = c.title;
        std::int32_t flags = 0;
        QString shown;
        Show("x", flags, title, [&](frmMsgBoxQZ& form) {
            shown = form.windowTitle();
            Click(form, 0);
        });
        EXPECT_EQ(title, c.after);
        EXPECT_EQ(shown.toStdString(), c.after);
    }
}

TEST_F(MsgBox, EmptyTitleBeforeTheSelectionWindowExistsIsTheCaptionItWillBear) {
    // The login's messages and the start-up's lock message come before the window: they bear
    // its caption in the current language, and the window is not made for it.
    ASSERT_EQ(frmAuswahlKanton::Instance(), nullptr);
    const std::pair<std::int16_t, std::string> cases[] = {
        {1, "Velquor - Steuererklärung"},
        {2, "Velquor - Déclaration d'impôt"},
        {3, "Velquor - Dichiarazione d'imposta"},
    };
    for (const auto& [language, caption] : cases) {
        Launcher.intSprache = language;
        std::string title;
        std::int32_t flags = 0;
        QString shown;
        Show("x", flags, title, [&](frmMsgBoxQZ& form) {
            shown = form.windowTitle();
            Click(form, 0);
        });
        EXPECT_EQ(title, caption);
        EXPECT_EQ(shown.toStdString(), caption);
        EXPECT_EQ(frmAuswahlKanton::Instance(), nullptr);
    }
}

// The first box leaves set 4's two buttons in place. Remainder 10 names no set, so the second box
// keeps them, and the click on index 1 answers 7. The flags come back as 10, with the icon's 16
// taken off.
TEST_F(MsgBox, RemainderOutsideTheSetsKeepsThePreviousButtons) {
    Show(4, [](frmMsgBoxQZ& form) { Click(form, 0); });
    std::int32_t flags = 10 + 16;
    std::string title = "t";
    std::vector<int> shown;
    const auto result = Show("x", flags, title, [&](frmMsgBoxQZ& form) {
        shown = ShownIndices(form);
        Click(form, 1);
    });
    EXPECT_EQ(shown, (std::vector<int>{0, 1}));
    EXPECT_EQ(result, 7);
    EXPECT_EQ(flags, 10);
}

// 256, 512 and 768 choose default index 1, 2 or 3, and that button takes the focus. When it is
// hidden, the focus moves on in tab order, so set 4 with 768 wraps from index 3 to 0. 1060 carries
// no default bits and focuses index 0.
TEST_F(MsgBox, DefaultButtonHasTheFocusAndTabGoesOnCyclically) {
    struct Case {
        std::int32_t flags;
        int focused;
    };
    // 768 with set 0: index 3 is hidden, the next shown one in tab order is index 0.
    const Case cases[] = {{0, 0},       {4 + 256, 1}, {1060, 0},    {1024 + 256 + 4, 1},
                          {3 + 512, 2}, {768, 0},     {7 + 768, 3}, {4 + 768, 0}};
    for (const Case& c : cases) {
        int focused = -1;
        std::string face;
        Show(c.flags, [&](frmMsgBoxQZ& form) {
            // IndexOf gives -1 when the focus is on no button. The click then falls back to index
            // 0, so the box still closes.
            focused = form.Command1.IndexOf(form.focusWidget());
            if (focused >= 0) face = form.ButtonFaceName(focused);
            Click(form, focused < 0 ? 0 : focused);
        });
        EXPECT_EQ(focused, c.focused) << "flags " << c.flags;
        EXPECT_EQ(face, "bttndn1.bmp") << "the focused button shows the pressed face";
    }
    // From default index 2 in set 7, each Tab moves one index on and wraps after 3.
    std::vector<int> order;
    Show(7 + 512, [&](frmMsgBoxQZ& form) {
        for (int k = 0; k < 4; ++k) {
            order.push_back(form.Command1.IndexOf(form.focusWidget()));
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab);
        }
        Click(form, 0);
    });
    EXPECT_EQ(order, (std::vector<int>{2, 3, 0, 1}));
}

// The four words cover: no icon; a large icon; the small icon with the check box and set 7; and
// set 1 with icon 6. Every geometry is compared with the layout converted by TwipsRect.
TEST_F(MsgBox, WindowIsLaidOutInTwipsAsComputed) {
    for (std::int32_t flags : {0, 3 + 48, 7 + 1024 + 112, 1 + 96}) {
        Show(flags, [&](frmMsgBoxQZ& form) {
            const MsgBoxLayout& l = form.Layout();
            const QRect label = form.Label1->geometry();
            EXPECT_EQ(label.topLeft(), TwipsRect(l.labelLeft, l.labelTop, 0, 0).topLeft()) << flags;
            for (int i = 0; i < 4; ++i) {
                if (!l.place[i]) continue;
                // Each shown button is 1305 by 330 twips at its computed left, and its face image
                // lies exactly under it.
                EXPECT_EQ(form.Command1(i)->geometry(),
                          TwipsRect(*l.buttonLeft[i], l.buttonTop, 1305, 330))
                    << flags;
                EXPECT_EQ(form.ImgcmdButtons(i)->geometry(), form.Command1(i)->geometry()) << flags;
                EXPECT_TRUE(form.ImgcmdButtons(i)->isVisible());
            }
            form.Picture1.ForEach([&](int i, QLabel* image) {
                if (!image->isVisible()) return;
                // Icon 7 is the small 192-twip picture and the others are 576; all of them stand
                // at 120, 240.
                const double size = i == 7 ? 192 : 576;
                EXPECT_EQ(image->geometry(), TwipsRect(120, 240, size, size)) << flags;
            });
            if (form.Checkbox1->isVisible()) {
                EXPECT_EQ(form.Checkbox1->pos(),
                          TwipsRect(l.checkLeft, l.checkTop, 0, 0).topLeft());
            }
            // The client size is the layout's window size less 90 twips across and 435 down.
            EXPECT_EQ(form.size(), QSize(plat::ui::TwipsToPixels(l.windowWidth - 90),
                                         plat::ui::TwipsToPixels(l.windowHeight - 435)));
            EXPECT_EQ(form.SSPanBackGr->geometry(), TwipsRect(0, 0, l.panelWidth, l.panelHeight));
            const QColor navy(0, 0, 0x80);  // &H800000
            EXPECT_EQ(form.Label1->palette().color(QPalette::WindowText), navy);
            for (int i = 0; i < 4; ++i) {
                form.Command1(i)->ensurePolished();
                EXPECT_EQ(form.Command1(i)->palette().color(QPalette::ButtonText), navy) << i;
            }
            // Centred on the screen.
            const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
            // Screen pixels times 15 give twips, so this is the layout's window centred on the
            // primary screen.
            EXPECT_EQ(form.pos(), TwipsRect((screen.width() * 15 - l.windowWidth) / 2,
                                            (screen.height() * 15 - l.windowHeight) / 2, 0, 0)
                                      .topLeft());
            // The focused button is the default one, so clicking it closes the box whatever the
            // set.
            Click(form, form.Command1.IndexOf(form.focusWidget()));
        });
    }
}

// Sixty repeats give one unbroken paragraph far wider than half the screen. The label therefore
// wraps at the limit and grows to at least two lines, and icon 1 adds its 816-twip column to the
// window.
TEST_F(MsgBox, LongTextWrapsAtHalfTheScreenWidth) {
    const double limit = LabelWidthLimit(plat::ui::ScreenSizeTwips().width());
    std::string longText;
    for (int i = 0; i < 60; ++i) longText += "Datenbank ";
    std::int32_t flags = 16;
    std::string title = "t";
    MsgBoxLayout layout;
    int labelWidth = 0, labelHeight = 0, lineHeight = 0;
    bool wraps = false;
    Show(longText, flags, title, [&](frmMsgBoxQZ& form) {
        layout = form.Layout();
        labelWidth = form.Label1->width();
        labelHeight = form.Label1->height();
        lineHeight = form.Label1->fontMetrics().height();
        wraps = form.Label1->wordWrap();
        Click(form, 0);
    });
    EXPECT_TRUE(wraps);
    EXPECT_EQ(labelWidth, plat::ui::TwipsToPixels(limit));
    EXPECT_GE(labelHeight, 2 * lineHeight);
    EXPECT_EQ(layout.windowWidth, limit + 816 + 360) << "half the screen, the icon and the margins";

    // Lines of their own keep the label as wide as its longest line.
    std::string lines = "kurz\neine deutlich laengere Zeile\nkurz";
    // Text with its own line breaks, none longer than the limit, turns wrapping off. The label is
    // then sized to its longest line, within 2 pixels.
    flags = 0;
    bool wrapsShort = true;
    int width = 0, longest = 0;
    Show(lines, flags, title, [&](frmMsgBoxQZ& form) {
        wrapsShort = form.Label1->wordWrap();
        width = form.Label1->width();
        longest = form.Label1->fontMetrics().horizontalAdvance("eine deutlich laengere Zeile");
        Click(form, 0);
    });
    EXPECT_FALSE(wrapsShort);
    EXPECT_NEAR(width, longest, 2);
}

// QWidget::close returns false when the close is refused. A window close and Escape must also
// leave the box open, and ClosingAllowed stays false until a button answers.
TEST_F(MsgBox, OnlyAButtonClosesTheBox) {
    bool afterCloseBox = false, afterWindowClose = false, afterEsc = false, allowed = true;
    const auto result = Show(4, [&](frmMsgBoxQZ& form) {
        EXPECT_FALSE(form.close());
        afterCloseBox = form.isVisible();
        form.windowHandle()->close();  // what the close box, Alt+F4 and the system menu send
        afterWindowClose = form.isVisible();
        QTest::keyClick(&form, Qt::Key_Escape);
        afterEsc = form.isVisible();
        allowed = form.ClosingAllowed();
        Click(form, 1);
    });
    EXPECT_TRUE(afterCloseBox);
    EXPECT_TRUE(afterWindowClose);
    EXPECT_TRUE(afterEsc);
    EXPECT_FALSE(allowed);
    EXPECT_EQ(result, 7);
}

// Showing a second box from inside the open one's hook throws a VbError numbered
// errFormAlreadyShown. The open box is then answered as usual.
TEST_F(MsgBox, ASecondModalShowingWhileOpenIsAnError) {
    long number = 0;
    Show(0, [&](frmMsgBoxQZ& form) {
        std::int32_t flags = 0;
        std::string title = "t";
        try {
            ShowMessageBox("again", flags, title);
        } catch (const plat::VbError& e) {
            number = e.Number();
        }
        Click(form, 0);
    });
    EXPECT_EQ(number, plat::vb::errFormAlreadyShown);
}

// A solid 20 by 10 picture of one colour, so any pixel tells which file was drawn.
QImage Solid(QColor c) {
    QImage image(20, 10, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

// Samples the centre pixel of a pixmap.
QColor Colour(const QPixmap& p) { return p.toImage().pixelColor(p.width() / 2, p.height() / 2); }

// Delivers an enter event directly, as the pointer entering the widget would; the local, scene and
// global positions are all 5, 5.
void SendEnter(QWidget* w) {
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(w, &e);
}
// The matching leave event.
void SendLeave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}

// The folder is emptied and refilled with one colour per face. The centre colour of a button's
// image then shows which face file it displays.
TEST_F(MsgBox, PicturesAndPointerComeFromThePictureFolder) {
    // Stored in other cases than the names the box asks for.
    std::filesystem::remove_all(machine_.Host(Launcher.strBmpPfad));
    WritePicture("BGRD1.BMP", Solid(QColor(10, 20, 30)), "bmp");
    WritePicture("BttnUp1.bmp", Solid(QColor(200, 0, 0)), "bmp");
    WritePicture("bttndn1.BMP", Solid(QColor(0, 200, 0)), "bmp");
    WritePicture("bttnov1.bmp", Solid(QColor(0, 0, 200)), "bmp");
    QByteArray cur;
    QBuffer buffer(&cur);
    buffer.open(QIODevice::WriteOnly);
    // A 32 by 32 picture is saved to memory as an icon and patched before it is written as the
    // pointer file.
    ASSERT_TRUE(Solid(Qt::black).scaled(32, 32).save(&buffer, "ico"));
    cur[2] = 2;  // a cursor file, hot spot 3, 4
    cur[10] = 3;
    cur[12] = 4;
    machine_.WriteFile(Launcher.strBmpPfad + "h_point.cur",
                       std::string_view(cur.constData(), static_cast<std::size_t>(cur.size())));

    // Each step records button 1's face name and colour, and whether the form shows the bitmap
    // pointer with hot spot 3, 4.
    struct Step {
        const char* what;
        std::string face;
        QColor colour;
        bool hand;
    };
    std::vector<Step> seen;
    QColor background;
    Show(1, [&](frmMsgBoxQZ& form) {
        background = form.SSPanBackGr->palette().window().texture().toImage().pixelColor(0, 0);
        // Set 1 focuses index 0, so index 1 starts with the up face.
        QPushButton* b = form.Command1(1);  // not the focused one
        auto record = [&](const char* what) {
            seen.push_back({what, form.ButtonFaceName(1), Colour(form.ImgcmdButtons(1)->pixmap()),
                            form.cursor().shape() == Qt::BitmapCursor &&
                                form.cursor().hotSpot() == QPoint(3, 4)});
        };
        record("load");
        SendEnter(b);
        record("enter");
        QTest::mousePress(b, Qt::LeftButton);  // the press also gives it the focus
        record("down");
        // Because the release happens outside the button, it gives no click and the box stays
        // open.
        QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(-20, -20));  // released outside: no click
        record("up");
        SendLeave(b);
        record("exit");
        form.Command1(0)->setFocus();
        record("lost focus");
        b->setFocus();
        record("focus");
        Click(form, 0);
    });
    EXPECT_EQ(background, QColor(10, 20, 30));
    // Hovering shows the over face and the hand. Pressing shows the down face, and the focus the
    // press gives keeps it after the release, though the hand is gone. Leaving returns the up
    // face. Focus coming back shows the down face without the hand.
    const std::vector<Step> expected = {
        {"load", "bttnup1.bmp", QColor(200, 0, 0), false},
        {"enter", "bttnov1.bmp", QColor(0, 0, 200), true},
        {"down", "bttndn1.bmp", QColor(0, 200, 0), true},
        {"up", "bttndn1.bmp", QColor(0, 200, 0), false},
        {"exit", "bttnup1.bmp", QColor(200, 0, 0), false},
        {"lost focus", "bttnup1.bmp", QColor(200, 0, 0), false},
        {"focus", "bttndn1.bmp", QColor(0, 200, 0), false},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].face, expected[i].face) << expected[i].what;
        EXPECT_EQ(seen[i].colour, expected[i].colour) << expected[i].what;
        EXPECT_EQ(seen[i].hand, expected[i].hand) << expected[i].what;
    }
}

TEST_F(MsgBox, InstalledPicturesDressTheBoxAndIconsHaveTheirDesignedSizes) {
    bool facesLoaded = false, backgroundLoaded = false, handOnEnter = false;
    std::vector<QSize> iconSizes;
    for (int icon = 1; icon <= 7; ++icon) {
        Show(icon * 16, [&](frmMsgBoxQZ& form) {
            iconSizes.push_back(form.Picture1(icon)->pixmap().size());
            facesLoaded = !form.ImgcmdButtons(0)->pixmap().isNull();
            backgroundLoaded = !form.SSPanBackGr->palette().window().texture().isNull();
            SendEnter(form.Command1(0));
            handOnEnter = form.cursor().shape() == Qt::BitmapCursor &&
                          form.cursor().hotSpot() == QPoint(11, 0);
            Click(form, 0);
        });
    }
    EXPECT_TRUE(facesLoaded);
    EXPECT_TRUE(backgroundLoaded);
    EXPECT_TRUE(handOnEnter) << "the hand of H_point.Cur, pointing with its finger tip";
    const QSize big(38, 38), small(13, 13);  // 576 and 192 twips
    EXPECT_EQ(iconSizes, (std::vector<QSize>{big, big, big, big, big, big, small}));
}

// Every picture is read while the box is prepared, so that a missing or broken file reaches the
// caller of ShowMessageBox instead of failing later inside an event of the open box.
TEST_F(MsgBox, AMissingOrBrokenPictureFileReachesTheCaller) {
    struct Case {
        const char* name;
        bool broken;  // false: the file is missing
        long number;
    };
    const Case cases[] = {
        {"bgrd1.bmp", false, 53},   {"bttnup1.bmp", false, 53}, {"bttndn1.bmp", false, 53},
        {"bttnov1.bmp", false, 53}, {"H_point.Cur", false, 53}, {"bttnup1.bmp", true, 481},
        {"H_point.Cur", true, 481},
    };
    for (const Case& c : cases) {
        const auto host = machine_.Host(Launcher.strBmpPfad + c.name);
        // The file's bytes are kept so it can be restored afterwards, leaving exactly one faulty
        // file per case.
        const std::string kept = machine_.ReadFile(Launcher.strBmpPfad + c.name);
        if (c.broken)
            machine_.WriteFile(Launcher.strBmpPfad + c.name, "not a picture");
        else
            std::filesystem::remove(host);
        std::int32_t flags = 4 + 1024;
        std::string title = "t";
        bool shown = false;
        SetMsgBoxShownHook([&](frmMsgBoxQZ& form) {
            shown = true;
            Click(form, 0);
        });
        long number = 0;
        // A missing file ends in error 53 and a broken one in 481. Either way the error comes
        // before the hook can run, and the shared form is left hidden.
        try {
            ShowMessageBox("x", flags, title);
        } catch (const plat::VbError& e) {
            number = e.Number();
        }
        SetMsgBoxShownHook({});
        EXPECT_EQ(number, c.number) << c.name;
        EXPECT_FALSE(shown) << c.name;
        // MsgBoxForm is the form every ShowMessageBox call uses, so a half-built box left showing
        // would be visible here.
        EXPECT_FALSE(MsgBoxForm().isVisible()) << c.name;
        machine_.WriteFile(Launcher.strBmpPfad + c.name, kept);
    }
    // With the folder whole again the box works.
    EXPECT_EQ(Show(4, [](frmMsgBoxQZ& form) { Click(form, 1); }), 7);
}

}  // namespace
