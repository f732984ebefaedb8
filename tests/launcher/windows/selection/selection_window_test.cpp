// The selection window on a real (offscreen) window: a machine with the product's registry
// values, both main databases as SQLite files, a picture folder of real GIF, ICO and BMP files,
// and canton programs as files in PGMS. The pointer is moved and pressed through the window
// system, so the events reach whichever control lies under it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/database/Database.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"
#include "launcher/windows/selection/WindowHook.h"
#include "launcher/windows/selection/frmAuswahlKanton.h"
#include "platform/machine/win32.h"
#include "platform/ui/messagebox.h"
#include "platform/ui/twips.h"
#include "tests/launcher/windows/selection/SelectionWindowFixture.h"
#include "tests/support/DaoTestSupport.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/TestMachine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProgramEnded;

using namespace selectiontest;

// Collects the tags of the visible buttons in one column of eleven year buttons, in button order:
// column 0 starts at button 0 and the juridical column at button 11. The result is newest year
// first, because the buttons run down from the calendar year.
std::vector<std::string> ShownYears(frmAuswahlKanton& form, int first) {
    std::vector<std::string> years;
    for (int i = first; i <= first + 10; ++i)
        if (form.JahrImage(i)->isVisible()) years.push_back(form.JahrImageTag(i));
    return years;
}

