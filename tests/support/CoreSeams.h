#pragma once
// Recording stand-ins for what the launcher's core needs of its windows (WindowSeams.h).
// Link velquor_coreseams into a core test instead of the windows layer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct ShownMessage {
    std::string text;
    std::int32_t flags;  // as passed in
    std::string title;   // as passed in
};

struct CoreSeams {
    std::vector<ShownMessage> messages;
    // Answer of the next message boxes (button code); default 1 (OK).
    std::function<std::int16_t(const ShownMessage&)> answer;
    std::intptr_t windowHandle = 0;
    std::string caption = "Velquor";
    int setNormalCalls = 0;
    int unhookCalls = 0;
};

// The one recording instance; ResetSeams() empties it.
CoreSeams& Seams();
void ResetSeams();

}  // namespace testsupport
