#include "platform/ui/fonts.h"

#include <fontconfig/fontconfig.h>

#include <mutex>
#include <thread>

namespace plat::ui {

namespace {

// Joined at the latest when the program ends, so the thread never outlives the library.
struct SetupThread {
    std::mutex mutex;
    std::thread thread;
    bool started = false;
    ~SetupThread() {
        if (thread.joinable()) thread.join();
    }
};

SetupThread& Setup() {
    static SetupThread setup;
    return setup;
}

}  // namespace

void StartFontSetup() {
    // FcInit keeps the configuration it reads as the current one; Qt's own call later finds it.
    StartFontSetup([] { FcInit(); });
}

void StartFontSetup(std::function<void()> read) {
    SetupThread& setup = Setup();
    std::lock_guard lock(setup.mutex);
    if (setup.started) return;
    setup.started = true;
    setup.thread = std::thread(std::move(read));
}

void FinishFontSetup() {
    SetupThread& setup = Setup();
    std::lock_guard lock(setup.mutex);
    if (setup.thread.joinable()) setup.thread.join();
}

}  // namespace plat::ui
