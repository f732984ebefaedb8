#pragma once
// The system's font configuration, read ahead on a thread of its own.

namespace plat::ui {

// Starts reading the system's font configuration (fontconfig's files and caches) on a thread of
// its own. A program calls it first thing: reading takes longer than starting Qt, and the first
// text of a window would otherwise wait for all of it. A second call does nothing.
void StartFontSetup();

// Waits until the reading started by StartFontSetup is done; returns at once when none was
// started or it is done. Called right before a window first measures or draws a text, so that Qt
// finds the configuration read instead of reading it a second time alongside (which is safe, as
// fontconfig keeps the first configuration completed, but does the work twice).
void FinishFontSetup();

}  // namespace plat::ui
