/*
 * Drives plat::ui::MessageBox through its ways of answering. An answerer callback gets the request
 * and supplies the result. A log file named by an environment variable gets one record per box and
 * the default answer. Standard error is used when neither is set. The real dialog,
 * Win32MessageBox, is reached through the shown hook, which runs inside the box's modal loop so
 * that a test can read its buttons, icon, focus and text and then click one. The fixture clears
 * the answerer and the hook after each test, so that the next test starts with neither.
 */
#include "platform/ui/messagebox.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>
#include <fstream>
#include <sstream>

#include "platform/ui/messagebox_dialog.h"
#include "tests/support/TestMachine.h"

namespace {

using plat::ui::detail::Win32MessageBox;

// Every test leaves the box as it found it: no answerer, no hook.
class PlatformMessageBox : public ::testing::Test {
  protected:
    void TearDown() override {
        plat::ui::SetMessageBoxAnswerer({});
        // Both are cleared by passing an empty function object. A leftover answerer would take the
        // next test's box before it is built, and a leftover hook would act on a box it was not
        // written for.
        plat::ui::detail::SetMessageBoxShownHook({});
    }
    // Gives each test a machine with its own root; the log test writes its file under that root.
    testsupport::TestMachine machine_;
};

TEST_F(PlatformMessageBox, AnswererSeesTheRequestAndGivesTheResult) {
    std::vector<plat::ui::MessageBoxRequest> seen;
    // The answerer returns IDNO without any box being built, and MessageBox hands that value
    // straight back to its caller.
    plat::ui::SetMessageBoxAnswerer([&](const plat::ui::MessageBoxRequest& r) {
        seen.push_back(r);
        return plat::ui::IDNO;
    });
    EXPECT_EQ(
        plat::ui::MessageBox("Weiter?", "Korrivel", plat::ui::MB_YESNO | plat::ui::MB_ICONQUESTION),
        plat::ui::IDNO);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].text, "Weiter?");
    EXPECT_EQ(seen[0].caption, "Korrivel");
    // The flags reach the answerer exactly as passed, with the icon bits kept.
    EXPECT_EQ(seen[0].flags, plat::ui::MB_YESNO | plat::ui::MB_ICONQUESTION);
}

TEST_F(PlatformMessageBox, LogModeAppendsOneRecordPerBoxAndAnswersTheDefault) {
    const auto log = machine_.Root() / "boxes.log";
    ::setenv("KESTROVAN_MESSAGEBOX_LOG", log.c_str(), 1);
    struct Case {
        const char* text;
        const char* caption;
        unsigned flags;
        int result;
        const char* record;
    };
    // Each record is the caption, the flags in decimal and the text. CR LF and LF in the text both
    // become a literal backslash-n, so every box stays on one line, and an empty caption leaves
    // the record starting with the bar. The answer is the default button: IDNO for 0x100 (the
    // second), but IDYES for 0x300, since Yes/No has no fourth button. 0x300 | MB_YESNO is written
    // as 772.
    const Case cases[] = {
        {"Installation not found", "Lumbrast", plat::ui::MB_OK | plat::ui::MB_ICONHAND,
         plat::ui::IDOK, "Lumbrast|16|Installation not found"},
        {"Line 1\r\nLine 2\nLine 3", "Error", plat::ui::MB_OKCANCEL, plat::ui::IDOK,
         "Error|1|Line 1\\nLine 2\\nLine 3"},
        {"Second?", "", plat::ui::MB_YESNO | 0x100, plat::ui::IDNO, "|260|Second?"},
        // A default position beyond the buttons falls back to the first, as Windows does.
        {"Third?", "T", plat::ui::MB_YESNO | 0x300, plat::ui::IDYES, "T|772|Third?"},
    };
    std::string expected;
    for (const Case& c : cases) {
        // The expected record is streamed on failure so that the failing case can be told apart.
        EXPECT_EQ(plat::ui::MessageBox(c.text, c.caption, c.flags), c.result) << c.record;
        expected += std::string(c.record) + "\n";
    }
    ::unsetenv("KESTROVAN_MESSAGEBOX_LOG");
    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    // The whole file is compared, so the records must be appended in call order and none may be
    // written twice.
    EXPECT_EQ(got.str(), expected);
}

TEST_F(PlatformMessageBox, OffscreenWithoutLogOrHookWritesToStandardError) {
    ::testing::internal::CaptureStderr();
    const int result =
        plat::ui::MessageBox("Database missing", "Lumbrast", plat::ui::MB_OKCANCEL | 0x100);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // 0x100 selects the second button as default, which for MB_OKCANCEL is Cancel.
    EXPECT_EQ(result, plat::ui::IDCANCEL);
    EXPECT_NE(err.find("Lumbrast"), std::string::npos);
    EXPECT_NE(err.find("Database missing"), std::string::npos);
}

// Shows the real box; `answer` acts on it from inside its modal loop.
int ShowAndAnswer(const std::string& text, const std::string& caption, unsigned flags,
                  std::function<void(Win32MessageBox&)> answer) {
    // The answer is moved into the hook, which receives the box after it is shown. The hook is set
    // before the call and cleared after it, so it applies to this one box only.
    plat::ui::detail::SetMessageBoxShownHook([answer = std::move(answer)](Win32MessageBox& box) {
        answer(box);
        if (box.isVisible()) {  // a test that forgot to answer must not hang the run
            ADD_FAILURE() << "the box was left open";
            // Clicking the first button ends the modal loop, so MessageBox can return and the
            // failure is reported instead of the run stopping.
            QTest::mouseClick(box.Button(box.ButtonIds().front()), Qt::LeftButton);
        }
    });
    const int result = plat::ui::MessageBox(text, caption, flags);
    plat::ui::detail::SetMessageBoxShownHook({});
    return result;
}

