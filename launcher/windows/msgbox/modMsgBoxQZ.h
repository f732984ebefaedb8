#pragma once
// The launcher's own message box: ShowMessageBox (the windows' side of
// LauncherWindows::ShowMessageBox) and its helpers.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class frmMsgBoxQZ;

// Shows text in the launcher's own box, modally, as LauncherWindows::ShowMessageBox describes.
std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags, std::string& title);

// The parts of a flag word, taken off by descending thresholds, each once.
struct MessageBoxFlagParts {
    bool clearMessage = false;       // 1024: the check box against showing the message again
    std::uint8_t defaultSelect = 0;  // 256, 512, 768: index of the default button
    std::uint8_t pictureSelect = 0;  // 16 ... 112: icon 1 to 7
    std::int32_t remainder = 0;      // what is left: the button set when it is 0 to 9
};
MessageBoxFlagParts DecodeMessageBoxFlags(std::int32_t flags);

// The button codes of the positions 1 to 4 of a button set (0: no button); nothing for a set
// outside 0 to 9.
std::optional<std::array<std::int16_t, 4>> ButtonSetCodes(std::int32_t set);

// The caption of a button code, the language file's in the current language where the code
// has one; empty for an unknown code.
std::string GetButtonCaption(std::int16_t code);

// The larger of two values; a when they are equal.
double MaxValue(double a, double b);

// The one message box of the run, created at its first use.
frmMsgBoxQZ& MsgBoxForm();

// Called with the box each time it has been shown modally, from inside its modal loop; tests
// answer the box through it. Empty: no hook.
void SetMsgBoxShownHook(std::function<void(frmMsgBoxQZ&)> hook);
// The hook set above (for the form).
std::function<void(frmMsgBoxQZ&)> MsgBoxShownHook();
