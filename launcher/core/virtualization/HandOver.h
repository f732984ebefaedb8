#pragma once
// The hand-over of the virtualization repair on a system-wide machine root. There a user may
// write neither the common data folder nor the machine registry: the launcher copies the data
// folder as the user sees it into a private staging folder of the user's, and the
// administration tool, run as root through pkexec, receives the user's requests and that copy
// on its standard input. The run as root trusts none of it: a target folder is taken only when
// the location rules give it for the machine's current data folder of that kind of person, and
// the copy is written into it through descriptors, following no link, as root's files.
//
// The stream, in this order:
//   "VELQUOR-HANDOVER 1\n"
//   "REQUEST <name>\t<value>\n"            a request value (no line break in either)
//   "TREE <target folder>\n"               the copy for one target folder follows
//   "DIR <relative path>\n"                a folder of it (backslashes between names)
//   "FILE <relative path>\t<size>\t<last write, ns>\n" bytes
//                                          a file of it, the bytes right after the line
//   "END\n"
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The key of the user's record of the requests for the administration tool (below
// HKEY_CURRENT_USER; InitRegistryKeys must have run), and one value of it as stored.
std::string AdminRequestKey();
std::string UserAdminRequest(std::string_view name);

// The machine's data folder of a kind of person ("N" or "J"), as the machine registry holds it.
std::string MachineDataFolder(std::string_view letter);

// The user's folder request for a kind of person, trimmed, while the machine's data folder of
// that kind is another (compared trimmed, without regard to case); empty when none is pending.
std::string PendingFolderRequest(std::string_view letter);

// Where the launcher stages the copy for `targetFolder` on a system-wide root: a folder of the
// user's private profile, "C:\Users\<name>\AppData\Local\Kestrovan\Velquor\Handover\<id>\",
// <id> standing for the target. Nothing when the user's part of the root cannot be used.
std::optional<std::string> HandOverStagingFolder(std::string_view targetFolder);

// Removes the staged copy for `targetFolder`, whatever it holds.
void DropStagedCopy(std::string_view targetFolder);

// What a user's run hands over: request values by name and the target folders whose staged
// copies go along.
struct HandOverRequests {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> targets;
};

// Writes the stream for `requests` to `fd`, each target's copy read from its staging folder.
// False when a staging folder holds something else than folders and plain files, or cannot be
// read; the stream then ends without "END".
bool WriteHandOver(int fd, const HandOverRequests& requests);

// What the run as root took from a stream: the requests it accepted (by name), the target
// folders whose copy arrived whole, and why it refused what it refused (empty: nothing).
struct TakenHandOver {
    std::map<std::string, std::string> requests;
    std::vector<std::string> completedTargets;
    std::string refusal;
};

// Reads a stream from `fd` as root. `machineDataFolder` gives the machine's current data
// folder of a kind of person ("N" or "J"); a folder request "NEW_DB_PFAD_<letter>" is accepted
// only when it is the target the location rules give for that folder, "SETDBPATHRIGHTS" only as
// "1"; anything else is refused. A copy is written only into an accepted target folder, made
// below the machine's drive as root's when missing, files replaced whole.
TakenHandOver TakeHandOver(
    int fd, const std::function<std::string(std::string_view letter)>& machineDataFolder);

// The line the run as root writes for each target it took over whole, for the user's run to
// drop its staged copy.
inline constexpr std::string_view kHandedOverLine = "handed over: ";
