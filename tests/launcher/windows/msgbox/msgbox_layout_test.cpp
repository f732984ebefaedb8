// The message box's flag decoding and layout arithmetic, without a window.
#include <gtest/gtest.h>

#include <cmath>

#include "launcher/windows/msgbox/MsgBoxLayout.h"
#include "launcher/windows/msgbox/modMsgBoxQZ.h"

namespace {

// Thresholds are taken from the top, each at most once. 1024 sets the check box. 768, 512 or 256
// pick default index 3, 2 or 1. Then 112 down to 16, in steps of 16, pick icon 7 down to 1, and
// what is left is the remainder. For 1060: 1060 - 1024 = 36 and 36 - 32 = 4, so check box, icon 2,
// remainder 4. A negative word passes no threshold and comes back whole as the remainder.
TEST(MessageBoxFlags, DecodedByDescendingThresholdsEachOnce) {
    struct Case {
        std::int32_t flags;
        bool check;
        int defaultIndex;
        int icon;
        std::int32_t remainder;
    };
    const Case cases[] = {
        {0, false, 0, 0, 0},
        {4, false, 0, 0, 4},
        {16, false, 0, 1, 0},
        {64, false, 0, 4, 0},
        {65, false, 0, 4, 1},
        {1060, true, 0, 2, 4},
        {768, false, 3, 0, 0},
        {512 + 48 + 2, false, 2, 3, 2},
        {256 + 16, false, 1, 1, 0},
        {112 + 9, false, 0, 7, 9},
        {96 + 7, false, 0, 6, 7},
        {80 + 8, false, 0, 5, 8},
        {1024 + 768 + 112 + 9, true, 3, 7, 9},
        // Beyond the sums the thresholds run into each other: 2048 = 1024 + 768 + 112 + 144.
        {2048, true, 3, 7, 144},
        {15, false, 0, 0, 15},
        {-1, false, 0, 0, -1},
    };
    for (const Case& c : cases) {
        const MessageBoxFlagParts p = DecodeMessageBoxFlags(c.flags);
        EXPECT_EQ(p.clearMessage, c.check) << c.flags;
        EXPECT_EQ(p.defaultSelect, c.defaultIndex) << c.flags;
        EXPECT_EQ(p.pictureSelect, c.icon) << c.flags;
        EXPECT_EQ(p.remainder, c.remainder) << c.flags;
    }
    // 10 and -1 name no button set, so ButtonSetCodes gives a false result for them.
    EXPECT_FALSE(ButtonSetCodes(10));
    EXPECT_FALSE(ButtonSetCodes(-1));
}

// On a tie MaxValue returns its first argument. Signed zeros compare equal, but signbit shows
// which one came back, so the tie can be told apart from a strict win.
TEST(MessageBoxHelpers, MaxValueGivesTheFirstOnATie) {
    EXPECT_EQ(MaxValue(1305, 1000), 1305);
    EXPECT_EQ(MaxValue(1000, 1305), 1305);
    EXPECT_TRUE(std::signbit(MaxValue(-0.0, 0.0)));
    EXPECT_FALSE(std::signbit(MaxValue(0.0, -0.0)));
}

// The limit is half the screen width in twips, with halves rounded to the even neighbour: 20475 /
// 2 = 10237.5 goes up to 10238, while 10222.5 and 10252.5 go down.
TEST(MessageBoxLayout, WidthLimitIsHalfTheScreenRoundedToEven) {
    EXPECT_EQ(LabelWidthLimit(12000), 6000);
    EXPECT_EQ(LabelWidthLimit(20475), 10238);  // 10237.5
    EXPECT_EQ(LabelWidthLimit(20445), 10222);  // 10222.5
    EXPECT_EQ(LabelWidthLimit(20505), 10252);  // 10252.5
}

// Builds an input on a 12000 by 9000 twip screen. Fields not set here keep their defaults, which
// the tests below see as no icon, no check box and default index 0.
MsgBoxLayoutInput Input(std::array<std::int16_t, 4> buttons, double labelWidth,
                        double labelHeight) {
    MsgBoxLayoutInput in;
    in.screenWidth = 12000;
    in.screenHeight = 9000;
    in.labelWidth = labelWidth;
    in.labelHeight = labelHeight;
    in.buttons = buttons;
    return in;
}

// A single 1305-twip button sets the row width. The window adds 360 twips across and 1410 down to
// the content, and the panel is 500 larger each way. The button top is the content height plus
// 465, here 660.
TEST(MessageBoxLayout, OneButtonNoIconNoCheckBox) {
    const MsgBoxLayout l = ComputeMsgBoxLayout(Input({1, 0, 0, 0}, 1000, 195));
    EXPECT_EQ(l.shownButtons, 1);
    EXPECT_EQ(l.rowWidth, 1305);
    EXPECT_EQ(l.windowWidth, 1305 + 360);
    EXPECT_EQ(l.contentHeight, 195);
    EXPECT_EQ(l.windowHeight, 195 + 1410);
    EXPECT_EQ(l.panelWidth, 1665 + 500);
    EXPECT_EQ(l.panelHeight, 1605 + 500);
    EXPECT_EQ(l.labelLeft, 120);
    EXPECT_EQ(l.labelTop, 240);
    // The row is centred in the window: 832.5 - 652.5 = 180, the same as the window's side margin.
    EXPECT_EQ(l.rowLeft, 1665 / 2.0 - 1305 / 2.0);
    EXPECT_EQ(*l.buttonLeft[0], 180);  // centred: 180 twips either side
    EXPECT_EQ(l.buttonTop, 195 + 465);
    // 225 twips between the text's bottom (240 + 195) and the buttons.
    EXPECT_EQ(l.buttonTop - (l.labelTop + 195), 225);
    EXPECT_EQ(l.windowLeft, (12000 - 1665) / 2.0);
    EXPECT_EQ(l.windowTop, (9000 - 1605) / 2.0);
}

// Buttons follow each other at a pitch of 1440 twips, so four make 3 × 1440 + 1305 = 5625, and the
// row just fills the window between its 180-twip margins.
TEST(MessageBoxLayout, FourButtonsAtAPitchOf1440) {
    const MsgBoxLayout l = ComputeMsgBoxLayout(Input({6, 8, 7, 9}, 2000, 195));
    EXPECT_EQ(l.rowWidth, 5625);
    EXPECT_EQ(l.windowWidth, 5625 + 360);
    EXPECT_EQ(l.rowLeft, 180);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(l.place[i], i + 1);
        EXPECT_EQ(*l.buttonLeft[i], 180 + i * 1440.0) << i;
    }
    // A wide text makes the window and centres the row in it.
    const MsgBoxLayout wide = ComputeMsgBoxLayout(Input({1, 2, 0, 0}, 6000, 400));
    EXPECT_EQ(wide.windowWidth, 6360);
    EXPECT_EQ(wide.rowLeft, 3180 - 2745 / 2.0);
}

