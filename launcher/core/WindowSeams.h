#pragma once
// What the launcher's core needs of its windows. The windows layer (launcher/windows) provides
// these at link time; the core's tests link their own recording versions instead.
#include <cstdint>
#include <string>

// The launcher's own message box: returns the clicked button's code (+16 when the "do not show
// again" box was ticked). flags comes back holding the button-set number; an empty title comes
// back as the caption that was shown.
std::int16_t ShowMessageBox(const std::string& text, std::int32_t& flags, std::string& title);

// The selection window's handle (0 when it does not exist) and its caption.
std::intptr_t SelectionWindowHandle();
std::string SelectionWindowCaption();
// Sets the selection window's state to normal (restores it when minimised).
void SelectionWindowSetNormal();
// Undoes the selection window's subclass.
void UnhookWindow();
