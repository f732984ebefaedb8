// The location rules of the virtualization repair, shared by the launcher, which copies by
// them, and by the administration tool, which takes a target folder only when they give it.
#include <string>

#include "launcher/core/Text.h"
#include "launcher/core/virtualization/VirtualizationRepair.h"
#include "platform/machine/machine.h"
#include "platform/machine/names.h"

namespace {

// An unset variable gives "", which Contains never matches, so that place drops out.
std::string EnvLower(std::string_view name) {
    return plat::LowerCase(plat::GetEnvironmentVariable(name).value_or(""));
}

// An empty part matches nothing, so a missing variable never selects a branch below.
bool Contains(std::string_view text, std::string_view part) {
    return !part.empty() && text.find(part) != std::string_view::npos;
}

}  // namespace

// The folder is lowercased to match the lowered variables, so both returned paths come back
// lowercase.
std::optional<RepairPlaces> GetRepairPlaces(std::string_view dataFolder) {
    const std::string folder = plat::LowerCase(dataFolder);
    const std::string programFiles = EnvLower("ProgramFiles");
    const std::string systemDrive = EnvLower("SystemDrive");
    const std::string localAppData = EnvLower("LOCALAPPDATA");
    std::string base;
    std::string store;
    if (Contains(folder, programFiles)) {
        base = programFiles;
        const std::size_t slash = programFiles.rfind('\\');
        // For example, "c:\program files" gives "<localappdata>\virtualstore\program files";
        // without a backslash, the whole value is used.
        store = localAppData + "\\virtualstore\\" +
                (slash == std::string::npos ? programFiles : programFiles.substr(slash + 1));
    } else if (Contains(folder, systemDrive) && !Contains(folder, EnvLower("ProgramData")) &&
               !Contains(folder, EnvLower("PUBLIC")) &&
               !Contains(folder, EnvLower("USERPROFILE"))) {
        // This is the system drive itself, excluding folders below ProgramData, Public or the user
        // profile.
        base = systemDrive;
        store = localAppData + "\\virtualstore";
    } else {
        // Any other folder gets no repair places.
        return std::nullopt;
    }
    // First comes the VirtualStore copy of the folder, then the same place below ProgramData, each
    // made by replacing the matched base.
    return RepairPlaces{ReplaceAll(folder, base, store),
                        ReplaceAll(folder, base, EnvLower("ProgramData"))};
}