// Codes 0 and -3 are both hidden. place numbers the shown buttons from 1 in index order, and
// hidden ones get 0 and no left edge. So the row of two is 2745 wide, and index 3 sits one pitch
// right of index 0.
TEST(MessageBoxLayout, HiddenButtonsTakeNoPlaceInTheRow) {
    const MsgBoxLayout l = ComputeMsgBoxLayout(Input({1, 0, -3, 2}, 500, 195));
    EXPECT_EQ(l.place, (std::array<std::uint8_t, 4>{1, 0, 0, 2}));
    EXPECT_EQ(l.shownButtons, 2);
    EXPECT_EQ(l.rowWidth, 2745);
    EXPECT_FALSE(l.buttonLeft[1]);
    EXPECT_FALSE(l.buttonLeft[2]);
    EXPECT_EQ(*l.buttonLeft[3], *l.buttonLeft[0] + 1440);
}

// The icon column is the picture plus 240 across and plus 15 down: 576 gives 816 by 591, and the
// small 192 gives 432 by 207. The content height is the larger of that height and the text height
// plus the box's 255 when shown. For example, 400 + 255 = 655, while 195 + 255 = 450 stays under
// 591.
TEST(MessageBoxLayout, IconAndCheckBoxShiftTheText) {
    struct Case {
        int icon;
        double pictureSize;
        bool check;
        double labelHeight;
        double iconWidth, iconHeight, contentHeight;
    };
    const Case cases[] = {
        {4, 576, false, 195, 816, 591, 591},  // the icon is taller than one line
        {4, 576, false, 900, 816, 591, 900},  // the text is taller than the icon
        {7, 192, false, 195, 432, 207, 207},  // the small triangle
        {0, 0, true, 400, 0, 0, 655},         // check box below the text
        {2, 576, true, 195, 816, 591, 591},   // icon taller than text and box together
    };
    for (const Case& c : cases) {
        MsgBoxLayoutInput in = Input({6, 7, 0, 0}, 3000, c.labelHeight);
        in.pictureSelect = static_cast<std::uint8_t>(c.icon);
        in.pictureWidth = in.pictureHeight = c.pictureSize;
        in.clearMessage = c.check;
        in.checkBoxHeight = 255;
        const MsgBoxLayout l = ComputeMsgBoxLayout(in);
        EXPECT_EQ(l.iconWidth, c.iconWidth) << c.icon;
        EXPECT_EQ(l.iconHeight, c.iconHeight) << c.icon;
        EXPECT_EQ(l.contentHeight, c.contentHeight) << c.icon;
        EXPECT_EQ(l.labelLeft, c.iconWidth + 120) << c.icon;
        if (c.icon) {
            EXPECT_EQ(l.labelLeft - (l.iconLeft + c.pictureSize), 240) << "gap right of the icon";
        }
        EXPECT_EQ(l.windowWidth, 3000 + c.iconWidth + 360) << c.icon;
        EXPECT_EQ(l.buttonTop, c.contentHeight + 465) << c.icon;
        // The box starts 45 twips under the text. In the 400-twip case it sits at 685 and ends at
        // 940, which is 180 above the buttons at 655 + 465 = 1120.
        if (c.check) {
            EXPECT_EQ(l.checkLeft, l.labelLeft);
            EXPECT_EQ(l.checkTop, 240 + c.labelHeight + 45);
            if (c.icon == 0) {
                EXPECT_EQ(l.buttonTop - (l.checkTop + 255), 180) << "gap below the box";
            }
        }
    }
}

