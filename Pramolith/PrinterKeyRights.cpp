/*
 * Opens the printer's machine key, reads its access list, merges a full-control grant for the
 * world SID into it and writes the list back. wWinMain runs this once and shows the system's text
 * for any failure code.
 */
#include "Pramolith/PrinterKeyRights.h"

#include "platform/registry/registry.h"
#include "platform/security/security.h"
#include "platform/ui/messagebox.h"

plat::LONG FixPrinterKeySecurity() {
    using namespace plat::security;
    plat::reg::HKEY key = 0;
    if (plat::LONG rc = plat::reg::RegOpenKey(plat::reg::HKEY_LOCAL_MACHINE, kPrinterKey, &key);
        rc != plat::ERROR_SUCCESS)
        return rc;
    SecurityDescriptor current;
    plat::LONG rc = GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, &current);
    if (rc == plat::ERROR_SUCCESS) {
        const EXPLICIT_ACCESS entry{GENERIC_ALL, GRANT_ACCESS, SUB_CONTAINERS_AND_OBJECTS_INHERIT,
                                    Sid::Make(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID})};
        Acl merged;
        // Merges into the list just read rather than replacing it. On failure the write is
        // skipped, but the key is still closed below.
        rc = SetEntriesInAcl({&entry, 1}, current.dacl, &merged);
        if (rc == plat::ERROR_SUCCESS)
            rc = SetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, merged);
    }
    plat::reg::RegCloseKey(key);
    return rc;
}

int wWinMain() {
    if (const plat::LONG code = FixPrinterKeySecurity(); code != plat::ERROR_SUCCESS)
        plat::ui::MessageBox(plat::SystemErrorText(code), "Error",
                             plat::ui::MB_OK | plat::ui::MB_ICONHAND);
    return 0;
}
