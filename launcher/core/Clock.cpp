/*
 * Returns the system's local time unless a test has fixed one, which a function-local static
 * holds.
 */
#include "launcher/core/Clock.h"

#include <ctime>

namespace {
std::optional<LocalDateTime>& Fixed() {
    static std::optional<LocalDateTime> fixed;
    return fixed;
}
}  // namespace

LocalDateTime Now() {
    if (Fixed()) return *Fixed();
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // tm counts years from 1900 and months from 0, hence the offsets.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
}

void SetClockForTests(std::optional<LocalDateTime> fixed) { Fixed() = fixed; }