// The window is the wider of two widths, plus 360: the text or the shown box's caption plus the
// 816-twip icon column, or the button row. In the last case 1000 + 816 = 1816 stays under the
// row's 2745, so the window is 3105 and the row starts at its 180 margin.
TEST(MessageBoxLayout, ACheckBoxWiderThanTheTextWidensTheWindow) {
    struct Case {
        bool check;
        double labelWidth, checkBoxWidth;
        double windowWidth;
    };
    const Case cases[] = {
        {true, 1500, 3000, 3000 + 816 + 360},   // the box's caption is the widest line
        {true, 4000, 3000, 4000 + 816 + 360},   // the text is wider: as designed
        {false, 2000, 3000, 2000 + 816 + 360},  // a hidden box takes no room
        {true, 500, 1000, 2745 + 360},          // the button row is wider still
    };
    for (const Case& c : cases) {
        MsgBoxLayoutInput in = Input({6, 7, 0, 0}, c.labelWidth, 195);
        in.pictureSelect = 2;
        in.pictureWidth = in.pictureHeight = 576;
        in.clearMessage = c.check;
        in.checkBoxHeight = 255;
        in.checkBoxWidth = c.checkBoxWidth;
        const MsgBoxLayout l = ComputeMsgBoxLayout(in);
        EXPECT_EQ(l.windowWidth, c.windowWidth) << c.labelWidth << " / " << c.checkBoxWidth;
        EXPECT_EQ(l.rowLeft, c.windowWidth / 2 - 2745 / 2.0);
    }
}

// Tabbing starts at the default index and wraps modulo 4, so default 2 gives 2, 3, 0, 1.
TEST(MessageBoxLayout, TabOrderStartsAtTheDefaultButtonAndWraps) {
    for (int d = 0; d < 4; ++d) {
        MsgBoxLayoutInput in = Input({1, 2, 3, 4}, 100, 195);
        in.defaultSelect = static_cast<std::uint8_t>(d);
        const MsgBoxLayout l = ComputeMsgBoxLayout(in);
        EXPECT_EQ(l.tabOrder, (std::array<int, 4>{d, (d + 1) % 4, (d + 2) % 4, (d + 3) % 4})) << d;
    }
}

}  // namespace
