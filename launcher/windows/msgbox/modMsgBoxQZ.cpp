/*
 * Turns a caller's flag word into the settings of the one frmMsgBoxQZ of the run and shows it.
 * ShowMessageBox decodes the flags into check box, default index, icon and a remainder, maps the
 * remainder to four button codes, fills the form's properties, runs the form modally and returns
 * its Geklickt value. The remaining helpers supply button captions, the maximum the layout uses,
 * and a stored hook that the form's showEvent fetches each time it is shown.
 */
#include "launcher/windows/msgbox/modMsgBoxQZ.h"

#include "launcher/core/language/LanguageTexts.h"
#include "launcher/windows/msgbox/frmMsgBoxQZ.h"
#include "launcher/windows/selection/SelectionWindow.h"
#include "platform/machine/win32.h"
#include "platform/ui/application.h"

namespace {

// A function-local static, so the hook exists at its first use whatever order the statics of other
// files are built in.
std::function<void(frmMsgBoxQZ&)>& Hook() {
    static std::function<void(frmMsgBoxQZ&)> hook;
    return hook;
}

}  // namespace

// Worked example: 1587 is at least 1024, so the check box is on and 563 is left. That is at least
// 512, so the default is 2 and 51 is left. 51 is at least 3 * 16 but below 4 * 16, so the icon is
// 3 and 3 is left: yes, no, cancel.
MessageBoxFlagParts DecodeMessageBoxFlags(std::int32_t flags) {
    MessageBoxFlagParts parts;
    std::int32_t rest = flags;
    if (rest >= 1024) {
        parts.clearMessage = true;
        rest -= 1024;
    }
    // Thresholds, not bit masks: any rest of 768 or more counts as default 3. Negative flags pass
    // no test and stay whole as the remainder.
    if (rest >= 768) {
        parts.defaultSelect = 3;
        rest -= 768;
    } else if (rest >= 512) {
        parts.defaultSelect = 2;
        rest -= 512;
    } else if (rest >= 256) {
        parts.defaultSelect = 1;
        rest -= 256;
    }
    // Only one icon is taken, the highest whose multiple of 16 fits. A rest of 200 gives icon 7
    // and leaves 88, which is no button set.
    for (std::uint8_t icon = 7; icon >= 1; --icon) {
        if (rest >= icon * 16) {
            parts.pictureSelect = icon;
            rest -= icon * 16;
            break;
        }
    }
    parts.remainder = rest;
    return parts;
}

std::optional<std::array<std::int16_t, 4>> ButtonSetCodes(std::int32_t set) {
    static constexpr std::array<std::array<std::int16_t, 4>, 10> kSets{{
        {1, 0, 0, 0},   // OK
        {1, 2, 0, 0},   // OK, cancel
        {3, 4, 5, 0},   // abort, retry, ignore
        {6, 7, 2, 0},   // yes, no, cancel
        {6, 7, 0, 0},   // yes, no
        {4, 2, 0, 0},   // retry, cancel
        {6, 8, 7, 0},   // yes, yes to all, no
        {6, 8, 7, 9},   // yes, yes to all, no, no to all
        {1, 10, 0, 0},  // OK, send report
        {3, 4, 5, 10},  // abort, retry, ignore, send report
    }};
    // Negative or too large sets give nothing rather than reading outside the table.
    if (set < 0 || set > 9) return std::nullopt;
    return kSets[static_cast<std::size_t>(set)];
}

// The ampersand in a caption marks the access key; unknown codes, 0 among them, give an empty
// caption.
std::string GetButtonCaption(std::int16_t code) {
    switch (code) {
        case 1:
            return "&OK";
        case 2:
            return GetXmlText("btnAbbrechen", 0);
        case 3:
            return GetXmlText("btnAbbruch", 0);
        case 4:
            return GetXmlText("btnWiederholen", 0);
        case 5:
            return GetXmlText("btnIgnorieren", 0);
        case 6:
            return GetXmlText("btnJa", 0);
        case 7:
            return GetXmlText("btnNein", 0);
        case 8:
            return GetXmlText("btnJaAlle", 0);
        case 9:
            return GetXmlText("btnNeinAlle", 0);
        case 10:
            return GetXmlText("btnSendeBericht", 0);
        case 11:
            return "Debug";
        case 12:
            return "Meldung deaktivieren";
        default:
            return "";
    }
}

double MaxValue(double a, double b) { return b > a ? b : a; }

// Created on the first call only after a QApplication is ensured, otherwise it throws. No shown
// code deletes it.
frmMsgBoxQZ& MsgBoxForm() {
    static frmMsgBoxQZ* form = nullptr;
    if (!form) {
        if (!plat::ui::EnsureApplication())
            throw plat::VbError(0, "The message box needs a QApplication", "ShowMessageBox");
        // Lives until the program ends, as the one box of the run.
        form = new frmMsgBoxQZ;
    }
    return *form;
}

void SetMsgBoxShownHook(std::function<void(frmMsgBoxQZ&)> hook) { Hook() = std::move(hook); }

std::function<void(frmMsgBoxQZ&)> MsgBoxShownHook() { return Hook(); }

// Both flags and title are written back: title when it was empty, flags with the decoded
// remainder.
std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags, std::string& title) {
    // An untitled message bears the selection window's caption.
    if (title.empty()) title = SelectionWindowCaption();

    const MessageBoxFlagParts parts = DecodeMessageBoxFlags(flags);
    frmMsgBoxQZ& form = MsgBoxForm();
    form.ClearMessage(parts.clearMessage ? 1 : 0);
    form.DefaultSelect(parts.defaultSelect);
    form.PictureSelect(parts.pictureSelect);
    flags = parts.remainder;
    // A set outside 0 to 9 sets no buttons: those of the previous message stay.
    if (const auto codes = ButtonSetCodes(parts.remainder)) {
        form.intButton1((*codes)[0]);
        form.intButton2((*codes)[1]);
        form.intButton3((*codes)[2]);
        form.intButton4((*codes)[3]);
    }
    form.strDisplay(text);
    form.strTitle(title);
    // ShowModal throws if the box is already visible, for example when a second message is asked
    // for from inside the shown hook.
    form.ShowModal();
    return static_cast<std::int16_t>(form.Geklickt());
}
