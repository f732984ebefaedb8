// Provisional selection window: until frmAuswahlKanton exists, its caption is a value that the
// windows layer sets, it has no window handle, and restoring or unhooking it does nothing.
// The selection window's own source replaces this file.
#include "launcher/windows/SelectionWindowSeams.h"

#include "launcher/core/WindowSeams.h"
#include "launcher/windows/selection/StartOrDownloadCantonProgram.h"

namespace {
std::string& Caption() {
    static std::string caption;
    return caption;
}
}  // namespace

void SetSelectionWindowCaption(const std::string& caption) { Caption() = caption; }

std::intptr_t SelectionWindowHandle() { return 0; }
std::string SelectionWindowCaption() { return Caption(); }
void SelectionWindowSetNormal() {}
void SelectionWindowSetVisible(bool) {}
void StartTimerNvx() {}
void Check_migration_Status() {}
void UnhookWindow() {}
bool ActivateRunningInstance() { return false; }
void ShowSelectionWindow() {}
void StartOrDownloadCantonProgram() {}
