/*
 * Turns a key text into Windows virtual-key presses and releases, then replays them as Qt key
 * events. KeyStrokesOf walks the text: brace groups go through NamedKeyCode, bare '+', '^' and '%'
 * become a lone modifier tap, and other characters are decoded from UTF-8 (else one Windows-1252
 * byte) and mapped by VkKeyScan to a code with shift bits in its high byte. PressAndRelease
 * expands such a code into modifier downs, the key's down and up, and modifier ups.
 * SendKeySequence defers Deliver to the event loop, which tracks held modifiers itself and sends
 * each stroke to whichever widget has the focus at that moment.
 */
#include "launcher/windows/keys/SendKeySequence.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTimer>
#include <QWidget>
#include <array>

#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace {

// Windows virtual-key codes, so strokes carry the numbers that the tables and NamedKeyCode
// produce; QtKey and KeyText turn them back into Qt's terms.
constexpr std::uint8_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_SHIFT = 0x10,
                       VK_CONTROL = 0x11, VK_MENU = 0x12, VK_PAUSE = 0x13, VK_CAPITAL = 0x14,
                       VK_ESCAPE = 0x1B, VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22,
                       VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27,
                       VK_DOWN = 0x28, VK_SNAPSHOT = 0x2C, VK_INSERT = 0x2D, VK_DELETE = 0x2E,
                       VK_HELP = 0x2F, VK_LWIN = 0x5B, VK_APPS = 0x5D, VK_F1 = 0x70,
                       VK_NUMLOCK = 0x90, VK_SCROLL = 0x91;

struct NamedKey {
    const char* name;
    std::uint8_t code;
};
// Searched in order without regard to case; several names share a code (BS, BKSP and BACKSPACE all
// give VK_BACK). F1 to F16 are not listed because NamedKeyCode parses them.
constexpr NamedKey kNamedKeys[] = {
    {"BACKSPACE", VK_BACK},    {"BS", VK_BACK},          {"BKSP", VK_BACK},
    {"BREAK", VK_PAUSE},       {"CAPSLOCK", VK_CAPITAL}, {"DELETE", VK_DELETE},
    {"DEL", VK_DELETE},        {"DOWN", VK_DOWN},        {"UP", VK_UP},
    {"LEFT", VK_LEFT},         {"RIGHT", VK_RIGHT},      {"END", VK_END},
    {"ENTER", VK_RETURN},      {"HOME", VK_HOME},        {"ESC", VK_ESCAPE},
    {"HELP", VK_HELP},         {"INSERT", VK_INSERT},    {"INS", VK_INSERT},
    {"NUMLOCK", VK_NUMLOCK},   {"PGUP", VK_PRIOR},       {"PGDN", VK_NEXT},
    {"SCROLLLOCK", VK_SCROLL}, {"TAB", VK_TAB},          {"WIN", VK_LWIN},
    {"APPS", VK_APPS},         {"PRINT", VK_SNAPSHOT},
};

// The US layout's keys for the printable ASCII characters that are no letter or digit: the
// unshifted character and the shifted one of each key.
struct PunctuationKey {
    char plain;
    char shifted;
    std::uint8_t code;
};
// A match on the plain character gives the code alone, on the shifted one the code with kShift;
// for example '?' gives 0x1BF.
constexpr PunctuationKey kPunctuation[] = {
    {';', ':', 0xBA},  {'=', '+', 0xBB}, {',', '<', 0xBC},  {'-', '_', 0xBD},
    {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0},  {'[', '{', 0xDB},
    {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE},
};
// Index d holds the character that Shift with digit d types, so '!' at index 1 maps to kShift |
// '1' = 0x131.
constexpr const char* kShiftedDigits = ")!@#$%^&*(";  // Shift with 0 to 9

// Shift state 1 placed in the high byte of a VkKeyScan result.
constexpr std::int16_t kShift = 0x100;

