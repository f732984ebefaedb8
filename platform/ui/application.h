#pragma once
// The program's QApplication for the platform's own windows.
class QApplication;

namespace plat::ui {

// Whether a person can see and answer windows: a QApplication on a real display, or, without
// one yet, a display named by the environment (DISPLAY, WAYLAND_DISPLAY or a QT_QPA_PLATFORM
// other than offscreen/minimal).
bool DisplayAvailable();

// The running QApplication; creates one when the program has none yet, on the offscreen
// platform when there is no display. nullptr when the program runs a QCoreApplication only.
// Every window of the programs is made after this call, so it also waits for the font
// configuration read on the side (StartFontSetup): no window uses a font while that runs.
QApplication* EnsureApplication();

}  // namespace plat::ui
