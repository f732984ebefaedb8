#pragma once
// What a run as root on a caller's behalf has to say goes back to the caller's run: root shows
// no window of its own on the caller's display, and the caller's run acts on what it is told.
// Everything goes back as records of one format, one a line on the run's standard output, which
// the caller reads through pkexec: a mark no other output starts a line with, the record's kind,
// and its fields, each hex-coded so that no byte of a field can end the line or the field.
// Anything else written there passes through as it is.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct HandedBackRecord {
    std::string kind;  // letters only: what the caller's run does with it
    std::vector<std::string> fields;
};

// A message box the run would have shown: the record of kind "MESSAGE".
struct HandedBackMessage {
    std::string text;
    std::string caption;
    unsigned flags = 0;  // the MessageBox flags it would have been shown with
};
inline constexpr std::string_view kMessageRecord = "MESSAGE";

// Whether this process runs as root on another user's behalf (started through pkexec).
bool RunsOnCallersBehalf();

// Writes the line that carries one record back to standard output.
void HandBackToCaller(const HandedBackRecord& record);
void HandBackToCaller(const HandedBackMessage& message);

// Writes the line that carries one record to an open descriptor.
void WriteRecord(int fd, const HandedBackRecord& record);

// A program that another of ours starts with a report descriptor tells its reasons there as
// records, so that the starter shows what was meant and nothing else that reached that
// descriptor (a library's warnings, a helper program's notes). ReportOnto names the descriptor
// (-1: none); Report says a reason: as a "MESSAGE" record onto it when there is one, else as
// "caption: text" on standard error.
void ReportOnto(int fd);
bool Reporting();
void Report(const HandedBackMessage& message);

// Splits a run's output into its records and the rest of the text.
std::vector<HandedBackRecord> ParseHandedBackRecords(std::string_view output, std::string* rest);
// The messages among a run's records (the other records are left out).
std::vector<HandedBackMessage> ParseHandedBack(std::string_view output, std::string* rest);

// Gives each message of a run's output to `show` and each other record to `other` (when given),
// in order, then passes the rest of the output on to standard output.
void TakeHandedBack(std::string_view output,
                    const std::function<void(const HandedBackMessage&)>& show,
                    const std::function<void(const HandedBackRecord&)>& other = {});

// For a program without windows: the messages to standard error ("caption: text"), the rest of
// the output to standard output.
void PrintHandedBack(std::string_view output);

}  // namespace plat
