// Provisional definition of the login until its dialog lands.
#include "launcher/core/WindowSeams.h"

bool CheckPassword(const std::string&, bool) { return false; }