// The Qt key of a virtual-key code, for the key events.
int QtKey(std::uint8_t vk, char32_t character) {
    // Letter virtual keys equal the uppercase ASCII codes, so 'Q' (0x51) maps to Qt::Key_A + 16.
    if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + (vk - 'A');
    // A digit key that types something else, as '1' with Shift typing '!', falls through to the
    // end and is named by its character, giving Qt's key for '!'.
    if (vk >= '0' && vk <= '9' && (character == 0 || (character >= '0' && character <= '9')))
        return Qt::Key_0 + (vk - '0');
    // VK_F1 to VK_F1 + 15 cover F1 to F16, the same range NamedKeyCode accepts.
    if (vk >= VK_F1 && vk <= VK_F1 + 15) return Qt::Key_F1 + (vk - VK_F1);
    switch (vk) {
        case VK_BACK:
            return Qt::Key_Backspace;
        case VK_TAB:
            return Qt::Key_Tab;
        case VK_RETURN:
            return Qt::Key_Return;
        case VK_SHIFT:
            return Qt::Key_Shift;
        case VK_CONTROL:
            return Qt::Key_Control;
        case VK_MENU:
            return Qt::Key_Alt;
        case VK_PAUSE:
            return Qt::Key_Pause;
        case VK_CAPITAL:
            return Qt::Key_CapsLock;
        case VK_ESCAPE:
            return Qt::Key_Escape;
        case VK_SPACE:
            return Qt::Key_Space;
        case VK_PRIOR:
            return Qt::Key_PageUp;
        case VK_NEXT:
            return Qt::Key_PageDown;
        case VK_END:
            return Qt::Key_End;
        case VK_HOME:
            return Qt::Key_Home;
        case VK_LEFT:
            return Qt::Key_Left;
        case VK_UP:
            return Qt::Key_Up;
        case VK_RIGHT:
            return Qt::Key_Right;
        case VK_DOWN:
            return Qt::Key_Down;
        case VK_SNAPSHOT:
            return Qt::Key_Print;
        case VK_INSERT:
            return Qt::Key_Insert;
        case VK_DELETE:
            return Qt::Key_Delete;
        case VK_HELP:
            return Qt::Key_Help;
        case VK_LWIN:
            return Qt::Key_Meta;
        case VK_APPS:
            return Qt::Key_Menu;
        case VK_NUMLOCK:
            return Qt::Key_NumLock;
        case VK_SCROLL:
            return Qt::Key_ScrollLock;
        default:
            break;
    }
    // A punctuation key is known by the character it types, as Qt names such keys.
    return character ? static_cast<int>(character) : Qt::Key_unknown;
}

// The text a key types when pressed alone.
QString KeyText(std::uint8_t vk, char32_t character) {
    // A typing key's own character wins; Backspace, Tab, Return and Escape reach here with no
    // character, because KeyStrokesOf gives none to named keys or control characters, and get
    // their control character as text.
    if (character) return QString::fromUcs4(&character, 1);
    switch (vk) {
        case VK_BACK:
            return QStringLiteral("\b");
        case VK_TAB:
            return QStringLiteral("\t");
        case VK_RETURN:
            return QStringLiteral("\r");
        case VK_ESCAPE:
            return QStringLiteral("\x1b");
        default:
            return {};
    }
}

// Expands a VkKeyScan-style code: the low byte is the key, the high byte has bits 1 Shift, 2 Ctrl,
// 4 Alt. Modifiers go down in the order Shift, Ctrl, Alt before the key and come up in that same
// order after it; 0x131 gives Shift down, '1' down, '1' up, Shift up.
void PressAndRelease(std::vector<KeyStroke>& out, std::int16_t code, char32_t character) {
    const std::uint8_t vk = static_cast<std::uint8_t>(code & 0xFF);
    const int shiftState = (code >> 8) & 0xFF;
    constexpr std::array<std::pair<int, std::uint8_t>, 3> kModifiers{
        {{1, VK_SHIFT}, {2, VK_CONTROL}, {4, VK_MENU}}};
    for (const auto& [bit, modifier] : kModifiers)
        if (shiftState & bit) out.push_back({modifier, true, 0});
    out.push_back({vk, true, character});
    out.push_back({vk, false, character});
    for (const auto& [bit, modifier] : kModifiers)
        if (shiftState & bit) out.push_back({modifier, false, 0});
}

// The modifier state comes only from the modifier strokes seen so far in this list, not from the
// real keyboard.
void Deliver(const std::vector<KeyStroke>& strokes) {
    Qt::KeyboardModifiers held;
    for (const KeyStroke& s : strokes) {
        const Qt::KeyboardModifier flag = s.virtualKey == VK_SHIFT     ? Qt::ShiftModifier
                                          : s.virtualKey == VK_CONTROL ? Qt::ControlModifier
                                          : s.virtualKey == VK_MENU    ? Qt::AltModifier
                                                                       : Qt::NoModifier;
        if (s.down && flag != Qt::NoModifier) held |= flag;
        if (!s.down && flag != Qt::NoModifier) held &= ~flag;
        // Recomputed for every stroke: a Tab moves the focus, and its release goes where it went.
        QWidget* target = QApplication::focusWidget();
        if (target) {
            QString text;
            // With Ctrl or Alt held the event carries no text, so a control acts on the key
            // combination instead of inserting its character.
            if (!(held & (Qt::ControlModifier | Qt::AltModifier)))
                text = KeyText(s.virtualKey, s.character);
            // The virtual-key code is passed as the native virtual key, with no native scan code
            // or native modifiers.
            QKeyEvent event(s.down ? QEvent::KeyPress : QEvent::KeyRelease,
                            QtKey(s.virtualKey, s.character), held, 0, s.virtualKey, 0, text);
            QCoreApplication::sendEvent(target, &event);
        }
    }
}

}  // namespace

