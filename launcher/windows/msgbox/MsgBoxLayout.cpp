#include "launcher/windows/msgbox/MsgBoxLayout.h"

#include <cfenv>
#include <cmath>

#include "launcher/windows/msgbox/modMsgBoxQZ.h"

double LabelWidthLimit(double screenWidth) {
    // nearbyint rounds as the current mode says; the default mode is to the even neighbour.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double limit = std::nearbyint(screenWidth / 2.0);
    std::fesetround(saved);
    return limit;
}

MsgBoxLayout ComputeMsgBoxLayout(const MsgBoxLayoutInput& in) {
    MsgBoxLayout out;
    for (int i = 0; i < 4; ++i)
        if (in.buttons[i] > 0) out.place[i] = static_cast<std::uint8_t>(++out.shownButtons);

    out.rowWidth = out.shownButtons * 1440.0 - 135.0;
    if (in.pictureSelect > 0) {
        out.iconWidth = in.pictureWidth + 240.0;
        out.iconHeight = in.pictureHeight + 15.0;
    }
    out.boxHeight = in.clearMessage ? in.checkBoxHeight : 0.0;
    out.contentHeight = MaxValue(out.boxHeight + in.labelHeight, out.iconHeight);
    // The check box stands below the text at the text's left: a caption wider than the text
    // widens the window as a wider text would, instead of being cut off at the window's edge.
    const double textWidth =
        in.clearMessage ? MaxValue(in.labelWidth, in.checkBoxWidth) : in.labelWidth;
    out.windowWidth = MaxValue(out.rowWidth, textWidth + out.iconWidth) + 360.0;
    out.windowHeight = out.contentHeight + 1410.0;
    out.panelWidth = out.windowWidth + 500.0;
    out.panelHeight = out.windowHeight + 500.0;

    out.labelLeft = out.iconWidth + 120.0;
    out.labelTop = 240.0;
    if (in.clearMessage) {
        out.checkLeft = out.labelLeft;
        out.checkTop = out.labelTop + in.labelHeight + 45.0;
    }
    out.rowLeft = out.windowWidth / 2.0 - out.rowWidth / 2.0;
    out.buttonTop = out.contentHeight + 465.0;
    for (int i = 0; i < 4; ++i)
        if (out.place[i] > 0) out.buttonLeft[i] = out.rowLeft + (out.place[i] - 1) * 1440.0;

    for (int k = 0; k < 4; ++k) out.tabOrder[k] = (in.defaultSelect + k) % 4;

    out.windowLeft = (in.screenWidth - out.windowWidth) / 2.0;
    out.windowTop = (in.screenHeight - out.windowHeight) / 2.0;
    return out;
}
