#pragma once
// Sentrabel: opens the product's two data folders to every authenticated user of the machine.
#include <string>

#include "platform/machine/win32.h"

// The data folders of natural and juridical persons ("DB_PFAD_N", "DB_PFAD_J" of the product's
// machine key). A value that is missing, or longer than 1,024 UTF-16 characters with its
// terminating NUL, leaves its folder empty. True when at least one folder is not empty.
bool ReadDataPaths(std::string& naturalFolder, std::string& juridicalFolder);

// Merges full control for the authenticated users, inherited by subfolders and files, into the
// folder's access list. The Win32 code of the first step that failed, 0 when it was written.
plat::LONG GrantAuthenticatedUsersFullControl(const std::string& folder);

// The program's work: both folders, the second only when it is another folder. Always 0.
int wWinMain();
