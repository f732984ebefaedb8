#pragma once
// What a run as root on a caller's behalf has to say goes back to the caller's run, which shows
// it: root shows no window of its own on the caller's display. Each message is one line on the
// run's standard output, which the caller reads through pkexec; anything else written there
// passes through as it is.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct HandedBackMessage {
    std::string text;
    std::string caption;
    unsigned flags = 0;  // the MessageBox flags it would have been shown with
};

// Whether this process runs as root on another user's behalf (started through pkexec).
bool RunsOnCallersBehalf();

// Writes the line that carries one message back to standard output.
void HandBackToCaller(const HandedBackMessage& message);

// Splits a run's output into its messages and the rest of the text.
std::vector<HandedBackMessage> ParseHandedBack(std::string_view output, std::string* rest);

// Gives each message of a run's output to `show`, in order, then passes the rest of the output
// on to standard output.
void TakeHandedBack(std::string_view output,
                    const std::function<void(const HandedBackMessage&)>& show);

// For a program without windows: the messages to standard error ("caption: text"), the rest of
// the output to standard output.
void PrintHandedBack(std::string_view output);

}  // namespace plat
