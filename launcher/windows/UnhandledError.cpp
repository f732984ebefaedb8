/*
 * Turns any exception that escapes a window's work into the platform's runtime error report and
 * ends the process; a plat::VbError keeps its own number and description, anything else is
 * reported as an internal error.
 */
#include "launcher/windows/UnhandledError.h"

#include <string>

#include "launcher/core/startup/Startup.h"
#include "platform/machine/machine.h"
#include "platform/machine/vb_errors.h"
#include "platform/machine/win32.h"

void ReportUnhandledError(const std::exception& error) {
    if (const auto* vb = dynamic_cast<const plat::VbError*>(&error))
        ReportRuntimeError(vb->Number(), vb->Description());
    else
        ReportRuntimeError(plat::vb::errInternal,
                           error.what());  // "Internal error": no routine of ours raised it
    plat::EndProgram(1);
}

void RunTrapped(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        ReportUnhandledError(e);
    }
}
