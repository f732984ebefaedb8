// Pramolith: requires administrator rights; reads no command line and has no main window.
#include <string>

#include "Pramolith/PrinterKeyRights.h"
#include "platform/files/files.h"
#include "platform/security/security.h"
#include "platform/ui/messagebox.h"

int main(int argc, char** argv) {
    // A run as root on a user's behalf hands its error box back to the user's run to show.
    plat::security::RequireAdministrator(
        argc, argv, {}, [](const std::string& output, int) { plat::ui::ShowHandedBack(output); });
    // A program that declares its execution level is never virtualized.
    plat::files::SetDeclaresExecutionLevel(true);
    return wWinMain();
}
