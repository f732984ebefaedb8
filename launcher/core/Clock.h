#pragma once
// The launcher's local date and time. The year buttons, the definitive-forms question and the
// migration's time stamps read it here, so that tests can put the launcher on a given day.
#include <optional>

struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0;   // 0-23
    int minute = 0;
    int second = 0;
};

// The current local date and time (the fixed value while a test has set one).
LocalDateTime Now();
// Fixes the clock at a value; nullopt returns to the system clock.
void SetClockForTests(std::optional<LocalDateTime> fixed);
