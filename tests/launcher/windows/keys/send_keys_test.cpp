// Synthetic key presses: what a key text sends, and its delivery to the control with the focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include "launcher/windows/keys/SendKeySequence.h"

namespace {

constexpr std::uint8_t kShift = 0x10, kCtrl = 0x11, kAlt = 0x12, kTab = 0x09;

std::vector<KeyStroke> Tap(std::uint8_t vk, char32_t c = 0) {
    return {{vk, true, c}, {vk, false, c}};
}
std::vector<KeyStroke> Join(std::initializer_list<std::vector<KeyStroke>> parts) {
    std::vector<KeyStroke> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string Describe(const std::vector<KeyStroke>& strokes) {
    std::string s;
    for (const KeyStroke& k : strokes)
        s += (k.down ? "+" : "-") + std::to_string(k.virtualKey) +
             (k.character ? "'" + std::string(1, char(k.character)) : "") + " ";
    return s;
}

TEST(KeyStrokes, KeyTextsGiveTheirPressesAndReleases) {
    struct Case {
        const char* keys;
        std::vector<KeyStroke> strokes;
    };
    const Case cases[] = {
        {"{TAB}", Tap(kTab)},
        {"{tab}", Tap(kTab)},
        {"{Tab}", Tap(kTab)},
        {"{F12}", Tap(0x7B)},
        {"{f1}{F16}", Join({Tap(0x70), Tap(0x7F)})},
        {"{BACKSPACE}", Tap(0x08)},
        {"{BS}{bksp}{DEL}{ENTER}{ESC}",
         Join({Tap(0x08), Tap(0x08), Tap(0x2E), Tap(0x0D), Tap(0x1B)})},
        {"{PGUP}{PGDN}{PRINT}{WIN}{APPS}{BREAK}",
         Join({Tap(0x21), Tap(0x22), Tap(0x2C), Tap(0x5B), Tap(0x5D), Tap(0x13)})},
        // A lone Shift, then the letter with the shift state the layout gives it (none).
        {"+a", Join({Tap(kShift), Tap('A', 'a')})},
        {"^%", Join({Tap(kCtrl), Tap(kAlt)})},
        // A capital letter: Shift held around the key.
        {"A", {{kShift, true, 0}, {'A', true, 'A'}, {'A', false, 'A'}, {kShift, false, 0}}},
        {"1!",
         Join({Tap('1', '1'),
               {{kShift, true, 0}, {'1', true, '!'}, {'1', false, '!'}, {kShift, false, 0}}})},
        {"?", {{kShift, true, 0}, {0xBF, true, '?'}, {0xBF, false, '?'}, {kShift, false, 0}}},
        // Left to the implementer: unknown names, characters without a key, a brace left open.
        {"{NOSUCHKEY}x", Tap('X', 'x')},
        {"{F17}{F0}", {}},
        {"\xC3\xA4x", Tap('X', 'x')},  // ä: no key on the layout
        {"x{TAB", Tap('X', 'x')},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Describe(KeyStrokesOf(c.keys)), Describe(c.strokes)) << c.keys;
}

TEST(KeyStrokes, LayoutLookUp) {
    EXPECT_EQ(VkKeyScan('a'), 0x41);
    EXPECT_EQ(VkKeyScan('Z'), 0x15A);
    EXPECT_EQ(VkKeyScan('0'), 0x30);
    EXPECT_EQ(VkKeyScan(')'), 0x130);
    EXPECT_EQ(VkKeyScan(' '), 0x20);
    EXPECT_EQ(VkKeyScan('"'), 0x1DE);
    EXPECT_EQ(VkKeyScan(0xE4), -1);  // ä
}

// Records the key events that reach it.
class Recorder : public QLineEdit {
  public:
    std::vector<std::pair<int, int>> keys;  // (key, +1 press / -1 release)
    std::vector<quint32> virtualKeys;

  protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
            const auto* k = static_cast<QKeyEvent*>(e);
            keys.emplace_back(k->key(), e->type() == QEvent::KeyPress ? 1 : -1);
            if (e->type() == QEvent::KeyPress) virtualKeys.push_back(k->nativeVirtualKey());
        }
        return QLineEdit::event(e);
    }
};

TEST(SendKeySequence, KeysReachTheFocusedControlAfterTheRunningHandler) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* first = new Recorder;
    auto* second = new QLineEdit;
    layout->addWidget(first);
    layout->addWidget(second);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    first->setFocus();
    QTRY_VERIFY(first->hasFocus());

    SendKeySequence("ab{BACKSPACE}C");
    EXPECT_TRUE(first->text().isEmpty()) << "delivered only once the caller has returned";
    QTRY_COMPARE(first->text(), QStringLiteral("aC"));
    EXPECT_EQ(first->virtualKeys, (std::vector<quint32>{'A', 'B', 0x08, kShift, 'C'}));

    // Tab moves the focus on; nothing is typed into either field.
    first->keys.clear();
    SendKeySequence("{TAB}");
    QTRY_VERIFY(second->hasFocus());
    EXPECT_EQ(first->text(), QStringLiteral("aC"));
    EXPECT_TRUE(second->text().isEmpty());
    ASSERT_FALSE(first->keys.empty());
    EXPECT_EQ(first->keys.front(), std::make_pair(int(Qt::Key_Tab), 1));

    SendKeySequence("x+y");
    QTRY_COMPARE(second->text(), QStringLiteral("xy"));
}

}  // namespace
