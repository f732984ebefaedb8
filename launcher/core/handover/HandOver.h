#pragma once
// The hand-over of the virtualization repair on a system-wide machine root. There a user may
// write neither the common data folder nor the machine registry: the launcher copies the data
// folder as the user sees it into a private staging folder of the user's, and the
// administration tool, run as root through pkexec, receives the user's requests and that copy
// on its standard input. The run as root trusts none of it: a target folder is taken only when
// the location rules give it for the machine's current data folder of that kind of person, and
// the copy is written through descriptors, following no link, as root's files. What the run as
// root says back goes as hand-back records (platform/security/handback.h).
//
// The user's side (the requests, the staging folder, the stream's writer) is HandOver.cpp; the
// side of the run as root is TakeHandOver.cpp. Both programs link this library.
//
// The stream, in this order:
//   "VELQUOR-HANDOVER 1\n"
//   "REQUEST <name>\t<value>\n"            a request value (no line break in either)
//   "TREE <target folder>\n"               the copy for one target folder follows
//   "DIR <relative path>\n"                a folder of it (backslashes between names)
//   "FILE <relative path>\t<size>\t<last write, ns>\n" bytes
//                                          a file of it, the bytes right after the line
//   "END\n"
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kHandOverHeader = "VELQUOR-HANDOVER 1";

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
// folders whose copy arrived whole and became the target, and why it refused what it refused
// (empty: nothing).
struct TakenHandOver {
    std::map<std::string, std::string> requests;
    std::vector<std::string> completedTargets;
    std::string refusal;
};

// What one stream may cost the machine. The copy of a data folder is about as large as the data
// folder it replaces; a stream that would write much more, or that takes longer than an
// approval and a copy take, is somebody filling the disk as root or holding it full.
struct HandOverLimits {
    // Bytes of copy per byte of the machine's data folders that the targets replace, plus a
    // fixed allowance for data that grew, never more than the ceiling. Each folder and file
    // counts one block besides its bytes.
    std::uint64_t perDataFolderByte = 4;
    std::uint64_t allowance = std::uint64_t{64} << 20;
    std::uint64_t ceiling = std::uint64_t{8} << 30;
    // The whole stream, from its first byte to its end.
    std::chrono::milliseconds deadline = std::chrono::minutes(10);
};

// Reads a stream from `fd` as root. `machineDataFolder` gives the machine's current data
// folder of a kind of person ("N" or "J"); a folder request "NEW_DB_PFAD_<letter>" is accepted
// only when it is the target the location rules give for that folder and no kind's data folder
// in force, "SETDBPATHRIGHTS" only as "1"; anything else is refused. A target's copy is written
// into a fresh folder of root's beside the target, which takes the target's place (replacing
// what was there, whoever made it) only when the copy arrived whole; every folder on the way to
// it must be root's alone. The copy's group has what the machine's data folder gives its group,
// other accounts get nothing. A stream over its limits, refused, or cut short leaves nothing.
TakenHandOver TakeHandOver(
    int fd, const std::function<std::string(std::string_view letter)>& machineDataFolder,
    const HandOverLimits& limits = {});

// The kind of the record the run as root hands back (plat::HandBackToCaller) for each target it
// took over whole, its one field the target folder: the user's run then drops its staged copy.
inline constexpr std::string_view kTakenRecord = "TAKEN";

// The argument by which the launcher tells the administration tool that its standard error is a
// report: the tool's reasons go there as hand-back records, which the launcher shows (and
// nothing else written there).
inline constexpr const char* kAdministrationReportArgument = "--kestrovan-report";

// The reasons among what the administration tool wrote into its report, one to a line; what
// else reached the report (a library's warnings, a helper's notes) goes to `rest` (optional).
std::string ReportedReasons(std::string_view report, std::string* rest = nullptr);
