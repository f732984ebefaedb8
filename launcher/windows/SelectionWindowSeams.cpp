// Provisional definitions of the seams whose real code is still to come: the single-instance
// check, the login and the canton click's start or download. Each real one replaces its line.
#include "launcher/core/WindowSeams.h"
#include "launcher/windows/selection/StartOrDownloadCantonProgram.h"

bool ActivateRunningInstance() { return false; }
bool CheckPassword(const std::string&, bool) { return false; }
void StartOrDownloadCantonProgram() {}