// Each case sets the program kind, the installed programs and the stored year, then checks the
// year and button the window picks. A program's two digits name the year after its tax year: with
// the clock at 2012, QELNZH11 means 2010, which is the third button, so index 2. A stored year
// outside the buttons is kept but selects no button (-1), and stored text that is not a year
// counts as nothing stored.
TEST_F(SelectionWindow, TaxYearAtLoadFollowsStoredYearOrNewestInstalledProgram) {
    struct Case {
        const char* name;
        std::string letter;
        std::vector<std::string> programs;
        std::string stored;
        std::string year;
        int selected;
    };
    const Case cases[] = {
        {"newest installed year", "N", {"QELNZH11.exe", "QELNAG09.exe"}, "", "2010", 2},
        {"no program at all", "N", {}, "", "2012", 0},
        {"programs of the other kind do not count",
         "J",
         {"QELJBE13.exe", "QELNZH11.exe"},
         "",
         "2012",
         11},
        {"juridical programs", "J", {"QELJBE11.exe"}, "", "2010", 13},
        {"stored year", "N", {"QELNZH11.exe"}, "2011", "2011", 1},
        {"stored year older than the buttons", "N", {}, "2001", "2001", -1},
        {"stored year of the last century", "N", {"QELNZH11.exe"}, "1999", "1999", -1},
        {"stored year after this century", "J", {"QELJBE11.exe"}, "2150", "2150", -1},
        {"stored text that is no year", "N", {"QELNZH11.exe"}, "abc", "2010", 2},
        {"stored number far out of range", "N", {}, "40000", "2012", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties PGMS so programs installed by an earlier case do not count in this one.
        fs::remove_all(machine.Host(std::string(kProgram) + "PGMS"));
        for (const std::string& p : c.programs) InstallProgram(p);
        // Moves the clock from the fixture's 2010 to 2012, so the buttons offer 2012 down to 2002
        // and the expected indices follow from that.
        SetClock(2012);
        Launcher.strNatJur = c.letter;
        Launcher.strJahr = c.stored;
        auto form = Load();
        EXPECT_EQ(Launcher.strJahr, c.year);
        EXPECT_EQ(std::to_string(form->selectJahr), c.year);
        EXPECT_EQ(form->selectJahrID, c.selected);
        // Covers both columns (22 buttons): only the selected index shows the blue picture, and
        // for -1 every button stays white.
        for (int i = 0; i <= 21; ++i)
            EXPECT_EQ(Shown(form->JahrImage(i)),
                      i == c.selected ? "navi_blue_doc.gif" : "navi_white_doc.gif")
                << i;
        EXPECT_EQ(form->LabelTitel->text().toStdString(),
                  "Steuererklärung " + c.year +
                      (c.letter == "N" ? " für natürliche Personen" : " für juristische Personen"));
    }
}

// The buttons start at the calendar year and never go below 2002, with at most eleven per column.
// At 2010 that gives nine years; at 2013 it gives eleven, so 2013 to 2003 fill the column and 2002
// has no room.
TEST_F(SelectionWindow, YearButtonsRunFromTheCalendarYearDownTo2002) {
    struct Case {
        int calendarYear;
        std::vector<std::string> years;
    };
    const Case cases[] = {
        {2010, {"2010", "2009", "2008", "2007", "2006", "2005", "2004", "2003", "2002"}},
        {2013,
         {"2013", "2012", "2011", "2010", "2009", "2008", "2007", "2006", "2005", "2004", "2003"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calendarYear);
        SetClock(c.calendarYear);
        auto form = Load();
        // Both columns, natural (0) and juridical (11), must offer the same years.
        for (int first : {0, 11}) {
            EXPECT_EQ(ShownYears(*form, first), c.years);
            for (int i = first; i <= first + 10; ++i) {
                // k is the position within the column: buttons at or past the length of the year
                // list must be disabled and their captions hidden.
                const std::size_t k = static_cast<std::size_t>(i - first);
                const bool offered = k < c.years.size();
                EXPECT_EQ(form->JahrImage(i)->isEnabled(), offered) << i;
                EXPECT_EQ(form->JahrLabel(i)->isVisible(), offered) << i;
                if (offered) {
                    EXPECT_EQ(form->JahrLabel(i)->text().toStdString(), "Steuerjahr " + c.years[k]);
                }
            }
        }
    }
}

// The panel's palette texture is the full-size background picture. Rendering the panel alone and
// comparing it inside the frame shows whether every band of the picture was placed at its own
// offset.
TEST_F(SelectionWindow, PanelShowsItsBackgroundPictureOnEveryLineUnderItsFrame) {
    auto form = Load();
    QFrame* panel = form->SSPanBackGr;
    const QImage picture = panel->palette().window().texture().toImage().convertToFormat(
        QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(picture.size(), panel->size());
    // The panel alone, without its controls: the picture is drawn in bands, so a band placed or
    // offset wrongly shows as lines of the wrong shade of the gradient.
    QImage drawn(panel->size(), QImage::Format_ARGB32_Premultiplied);
    // Magenta makes any pixel the panel leaves unpainted differ from the picture.
    drawn.fill(Qt::magenta);
    // With no render flags the child controls are left out, so only the panel's own painting lands
    // in the image.
    panel->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
    const int frame = panel->frameWidth();
    int wrong = 0;
    // The frame width is skipped on every side, and only the first three wrong pixels are reported
    // to keep the output short, while all are counted.
    for (int y = frame; y < panel->height() - frame; ++y)
        for (int x = frame; x < panel->width() - frame; ++x)
            if (drawn.pixel(x, y) != picture.pixel(x, y) && ++wrong <= 3)
                ADD_FAILURE() << "pixel " << x << "," << y;
    EXPECT_EQ(wrong, 0);
    // The raised frame still lies over the picture.
    bool frameDrawn = false;
    // Row 0 lies inside the frame, so at least one pixel there must differ from the picture,
    // showing the frame is painted over it.
    for (int x = 0; x < panel->width() && !frameDrawn; ++x)
        frameDrawn = drawn.pixel(x, 0) != picture.pixel(x, 0);
    EXPECT_TRUE(frameDrawn);
}

TEST_F(SelectionWindow, CountryHeadingsAreSizedToTheirCaptions) {
    // German and French give captions of different length, so a heading fixed at one size would
    // fail for one of them.
    for (int language : {1, 2}) {
        SCOPED_TRACE(language);
        Launcher.intSprache = static_cast<std::int16_t>(language);
        auto form = Load();
        for (QLabel* heading : {form->LabelCH, form->LabelFL}) {
            EXPECT_FALSE(heading->text().isEmpty()) << heading->objectName().toStdString();
            EXPECT_EQ(heading->size(), heading->sizeHint()) << heading->objectName().toStdString();
        }
    }
}

// Button 26 is the one after the 26 canton buttons. With FL.ICO it shows from tax year 2005, and
// for 2004 the DisableFL cover lies over it instead. Without the icon file the button gets no tag
// and neither shows nor is covered.
TEST_F(SelectionWindow, LiechtensteinFrom2005AndOnlyWithItsIcon) {
    struct Case {
        bool icon;
        std::string year;
        bool shown;
        bool covered;
    };
    for (const Case& c : {Case{true, "2004", false, true}, Case{true, "2005", true, false},
                          Case{false, "2005", false, false}, Case{false, "2004", false, true}}) {
        SCOPED_TRACE(c.year + (c.icon ? " with FL.ICO" : " without FL.ICO"));
        // The removal is never undone within this test, so the two cases without the icon must
        // come after the two with it.
        if (!c.icon) fs::remove(machine.Host(std::string(kPictures) + "FL.ICO"));
        Launcher.strJahr = c.year;
        auto form = Load();
        EXPECT_EQ(form->KTImage(26)->isVisible(), c.shown);
        EXPECT_EQ(form->KTLabel(26)->isVisible(), c.shown);
        EXPECT_EQ(form->DisableFL->isVisible(), c.covered);
        EXPECT_EQ(form->KTImageTag(26), c.icon ? "FL" : "");
        if (c.shown) {
            // ColourOf lowercases the name, so the pixels written for FL.ICO still match the
            // recorded name FL.ico.
            EXPECT_EQ(Shown(form->KTImage(26)), "FL.ico");  // FLNG.gif is missing
        }
    }
}

// ZH's program for 2009 gives the start picture NC, dark text, a start tip and intInstalled -1. AG
// without a program gives the download picture NG in grey with a download tip, or is disabled with
// the canton name as its only tip when downloads are off (allow -1) or the year is 2002. BE has
// its program but no icon file: it still shows the start picture and tip, while intInstalled stays
// 0.
TEST_F(SelectionWindow, CantonButtonsShowInstalledDownloadOrDisabledSet) {
    InstallProgram("QELNZH10.exe");
    InstallProgram("QELNBE10.exe");  // program without its icon file
    struct Case {
        std::int16_t allow;
        std::string year;
        std::string code;
        std::string picture;
        bool enabled;
        unsigned colour;  // &HBBGGRR
        std::string tip;
        std::int16_t installed;
    };
    const Case cases[] = {
        {1, "2009", "ZH", "ZHNC.gif", true, 0x090909,
         "Velquor Zürich 2009 für natürliche Personen ausführen", -1},
        {1, "2009", "BE", "BENC.gif", true, 0x090909,
         "Velquor Bern 2009 für natürliche Personen ausführen", 0},
        {1, "2009", "AG", "AGNG.gif", true, 0x808080,
         "Velquor Aargau 2009 für natürliche Personen herunterladen und installieren", 0},
        {-1, "2009", "AG", "AGNG.gif", false, 0x808080, "Aargau", 0},
        {-1, "2009", "ZH", "ZHNC.gif", true, 0x090909,
         "Velquor Zürich 2009 für natürliche Personen ausführen", -1},
        {1, "2002", "AG", "AGNG.gif", false, 0x808080, "Aargau", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code + " " + c.year + " allow " + std::to_string(c.allow));
        Launcher.intAllowWebupdate = c.allow;
        Launcher.strJahr = c.year;
        auto form = Load();
        const int i = ButtonOf(c.code);
        EXPECT_EQ(Shown(form->KTImage(i)), c.picture);
        EXPECT_EQ(form->KTImage(i)->isEnabled(), c.enabled);
        // Splits the &HBBGGRR number with red in the low byte: 0x090909 gives (9, 9, 9) and
        // 0x808080 gives (128, 128, 128).
        EXPECT_EQ(TextColour(form->KTLabel(i)),
                  QColor(c.colour & 0xFF, (c.colour >> 8) & 0xFF, c.colour >> 16));
        EXPECT_EQ(form->KTImage(i)->toolTip().toStdString(), c.tip);
        EXPECT_EQ(form->KTLabel(i)->toolTip().toStdString(), c.tip);
        // intInstalled is indexed by button number, which is the canton's position in kCodes.
        EXPECT_EQ(Launcher.intInstalled[static_cast<std::size_t>(i)], c.installed);
        // Without downloads the web-update link gives its place to the exit link.
        EXPECT_EQ(form->DownloadImage->isVisibleTo(form.get()), c.allow == 1);
        EXPECT_EQ(form->ExitImage->x(),
                  c.allow == 1 ? plat::ui::TwipsToPixels(7740) : form->DownloadImage->x());
        EXPECT_EQ(form->ExitLabel->x() - form->ExitImage->x(),
                  form->DownloadLabel->x() - form->DownloadImage->x());
    }
}

// ZH is installed and AG is not. Hover gives the hover pictures (HC for start, HGD for download),
// a move to another button restores the first one, and the background ends all hover (hoverKT -1).
TEST_F(SelectionWindow, PointerHoversPressesAndClicksCantonButtons) {
    InstallProgram("QELNZH10.exe");
    Launcher.strJahr = "2009";
    auto form = Load();
    const int ag = ButtonOf("AG"), zh = ButtonOf("ZH");

    Move(form->KTImage(ag));
    EXPECT_EQ(Shown(form->KTImage(ag)), "AGHGD.gif");
    Move(form->KTLabel(zh));  // the caption passes the pointer on to its button
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHHC.gif");
    EXPECT_EQ(Shown(form->KTImage(ag)), "AGNG.gif");
    MoveToBackground(*form);
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNC.gif");
    EXPECT_EQ(form->hoverKT, -1);

    // Pressed and released where the pointer already hovers: the pressed picture stays until the
    // pointer passes over the background. The click runs under the wait pointer.
    Qt::CursorShape during = Qt::ArrowCursor;
    // Runs inside the canton click action, so it sees the pointer shape that is in force while the
    // click is handled.
    duringClick = [&] { during = form->KTImage(zh)->cursor().shape(); };
    // The pointer must already hover before the press; the case covers a press and release with no
    // move in between.
    Move(form->KTImage(zh));
    Press(form->KTImage(zh));
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHPC.gif");
    Release(form->KTImage(zh));
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHPC.gif");
    EXPECT_EQ(clicks, std::vector<std::string>{"ZH 2009 start"});
    EXPECT_EQ(during, Qt::WaitCursor);
    // Once the click action returns, the wait pointer must be gone again.
    EXPECT_NE(form->KTImage(zh)->cursor().shape(), Qt::WaitCursor);
    MoveToBackground(*form);
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNC.gif");

    // A click on the caption reaches its button: AG has no program, so the click records a
    // download and leaves the pressed download picture PGD.
    Click(form->KTLabel(ag));
    EXPECT_EQ(clicks.back(), "AG 2009 download");
    EXPECT_EQ(Shown(form->KTImage(ag)), "AGPGD.gif");
}

// With downloads off and no program, AG is disabled. The pointer over it falls through to the
// background, which ends ZH's hover, and clicks on AG's picture or caption record nothing, while
// ZH's caption still starts its program.
TEST_F(SelectionWindow, CantonThatCanNeitherStartNorDownloadIgnoresPictureAndCaption) {
    InstallProgram("QELNZH10.exe");
    Launcher.intAllowWebupdate = -1;
    Launcher.strJahr = "2009";
    auto form = Load();
    const int ag = ButtonOf("AG"), zh = ButtonOf("ZH");
    Move(form->KTImage(zh));
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHHC.gif");
    // The pointer over the disabled button reaches the background, which ends the hover.
    Move(form->KTImage(ag));
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNC.gif");
    Click(form->KTImage(ag));
    Click(form->KTLabel(ag));
    EXPECT_EQ(Shown(form->KTImage(ag)), "AGNG.gif");
    EXPECT_TRUE(clicks.empty());
    Click(form->KTLabel(zh));
    EXPECT_EQ(clicks, std::vector<std::string>{"ZH 2009 start"});
}

// strKanton is set before Load and is expected empty after the first activation. During a canton
// click, the window's activation after a message box closes must keep the canton, and only a later
// activation clears it.
TEST_F(SelectionWindow, ActivationClearsTheCantonExceptDuringACantonClick) {
    InstallProgram("QELNZH10.exe");
    Launcher.strJahr = "2009";
    Launcher.strKanton = "BE";
    auto form = Load();
    form->activateWindow();
    QTRY_VERIFY(form->isActiveWindow());
    EXPECT_EQ(Launcher.strKanton, "");  // the first showing

    // A message box during the click hands the activation back to the window when it closes.
    std::string afterBox;
    // Answers the box with its first button, then activates the window again while the click is
    // still running; afterBox holds the canton at that moment.
    duringClick = [&] {
        SetMsgBoxShownHook(
            [](frmMsgBoxQZ& box) { QTest::mouseClick(box.Command1(0), Qt::LeftButton); });
        std::int32_t flags = 0;
        std::string title;
        ShowMessageBox("Frage", flags, title);
        form->activateWindow();
        QTRY_VERIFY(form->isActiveWindow());
        afterBox = Launcher.strKanton;
    };
    Click(form->KTImage(ButtonOf("ZH")));
    EXPECT_EQ(afterBox, "ZH");
    EXPECT_EQ(clicks, std::vector<std::string>{"ZH 2009 start"});

    // Once the click is over, the next activation clears it again.
    QWidget other;
    // A second window takes the activation, so the return to the selection window is a fresh
    // activation after the click has ended.
    other.show();
    other.activateWindow();
    QTRY_VERIFY(other.isActiveWindow());
    form->activateWindow();
    QTRY_VERIFY(form->isActiveWindow());
    EXPECT_EQ(Launcher.strKanton, "");
}

// Timer1 watches PGMS every 10000 ms. The interval is shortened to 20 ms, so a program written
// while the window is open is found within QTRY_COMPARE's wait, and the button turns into a start.
TEST_F(SelectionWindow, ProgramInstalledWhileOpenTurnsItsButtonIntoAStart) {
    Launcher.strJahr = "2009";
    auto form = Load();
    const int zh = ButtonOf("ZH");
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNG.gif");
    EXPECT_EQ(Launcher.intInstalled[static_cast<std::size_t>(zh)], 0);
    EXPECT_EQ(form->Timer1->interval(), 10000);
    EXPECT_TRUE(form->Timer1->isActive());
    form->Timer1->setInterval(20);
    InstallProgram("QELNZH10.exe");
    QTRY_COMPARE(Launcher.intInstalled[static_cast<std::size_t>(zh)], std::int16_t{-1});
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNC.gif");
    Click(form->KTImage(zh));
    EXPECT_EQ(clicks, std::vector<std::string>{"ZH 2009 start"});
}

// The hover reads PGMS again: ZH, whose program is gone, offers the download hover HGD. A year
// refresh through JahrImage_MouseDown then repaints ZH as a download and BE, just installed, as a
// start with dark text.
TEST_F(SelectionWindow, EachRefreshAndHoverSeesTheProgramsAsTheyAreNow) {
    InstallProgram("QELNZH10.exe");
    Launcher.strJahr = "2009";
    auto form = Load();
    const int zh = ButtonOf("ZH"), be = ButtonOf("BE");
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNC.gif");
    EXPECT_EQ(Shown(form->KTImage(be)), "BENG.gif");
    // One program removed and another installed while the window is open: the pointer over the
    // removed one offers the download, and the refresh of a year click sees both.
    fs::remove(machine.Host(std::string(kProgram) + "PGMS\\QELNZH10.exe"));
    InstallProgram("QELNBE10.exe");
    Move(form->KTImage(zh));
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHHGD.gif");
    form->JahrImage_MouseDown(1);  // 2009, natural persons
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNG.gif");
    EXPECT_EQ(Launcher.intInstalled[static_cast<std::size_t>(zh)], 0);
    EXPECT_EQ(Shown(form->KTImage(be)), "BENC.gif");
    EXPECT_EQ(TextColour(form->KTLabel(be)), QColor(9, 9, 9));
}

// The combo is filled from the three Sprache rows. Key_Down picks the next entry, which sets
// intSprache and strSprache, stores the number as the user's Sprache value and retranslates the
// captions. The canton pictures and the caption tooltips are left as they were, while the
// picture's tooltip becomes the canton's French name.
TEST_F(SelectionWindow, LanguageComboSwitchesCaptionsAndStoresTheLanguage) {
    InstallProgram("QELNZH10.exe");
    Launcher.strJahr = "2009";
    auto form = Load();
    EXPECT_EQ(form->cmboSprache->count(), 3);
    EXPECT_EQ(form->cmboSprache->currentText(), "Deutsch");
    EXPECT_EQ(form->windowTitle(), "Velquor - Steuererklärung");
    EXPECT_EQ(SelectionWindowCaption(), "Velquor - Steuererklärung");
    const int zh = ButtonOf("ZH");
    const QString startTip = form->KTLabel(zh)->toolTip();

    form->cmboSprache->setFocus();
    QTest::keyClick(form->cmboSprache, Qt::Key_Down);
    EXPECT_EQ(form->cmboSprache->currentText(), "Français");
    EXPECT_EQ(Launcher.intSprache, 2);
    EXPECT_EQ(Launcher.strSprache, "fr");
    EXPECT_EQ(UserValue("Sprache"), "2");
    EXPECT_EQ(form->windowTitle(), "Velquor - Déclaration d'impôt");
    EXPECT_EQ(form->LabelCH->text(), "Suisse ");
    EXPECT_EQ(form->LabelNTitel->text(), "Personnes physiques");
    EXPECT_EQ(form->ExitLabel->text(), "Annuler");
    EXPECT_EQ(form->HomepageLabel->text(), "Page d'acceuil");
    EXPECT_EQ(form->JahrLabel(0)->text(), "Période fiscale 2010");
    EXPECT_EQ(form->LabelTitel->text(), "Déclaration d'mpôt 2009 pour personnes physiques");
    EXPECT_EQ(form->KTImage(zh)->toolTip(), "Zurich");
    // The canton buttons are not repainted.
    EXPECT_EQ(Shown(form->KTImage(zh)), "ZHNC.gif");
    EXPECT_EQ(form->KTLabel(zh)->toolTip(), startTip);

    // A second Key_Down reaches the third language and stores 3.
    QTest::keyClick(form->cmboSprache, Qt::Key_Down);
    EXPECT_EQ(form->HomepageLabel->text(), "Homepage");
    EXPECT_EQ(form->nvxLabel->text(), "norvexa Import");
    EXPECT_EQ(UserValue("Sprache"), "3");
}

// The opener given by KESTROVAN_OPENER records each call, starting with text before a '|'. Only
// the part from the first '|' is compared: the link address with LG chosen by language (1 gives
// DE, 3 gives IT). The click also closes the window, clears strKanton and strJahr and unhooks the
// window.
TEST_F(SelectionWindow, HomepageAndExitLinksCloseTheWindow) {
    machine.InstallFixture("record_args", "C:\\Tools\\opener");
    ::setenv("KESTROVAN_OPENER", machine.Host("C:\\Tools\\opener").c_str(), 1);
    for (std::int16_t language : {1, 2, 3}) {
        SCOPED_TRACE(language);
        // Deletes the earlier language's record, so the wait sees this language's call only.
        fs::remove(machine.Host("C:\\Tools\\opener.calls"));
        Launcher.intSprache = language;
        auto form = Load();
        Launcher.strKanton = "ZH";
        Click(form->HomepageLabel);  // the click area lies above the label
        const char* lg[] = {"DE", "FR", "IT"};
        const std::string calls =
            testsupport::AwaitRecordedCalls(machine.Host("C:\\Tools\\opener"));
        EXPECT_EQ(
            calls.substr(calls.find('|')),
            std::string("|https://www.kestrovan.ch/redirect/redirect.asp?LINK_ID=000200&LG=") +
                lg[language - 1] + "\n");
        EXPECT_FALSE(form->isVisible());
        EXPECT_EQ(Launcher.strKanton, "");
        EXPECT_EQ(Launcher.strJahr, "");
        EXPECT_EQ(HookedWindow(), nullptr);
    }
    // Two closings, the exit icon and cmdOkEnd_Click(0), must each hide the window, stop Timer1
    // and clear the year. cmdOkEnd_Click(1) just before must leave the window open.
    for (auto close : std::vector<std::function<void(frmAuswahlKanton&)>>{
             [](frmAuswahlKanton& f) { Click(f.ExitIcon); },
             [](frmAuswahlKanton& f) { f.cmdOkEnd_Click(0); }}) {
        Launcher.strJahr = "2009";
        auto form = Load();
        EXPECT_FALSE(form->cmdOkEnd(0)->isVisible());
        form->cmdOkEnd_Click(1);
        EXPECT_TRUE(form->isVisible());
        close(*form);
        EXPECT_FALSE(form->isVisible());
        EXPECT_FALSE(form->Timer1->isActive());
        EXPECT_EQ(Launcher.strJahr, "");
    }
}

TEST_F(SelectionWindow, LinkLabelsLightUpUnderThePointer) {
    auto form = Load();
    // Link captions are #006699 at rest and #0081C2 with underline under the pointer; the
    // background undoes both.
    const QColor normal(0x00, 0x66, 0x99), lit(0x00, 0x81, 0xC2);
    for (QLabel* label : {form->HomepageLabel, form->ExitLabel, form->DownloadLabel}) {
        Move(label);
        EXPECT_EQ(TextColour(label), lit) << label->objectName().toStdString();
        EXPECT_TRUE(label->font().underline());
        MoveToBackground(*form);
        EXPECT_EQ(TextColour(label), normal);
        EXPECT_FALSE(label->font().underline());
    }
}

// The support link shows only while the language's program exists in pgms. The first window finds
// no program; after the recording program is installed at the default name, a click runs it with
// _vadm and the window stays open. French has no file, so switching to it hides the link.
TEST_F(SelectionWindow, RemoteSupportLinkStartsTheProgramOfTheLanguage) {
    const std::string german =
        std::string(kProgram) + "pgms\\NV_Support_Participant_Pw3xRt7LmQ9sVb2NcY6hDf4GzK_LDE.exe";
    {
        auto form = Load();
        EXPECT_FALSE(form->FWLabel->isVisibleTo(form.get()));
    }
    machine.InstallFixture("record_args", german);
    {
        auto form = Load();
        EXPECT_TRUE(form->FWLabel->isVisible());
        Click(form->FWLabel);
        const std::string calls = testsupport::AwaitRecordedCalls(machine.Host(german));
        EXPECT_EQ(calls.substr(calls.find('|')), "|_vadm\n");
        EXPECT_TRUE(form->isVisible());
        // French has no program of its own here: the link goes.
        form->cmboSprache->setFocus();
        QTest::keyClick(form->cmboSprache, Qt::Key_Down);
        EXPECT_FALSE(form->FWLabel->isVisibleTo(form.get()));
    }
    // The account in the program's name is a setting of the machine.
    Launcher.intSprache = 1;
    SetMachineValue("SupportAccount", "Kundendienst7");
    {
        auto form = Load();
        EXPECT_FALSE(form->FWLabel->isVisibleTo(form.get()));
        EXPECT_EQ(form->GetRemoteSupportPath(),
                  std::string(kProgram) + "pgms\\NV_Support_Participant_Kundendienst7_LDE.exe");
    }
}

// The window is hooked after Load. A cancel (button 1) on the web update question leaves the
// window open but unhooked. A yes (button 0) ends the program, shown as ProgramEnded, after the
// opener was called with the web update address, which is looked for anywhere in the recorded
// calls.
TEST_F(SelectionWindow, WebUpdateLinkAsksAndUnhooksTheWindow) {
    machine.InstallFixture("record_args", "C:\\Tools\\opener");
    ::setenv("KESTROVAN_OPENER", machine.Host("C:\\Tools\\opener").c_str(), 1);
    Launcher.strJahr = "2009";
    auto form = Load();
    EXPECT_EQ(HookedWindow(), form.get());
    std::string question;
    SetMsgBoxShownHook([&](frmMsgBoxQZ& box) {
        question = box.windowTitle().toStdString();
        QTest::mouseClick(box.Command1(1), Qt::LeftButton);  // cancel
    });
    form->DownloadImage_Click();
    EXPECT_EQ(question, "Webupdate");
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(HookedWindow(), nullptr);  // the window goes on without its subclass

    SetMsgBoxShownHook(
        [](frmMsgBoxQZ& box) { QTest::mouseClick(box.Command1(0), Qt::LeftButton); });
    EXPECT_THROW(form->DownloadImage_Click(), ProgramEnded);
    const std::string calls = testsupport::AwaitRecordedCalls(machine.Host("C:\\Tools\\opener"));
    EXPECT_NE(calls.find("|http://www.kestrovan.ch/redirect/webupdate.asp?Jahr=2010&NJ=N&lang=de"),
              std::string::npos)
        << calls;
}

// Pfad_J points to a folder of its own, holding the only ZH program. Button 12 is 2009 in the
// juridical column (11 is 2010). The press alone switches the kind to J, stores Jahr_J only
// (Jahr_N reads back as the default {na}), rereads the program folder and shows the Abdeckung
// cover until the release.
TEST_F(SelectionWindow, YearClickInJuridicalColumnSwitchesKindAndRereadsFolders) {
    SetMachineValue("Pfad_J", kProgramJur);
    InstallProgram("QELJZH10.exe", kProgramJur);
    Launcher.strJahr = "2010";
    auto form = Load();
    EXPECT_EQ(form->selectJahrID, 0);
    const int button = 12;  // 2009 in the juridical column
    Press(form->JahrImage(button));
    EXPECT_TRUE(form->Abdeckung->isVisible());
    EXPECT_EQ(Launcher.strNatJur, "J");
    EXPECT_EQ(Launcher.strJahr, "2009");
    EXPECT_EQ(UserValue("Jahr_J"), "2009");
    EXPECT_EQ(UserValue("Jahr_N"), "{na}");
    EXPECT_EQ(Launcher.strPfad, kProgramJur);
    EXPECT_EQ(form->selectJahrID, button);
    EXPECT_EQ(Shown(form->JahrImage(button)), "navi_blue_doc.gif");
    EXPECT_EQ(Shown(form->JahrImage(0)), "navi_white_doc.gif");
    EXPECT_EQ(form->LabelTitel->text(), "Steuererklärung 2009 für juristische Personen");
    EXPECT_EQ(Launcher.intInstalled[static_cast<std::size_t>(ButtonOf("ZH"))], -1);
    Release(form->JahrImage(button));
    EXPECT_FALSE(form->Abdeckung->isVisible());

    // Hover on the year buttons: the selected one keeps its picture and takes no hover.
    Move(form->JahrImage(1), {5, 5});
    EXPECT_EQ(Shown(form->JahrImage(1)), "navi_grey_doc.gif");
    // The selected button takes no hover: over its caption it stays blue, and hoverJahrID keeps
    // button 1 until another button is entered.
    Move(form->JahrLabel(button));
    EXPECT_EQ(Shown(form->JahrImage(button)), "navi_blue_doc.gif");
    EXPECT_EQ(form->hoverJahrID, 1);
    Move(form->JahrLabel(2));
    EXPECT_EQ(Shown(form->JahrImage(2)), "navi_grey_doc.gif");
    EXPECT_EQ(Shown(form->JahrImage(1)), "navi_white_doc.gif");
    MoveToBackground(*form);
    EXPECT_EQ(Shown(form->JahrImage(2)), "navi_white_doc.gif");
    EXPECT_EQ(form->hoverJahrID, -1);
}

// After Load, the case removes the folder values or the main database, so only the refresh of a
// year click meets the damage. That refresh must show one error box (caption Error, flags 16, the
// Win32 MB_ICONERROR value) and end the launcher with exit code 1.
TEST_F(SelectionWindow, RefreshWithoutFoldersOrDatabaseEndsTheLauncher) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string message;
    };
    const Case cases[] = {
        {"folder values removed",
         [] {
             for (const char* v : {"Pfad_N", "Pfad_J", "DB_Pfad_N", "DB_Pfad_J"})
                 DeleteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, v);
         },
         "Velquor could not be found in the registry"},
        {"main database removed",
         [this] { fs::remove(machine.Host(std::string(kData) + "velquor.mdb")); },
         "Database not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs again for each case, rewriting the registry values, databases and pictures
        // that the earlier case damaged.
        SetUp();
        auto form = Load();
        std::vector<plat::ui::MessageBoxRequest> shown;
        // Installed after Load, so only boxes raised by the refresh are collected; each is
        // answered with IDOK.
        plat::ui::SetMessageBoxAnswerer([&](const plat::ui::MessageBoxRequest& r) {
            shown.push_back(r);
            return plat::ui::IDOK;
        });
        c.damage();
        // An ending on an error says so in its exit status, as the start-up's same endings do.
        try {
            form->JahrImage_MouseDown(1);
            ADD_FAILURE() << "the launcher went on";
        } catch (const ProgramEnded& ended) {
            EXPECT_EQ(ended.exitCode, 1);
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_TRUE(shown[0].text.starts_with(c.message)) << shown[0].text;
        EXPECT_EQ(shown[0].caption, "Error");
        EXPECT_EQ(shown[0].flags, 16u);
        plat::ui::SetMessageBoxAnswerer({});
    }
}

// Copies of the folder values under the user's VirtualStore keys, at both registry paths, are
// removed on Load for the current kind N only. Pfad_J, of the other kind, must survive.
TEST_F(SelectionWindow, RefreshRemovesVirtualizedFolderValuesOfTheCurrentKind) {
    const std::string k1 = "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Kestrovan\\Velquor";
    const std::string k2 =
        "Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Wow6432Node\\Kestrovan\\Velquor";
    for (const std::string& key : {k1, k2})
        for (const char* name : {"Pfad_N", "DB_Pfad_N", "Pfad_J"})
            WriteRegistryValue(HKEY_CURRENT_USER, key, name, "C:\\Alt\\");
    auto form = Load();
    for (const std::string& key : {k1, k2}) {
        EXPECT_EQ(RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, key, "Pfad_N", "{na}")),
                  "{na}");
        EXPECT_EQ(RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, key, "DB_Pfad_N", "{na}")),
                  "{na}");
        EXPECT_EQ(RegistryValueText(ReadRegistryValue(HKEY_CURRENT_USER, key, "Pfad_J", "{na}")),
                  "C:\\Alt\\");
    }
}