// The table is tried first; otherwise an 'F' or 'f' followed by 1 to 16 without a leading zero:
// "f12" gives VK_F1 + 11, while "F0", "F01" and "F17" give nothing.
std::optional<std::uint8_t> NamedKeyCode(std::string_view name) {
    for (const NamedKey& k : kNamedKeys)
        if (plat::EqualsNoCase(name, k.name)) return k.code;
    if (name.size() >= 2 && (name[0] == 'F' || name[0] == 'f')) {
        int n = 0;
        for (char c : name.substr(1)) {
            // Parsing stops once n is already past 16, so a long run of digits cannot overflow n.
            if (c < '0' || c > '9' || n > 16) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 16 && name[1] != '0') return static_cast<std::uint8_t>(VK_F1 + n - 1);
    }
    return std::nullopt;
}

// Covers the US layout only: a lowercase letter gives the plain letter code and an uppercase one
// adds Shift, so 'a' gives 0x41 and 'A' gives 0x141. Control characters other than the four in the
// switch, and bytes above 0x7F, give -1.
std::int16_t VkKeyScan(unsigned char ansi) {
    if (ansi >= 'a' && ansi <= 'z') return static_cast<std::int16_t>(ansi - 'a' + 'A');
    if (ansi >= 'A' && ansi <= 'Z') return static_cast<std::int16_t>(kShift | ansi);
    if (ansi >= '0' && ansi <= '9') return ansi;
    for (int d = 0; d < 10; ++d)
        if (ansi == static_cast<unsigned char>(kShiftedDigits[d]))
            return static_cast<std::int16_t>(kShift | ('0' + d));
    for (const PunctuationKey& k : kPunctuation) {
        if (ansi == static_cast<unsigned char>(k.plain)) return k.code;
        if (ansi == static_cast<unsigned char>(k.shifted))
            return static_cast<std::int16_t>(kShift | k.code);
    }
    switch (ansi) {
        case ' ':
            return VK_SPACE;
        case '\b':
            return VK_BACK;
        case '\t':
            return VK_TAB;
        case '\r':
            return VK_RETURN;
        case 0x1B:
            return VK_ESCAPE;
        default:
            return -1;
    }
}

std::vector<KeyStroke> KeyStrokesOf(std::string_view keys) {
    std::vector<KeyStroke> strokes;
    // Each branch advances i itself, by a whole brace group, one byte, or a whole UTF-8 sequence.
    for (std::size_t i = 0; i < keys.size();) {
        const char c = keys[i];
        if (c == '{') {
            const std::size_t close = keys.find('}', i + 1);
            if (close == std::string_view::npos) break;
            // Named keys are sent with no character; KeyText still gives the four control keys
            // among them their text.
            if (const auto code = NamedKeyCode(keys.substr(i + 1, close - i - 1)))
                PressAndRelease(strokes, *code, 0);
            i = close + 1;
        } else if (c == '+' || c == '^' || c == '%') {
            // The sign only taps its modifier and does not hold it over the next character, so
            // "^a" gives Ctrl down, Ctrl up, then the A key.
            const std::uint8_t modifier = c == '+' ? VK_SHIFT : c == '^' ? VK_CONTROL : VK_MENU;
            strokes.push_back({modifier, true, 0});
            strokes.push_back({modifier, false, 0});
            ++i;
        } else {
            // The key text is UTF-8; the layout is asked by the character's ANSI code.
            std::size_t next = i;
            char32_t character = plat::text::DecodeUtf8(keys, next);
            // A byte that does not start valid UTF-8 is read as a single Windows-1252 byte, so
            // text in that encoding still reaches the layout table.
            if (character == plat::text::kInvalid) {
                character = plat::text::Cp1252Char(static_cast<unsigned char>(keys[i]));
                next = i + 1;
            }
            i = next;
            if (character > 0x7F) continue;  // the US layout has no key for it
            const std::int16_t code = VkKeyScan(static_cast<unsigned char>(character));
            if (code == -1) continue;
            // Control characters such as Tab get their key but no character, so KeyText supplies
            // their text at delivery.
            const bool types = character >= 0x20;
            PressAndRelease(strokes, code, types ? character : 0);
        }
    }
    return strokes;
}

void SendKeySequence(const std::string& keys) {
    std::vector<KeyStroke> strokes = KeyStrokesOf(keys);
    // An empty stroke list, or no application object to post to, sends nothing.
    if (strokes.empty() || !QCoreApplication::instance()) return;
    // A zero-delay timer runs Deliver only after the current event handler returns; the strokes
    // are moved into the lambda so they outlive this call.
    QTimer::singleShot(0, QCoreApplication::instance(),
                       [strokes = std::move(strokes)] { Deliver(strokes); });
}
