// Korrivel: the administration tool. It takes no arguments and shows no window of its own.
#include "admin/ModMain.h"

int main() {
    Main();
    return 0;
}
