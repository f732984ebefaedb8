#pragma once
// A failure that a window does not handle itself (a picture file that cannot be loaded, a query
// or write of the user database that fails) ends the launcher with the platform's report of
// the error, as the runtime did for an error that no handler trapped.
#include <exception>
#include <functional>

// Shows the error (its number and description where it has them) in the platform's message
// box and ends the launcher with exit code 1.
[[noreturn]] void ReportUnhandledError(const std::exception& error);

// Runs an event handler's work; any failure that escapes it goes to ReportUnhandledError, so
// that no exception ever crosses Qt's event loop.
void RunTrapped(const std::function<void()>& work);
