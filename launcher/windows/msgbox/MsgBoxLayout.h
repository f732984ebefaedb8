#pragma once
// The layout of the message box frmMsgBoxQZ, computed from what its load knows: screen, text
// size, buttons, icon and check box. All values in twips.
#include <array>
#include <cstdint>
#include <optional>

struct MsgBoxLayoutInput {
    double screenWidth = 0;   // Screen.Width
    double screenHeight = 0;  // Screen.Height
    double labelWidth = 0;    // Label1 after sizing itself to the text
    double labelHeight = 0;
    std::array<std::int16_t, 4> buttons{};  // button codes of the indices 0 to 3; 0 or less hides
    std::uint8_t pictureSelect = 0;         // icon 0 (none) to 7
    double pictureWidth = 0;                // size of the selected Picture1 image
    double pictureHeight = 0;
    bool clearMessage = false;  // the check box is shown
    double checkBoxHeight = 0;  // height of Checkbox1
    double checkBoxWidth = 0;   // width Checkbox1 needs for its caption
    std::uint8_t defaultSelect = 0;
};

struct MsgBoxLayout {
    std::array<std::uint8_t, 4> place{};  // place in the row 1 to 4, 0 for a hidden button
    int shownButtons = 0;
    double rowWidth = 0;
    double iconWidth = 0, iconHeight = 0;
    double boxHeight = 0;
    double contentHeight = 0;
    double windowWidth = 0, windowHeight = 0;  // outer size, frame included
    double panelWidth = 0, panelHeight = 0;    // SSPanBackGr
    double iconLeft = 120, iconTop = 240;
    double labelLeft = 0, labelTop = 240;
    double checkLeft = 0, checkTop = 0;
    double rowLeft = 0;
    double buttonTop = 0;
    std::array<std::optional<double>, 4> buttonLeft{};  // hidden buttons keep their place
    std::array<int, 4> tabOrder{};                      // indices in tab order, the default first
    double windowLeft = 0, windowTop = 0;
};

// The widest the text may grow before it wraps: half the screen width, rounded to whole twips
// with an exact half going to the even neighbour.
double LabelWidthLimit(double screenWidth);

MsgBoxLayout ComputeMsgBoxLayout(const MsgBoxLayoutInput& in);