TEST_F(PlatformMessageBox, ButtonsAndIconFollowTheFlags) {
    struct Case {
        unsigned flags;
        std::vector<int> ids;
        int defaultId;
        bool icon;
    };
    // Each case gives the button ids in order, the id that holds focus first, and whether an icon
    // is shown. For example, 0x3 | 0x30 | 0x100 gives Yes, No, Cancel (6, 7, 2) with focus on 7,
    // the second button. 0x2 | 0x200 gives 3, 4, 5 with the third focused. Plain 0x0 gives a lone
    // OK without an icon.
    const Case cases[] = {
        {0x0, {1}, 1, false},
        {0x1 | 0x10, {1, 2}, 1, true},
        {0x2 | 0x20 | 0x200, {3, 4, 5}, 5, true},
        {0x3 | 0x30 | 0x100, {6, 7, 2}, 7, true},
        {0x4 | 0x40, {6, 7}, 6, true},
        {0x5, {4, 2}, 4, false},
        {0x6, {2, 10, 11}, 2, false},
    };
    for (const Case& c : cases) {
        // Every button of every case is clicked in its own box, and each click must return that
        // button's id.
        for (int clicked : c.ids) {
            std::vector<int> ids;
            int focused = 0;
            bool hasIcon = false;
            QString title;
            std::vector<QString> texts;
            const int result = ShowAndAnswer("Text", "Titel", c.flags, [&](Win32MessageBox& box) {
                ids = box.ButtonIds();
                // A label without a pixmap counts as no icon, so a box may keep the label and
                // still pass for a flag without an icon.
                hasIcon = box.IconLabel() != nullptr && !box.IconLabel()->pixmap().isNull();
                title = box.windowTitle();
                for (int id : ids) texts.push_back(box.Button(id)->text());
                for (int id : ids)
                    if (box.focusWidget() == box.Button(id)) focused = id;
                QTest::mouseClick(box.Button(clicked), Qt::LeftButton);
            });
            EXPECT_EQ(result, clicked) << "flags " << c.flags;
            EXPECT_EQ(ids, c.ids) << "flags " << c.flags;
            EXPECT_EQ(focused, c.defaultId) << "flags " << c.flags;
            EXPECT_EQ(hasIcon, c.icon) << "flags " << c.flags;
            EXPECT_EQ(title, "Titel");
            for (const QString& t : texts) EXPECT_FALSE(t.isEmpty()) << "flags " << c.flags;
        }
    }
}

TEST_F(PlatformMessageBox, TextIsShownAsWrittenNeverAsMarkup) {
    QString shown;
    ShowAndAnswer("<b>C:\\Daten</b> & more", "x", 0, [&](Win32MessageBox& box) {
        shown = box.TextLabel()->text();
        // PlainText keeps the tags, the backslash and the ampersand exactly as passed, instead of
        // having them read as rich text.
        EXPECT_EQ(box.TextLabel()->textFormat(), Qt::PlainText);
        QTest::mouseClick(box.Button(plat::ui::IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(shown, "<b>C:\\Daten</b> & more");
}

TEST_F(PlatformMessageBox, CloseBoxAndEscAnswerOnlyWhereTheButtonsOfferCancel) {
    struct Case {
        unsigned flags;
        int closeResult;  // 0: closing is refused, the box stays until a button is clicked
        int lastButton;
    };
    // Closing the window or pressing Esc gives IDOK for a lone OK and IDCANCEL where a Cancel
    // button exists. For Yes/No (0x4) and the three-button set 3, 4, 5 (0x2), both are refused.
    // There the test clicks the last button, so the result is that button's id.
    const Case cases[] = {{0x0, plat::ui::IDOK, 1},
                          {0x1, plat::ui::IDCANCEL, 2},
                          {0x3, plat::ui::IDCANCEL, 2},
                          {0x4, 0, plat::ui::IDNO},
                          {0x2, 0, 5}};
    for (const Case& c : cases) {
        for (bool byEsc : {false, true}) {
            bool stayed = false;
            const int result = ShowAndAnswer("t", "c", c.flags, [&](Win32MessageBox& box) {
                if (byEsc)
                    QTest::keyClick(&box, Qt::Key_Escape);
                else
                    box.windowHandle()->close();  // what the close box and Alt+F4 send
                stayed = box.isVisible();
                // Only a box that stayed open still needs a click to end its modal loop.
                if (stayed) QTest::mouseClick(box.Button(box.ButtonIds().back()), Qt::LeftButton);
            });
            if (c.closeResult == 0) {
                EXPECT_TRUE(stayed) << "flags " << c.flags << (byEsc ? " Esc" : " close");
                EXPECT_EQ(result, c.lastButton) << "flags " << c.flags;
            } else {
                EXPECT_FALSE(stayed) << "flags " << c.flags;
                EXPECT_EQ(result, c.closeResult) << "flags " << c.flags;
            }
        }
    }
}

}  // namespace
