// Korrivel: the administration tool. It takes no arguments and shows no window of its own.
#include "admin/ModMain.h"
#include "platform/security/security.h"

int main(int argc, char** argv) {
    // What it writes belongs to the machine: on a system-wide machine root that takes
    // administrator rights, asked for only when there are requests to carry out. As root it
    // first makes sure the machine is one that only root can change.
    if (plat::security::IsAdministratorsMember() || RequestPending())
        plat::security::RequireAdministrator(argc, argv);
    Main();
    return 0;
}
