#pragma once
// The platform's own message box (MessageBox of Windows) as a Qt dialog: used for the few
// messages that do not go through the launcher's own box (start-up errors, the administration
// tool's message, the permission utilities' errors).
#include <functional>
#include <string>

namespace plat::ui {

// Flag values of MessageBox that the programs use.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_ICONHAND = 0x10;  // also MB_ICONERROR / MB_ICONSTOP
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONEXCLAMATION = 0x30;
inline constexpr unsigned MB_ICONASTERISK = 0x40;  // also MB_ICONINFORMATION
inline constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;

// Shows a modal box and returns the button clicked (IDOK ...). Creates the QApplication when
// the program has none yet. Without a display it writes the message to standard error and
// returns the default button.
int MessageBox(const std::string& text, const std::string& caption, unsigned flags);

// A program run by a test cannot be answered from the test process: when the environment
// variable KESTROVAN_MESSAGEBOX_LOG names a file, the box is still built (offscreen) but not
// waited on; caption, flags and text are appended to that file as one record
// ("caption|flags|text" + newline, newlines in the text written as "\n") and the default
// button is returned.

// A run as root on a user's behalf (see plat::RunsOnCallersBehalf) shows no box: the message
// goes back to the caller's run on standard output, and the default button is returned.
// The caller's run shows what came back with ShowHandedBack; other output is passed on to
// standard output.
void ShowHandedBack(const std::string& output);

// Tests replace the box: the answerer sees what would be shown and returns the button.
struct MessageBoxRequest {
    std::string text;
    std::string caption;
    unsigned flags;
};
using MessageBoxAnswerer = std::function<int(const MessageBoxRequest&)>;
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);  // empty: the real dialog

}  // namespace plat::ui
