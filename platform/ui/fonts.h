#pragma once
// The system's font configuration, read ahead on a thread of its own.
#include <functional>

namespace plat::ui {

// Starts reading the system's font configuration (fontconfig's files and caches) on a thread of
// its own. A program calls it first thing: reading takes longer than starting Qt, and the first
// text of a window would otherwise wait for all of it. A second call does nothing.
void StartFontSetup();
// The same with the reading given: tests see through it what waits for it.
void StartFontSetup(std::function<void()> read);

// Waits until the reading started by StartFontSetup is done; returns at once when none was
// started or it is done. EnsureApplication calls it, and every window is made after that, so no
// window uses a font while the reading runs: fontconfig is not to be used from two threads
// while it sets itself up.
void FinishFontSetup();

}  // namespace plat::ui
