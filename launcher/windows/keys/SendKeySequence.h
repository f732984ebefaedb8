#pragma once
// Synthetic key presses. A key text is walked from its start: "{NAME}" sends the named key
// ("{TAB}", "{F12}", names without regard to case), "+", "^" and "%" send a press and a release
// of Shift, Ctrl and Alt by themselves, and any other character sends the key that produces it
// on the keyboard layout, with Shift, Ctrl or Alt held around it as the layout needs. The
// presses go, as the keyboard's would, to whichever control has the keyboard focus once the
// running event handler has returned; they never leave the program.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One press or release: the Windows virtual-key code and, for a key that types, the character.
struct KeyStroke {
    std::uint8_t virtualKey = 0;
    bool down = true;
    char32_t character = 0;

    friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// The virtual-key code of a key name of the table ("TAB", "BS", "F1" ...); nothing for a name
// the table lacks.
std::optional<std::uint8_t> NamedKeyCode(std::string_view name);

// The key of an ANSI (Windows-1252) character on the launcher's keyboard layout, the US
// layout: virtual-key code in the low byte, shift state in the high byte (1 Shift, 2 Ctrl,
// 4 Alt); -1 when the layout cannot produce the character.
std::int16_t VkKeyScan(unsigned char ansi);

// The presses and releases of a key text, in order. A key name without its closing brace ends
// the text, and an unknown name or a character the layout cannot produce sends nothing.
std::vector<KeyStroke> KeyStrokesOf(std::string_view keys);

// Sends the key strokes of a key text to the control that has the focus, after the running
// event handler.
void SendKeySequence(const std::string& keys);
