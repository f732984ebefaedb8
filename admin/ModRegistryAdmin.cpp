// The administration tool's own addition to the shared registry layer.
#include "admin/ModMain.h"
#include "launcher/core/registry/ModRegistry.h"

void SelectSecondProductKeys() {
    strRegKey = "SOFTWARE\\Kestrovan\\Fendrisk";
    strRegKey2003 = "SOFTWARE\\Kestrovan\\Fendrisk";
}
