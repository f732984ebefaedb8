// Sentrabel: requires administrator rights; reads no command line and shows nothing.
#include "Sentrabel/DataFolderRights.h"
#include "platform/files/files.h"
#include "platform/security/security.h"

int main(int argc, char** argv) {
    plat::security::RequireAdministrator(argc, argv);
    // A program that declares its execution level is never virtualized.
    plat::files::SetDeclaresExecutionLevel(true);
    return wWinMain();
}