// 28 codes: kCodes plus ZZ and AA. Sorted, AA comes first and ZZ last, so the 26 buttons take AA
// and kCodes up to ZG. The expected list is kCodes, then AA put in front, then ZH dropped from the
// end. Button 26 is still FL.
TEST_F(SelectionWindow, BadTablesAndPicturesLoadWithAClearOutcome) {
    std::vector<std::string> tooMany = kCodes;
    tooMany.push_back("ZZ");
    tooMany.push_back("AA");
    // Too many cantons: the first 26 in code order take the buttons.
    MakeMainDatabase("velquor.mdb", kLanguages, tooMany);
    {
        auto form = Load();
        std::vector<std::string> codes;
        for (int i = 0; i <= 25; ++i) codes.push_back(form->KTImageTag(i));
        std::vector<std::string> expected(tooMany.begin(), tooMany.end() - 2);
        expected.insert(expected.begin(), "AA");
        expected.pop_back();
        EXPECT_EQ(codes, expected);
        EXPECT_EQ(form->KTImageTag(26), "FL");
    }
    // No cantons, no languages: the grid stays empty, the combo shows nothing.
    MakeMainDatabase("velquor.mdb", {}, {});
    {
        auto form = Load();
        for (int i = 0; i <= 25; ++i) EXPECT_FALSE(form->KTImage(i)->isVisibleTo(form.get())) << i;
        EXPECT_EQ(form->cmboSprache->count(), 0);
        EXPECT_EQ(form->cmboSprache->currentText(), "");
        Click(form->KTLabel(0));
        EXPECT_TRUE(clicks.empty());
    }
    // A language number outside 1-3 is not offered; a language without a row shows no text.
    MakeMainDatabase("velquor.mdb", {{"Deutsch", 1}, {"Rumantsch", 4}, {"Français", 2}}, kCodes);
    Launcher.intSprache = 3;
    {
        auto form = Load();
        EXPECT_EQ(form->cmboSprache->count(), 2);
        EXPECT_EQ(form->cmboSprache->currentText(), "");
    }
    // A picture file that is no picture leaves the picture that the control has.
    Launcher.intSprache = 1;
    Launcher.strJahr = "2009";
    InstallProgram("QELNZH10.exe");
    // A file that is not a picture leaves ZH with the ZH.ico it already shows, and the empty year
    // picture leaves button 0 with no recorded file. A good hover picture still loads.
    machine.WriteFile(std::string(kPictures) + "ZHNC.gif", "this is no picture");
    machine.WriteFile(std::string(kPictures) + "navi_white_doc.gif", "");
    {
        auto form = Load();
        EXPECT_EQ(Shown(form->KTImage(ButtonOf("ZH"))), "ZH.ico");
        EXPECT_EQ(Shown(form->JahrImage(0)), "");
        Move(form->KTImage(ButtonOf("ZH")));
        EXPECT_EQ(Shown(form->KTImage(ButtonOf("ZH"))), "ZHHC.gif");
    }
}

