#include "launcher/windows/UnhandledError.h"

#include <string>

#include "platform/machine/machine.h"
#include "platform/machine/win32.h"
#include "platform/ui/messagebox.h"

void ReportUnhandledError(const std::exception& error) {
    std::string text;
    if (const auto* vb = dynamic_cast<const plat::VbError*>(&error))
        text = "Run-time error '" + std::to_string(vb->Number()) + "':\n\n" + vb->Description();
    else
        text = std::string("Run-time error:\n\n") + error.what();
    plat::ui::MessageBox(text, "Lumbrast", plat::ui::MB_OK | plat::ui::MB_ICONHAND);
    plat::EndProgram(1);
}

void RunTrapped(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        ReportUnhandledError(e);
    }
}