// 400 rows of 40 characters make the Kanton table span several pages, so DamageTable can damage
// one of them. Loading reads every canton, meets the damage and repairs the file, keeping a copy
// in BACKUP, and still finds ZH and all three languages.
TEST_F(SelectionWindow, DamagedMainDatabaseIsRepairedAndMissingOnesEndTheLauncher) {
    // Enough rows that the canton table spans several pages, one of which is then damaged.
    std::vector<std::string> many = kCodes;
    MakeMainDatabase("velquor.mdb", kLanguages, many);
    {
        dao::Database db = GetDBEngine().OpenDatabase(std::string(kData) + "velquor.mdb");
        for (int i = 0; i < 400; ++i)
            db.Execute("INSERT INTO Kanton (KantonBez) VALUES (?)", {std::string(40, 'Z')});
        db.Close();
    }
    // The window reads every canton, so it meets the damage.
    daotest::DamageTable(machine.Host(std::string(kData) + "velquor.mdb"), "Kanton");
    {
        auto form = Load();
        EXPECT_EQ(form->KTImageTag(ButtonOf("ZH")), "ZH");
        EXPECT_EQ(form->cmboSprache->count(), 3);
        EXPECT_FALSE(fs::is_empty(machine.Host(std::string(kData) + "BACKUP")));
    }

    // With both main databases gone, Form_Load shows one error box and ends the launcher.
    fs::remove(machine.Host(std::string(kData) + "velquor.mdb"));
    fs::remove(machine.Host(std::string(kData) + "velquorJur.mdb"));
    std::vector<std::string> shown;
    plat::ui::SetMessageBoxAnswerer([&](const plat::ui::MessageBoxRequest& r) {
        shown.push_back(r.caption + "|" + r.text);
        return plat::ui::IDOK;
    });
    frmAuswahlKanton form;
    EXPECT_THROW(form.Form_Load(), ProgramEnded);
    EXPECT_EQ(shown, std::vector<std::string>{"Error|Database not found"});
}

// QelBmps is renamed to Qel_Bmps10, so 2009 must take its pictures from there. 2002 uses Qel_Bmps,
// which holds only ZH.ico, so ZH shows the icon; strBmpPfad records the folder chosen.
TEST_F(SelectionWindow, PicturesComeFromTheYearsFolderWhenQelBmpsIsMissing) {
    fs::rename(machine.Host(kPictures), machine.Host(std::string(kProgram) + "Qel_Bmps10"));
    WriteImage(std::string(kProgram) + "Qel_Bmps\\ZH.ico", "ICO");
    struct Case {
        std::string year;
        std::string folder;
        std::string picture;
    };
    for (const Case& c :
         {Case{"2009", "Qel_Bmps10\\", "ZHNG.gif"}, Case{"2002", "Qel_Bmps\\", "ZH.ico"}}) {
        Launcher.strJahr = c.year;
        auto form = Load();
        EXPECT_EQ(Launcher.strBmpPfad, std::string(kProgram) + c.folder);
        EXPECT_EQ(Shown(form->KTImage(ButtonOf("ZH"))), c.picture);
    }
}

// Before ShowSelectionWindow there is no instance and no handle, but the caption is already known.
// A second call reuses the same window. The unique_ptr takes the instance so that reset destroys
// it, after which the handle is 0 again.
TEST_F(SelectionWindow, SeamsReachTheOneWindow) {
    EXPECT_EQ(SelectionWindowHandle(), 0);
    EXPECT_EQ(SelectionWindowCaption(), "Velquor - Steuererklärung");  // the one it will bear
    EXPECT_EQ(frmAuswahlKanton::Instance(), nullptr);
    ShowSelectionWindow();
    std::unique_ptr<frmAuswahlKanton> form(frmAuswahlKanton::Instance());
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    ShowSelectionWindow();  // still the one window
    EXPECT_EQ(frmAuswahlKanton::Instance(), form.get());
    EXPECT_EQ(HookedWindow(), form.get());
    EXPECT_NE(SelectionWindowHandle(), 0);
    EXPECT_EQ(SelectionWindowCaption(), "Velquor - Steuererklärung");

    // Drawn by the twips of the layout.
    EXPECT_EQ(form->size(), QSize(780, 550));
    EXPECT_EQ(form->KTImage(25)->geometry(), plat::ui::TwipsRect(7740, 4500, 1080, 1005));
    EXPECT_EQ(form->KTLabel(25)->geometry(), plat::ui::TwipsRect(7740, 5220, 1080, 195));
    EXPECT_EQ(form->KTImage(26)->geometry(), plat::ui::TwipsRect(3225, 6120, 1080, 1005));
    EXPECT_EQ(form->JahrImage(21)->geometry(), plat::ui::TwipsRect(75, 7230, 2610, 270));
    EXPECT_EQ(form->JahrLabel(3)->geometry(), plat::ui::TwipsRect(555, 1410, 2070, 195));
    EXPECT_EQ(form->Abdeckung->geometry(), plat::ui::TwipsRect(2940, 510, 8535, 6975));
    EXPECT_EQ(form->cmboSprache->geometry(), plat::ui::TwipsRect(9870, 120, 1470, 255));
    EXPECT_EQ(form->FWImage->geometry(), plat::ui::TwipsRect(120, 7770, 1755, 345));
    EXPECT_EQ(form->HomepageLabel->geometry(), plat::ui::TwipsRect(3570, 7830, 1380, 225));
    EXPECT_EQ(form->nvxIcon->geometry(), plat::ui::TwipsRect(9729, 7822, 240, 240));
    EXPECT_EQ(form->cmdOkEnd(0)->geometry(), plat::ui::TwipsRect(1620, 7800, 1425, 330));

    // The hidden button pair: its faces are the picture folder's bitmaps, its pointer the window's.
    EXPECT_FALSE(form->cmdOkEnd(1)->isVisible());
    EXPECT_EQ(form->ImgcmdOkEnd(1)->geometry(), form->cmdOkEnd(1)->geometry());
    EXPECT_EQ(Shown(form->ImgcmdOkEnd(1)), "bttnup1.bmp");
    form->cmdOkEnd_MouseEnter(1);
    EXPECT_EQ(Shown(form->ImgcmdOkEnd(1)), "bttnov1.bmp");
    EXPECT_EQ(form->MousePointer(), 99);
    form->cmdOkEnd_MouseExit(1);
    EXPECT_EQ(Shown(form->ImgcmdOkEnd(1)), "bttnup1.bmp");
    EXPECT_EQ(form->MousePointer(), 0);

    // SelectionWindowSetNormal must bring the minimized window back, and SelectionWindowSetVisible
    // must hide and show it.
    form->showMinimized();
    QTRY_VERIFY(form->isMinimized());
    SelectionWindowSetNormal();
    QTRY_VERIFY(!form->isMinimized());
    SelectionWindowSetVisible(false);
    EXPECT_FALSE(form->isVisible());
    SelectionWindowSetVisible(true);
    EXPECT_TRUE(form->isVisible());

    // TimerNvx stays off until StartTimerNvx, which runs it at 1000 ms without showing the link.
    EXPECT_FALSE(form->TimerNvx->isActive());
    StartTimerNvx();
    EXPECT_TRUE(form->TimerNvx->isActive());
    EXPECT_EQ(form->TimerNvx->interval(), 1000);
    EXPECT_FALSE(form->nvxLabel->isVisibleTo(form.get()));

    // Closing the window unhooks it before the object is destroyed.
    form->close();
    EXPECT_EQ(HookedWindow(), nullptr);
    form.reset();
    EXPECT_EQ(SelectionWindowHandle(), 0);
}

}  // namespace
