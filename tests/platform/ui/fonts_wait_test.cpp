// Every window waits for the font configuration read on the side: a program of its own, as the
// reading starts once per program.
#include <gtest/gtest.h>

#include <QApplication>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ui/application.h"
#include "platform/ui/fonts.h"

namespace {

TEST(FontSetup, TheApplicationForAnyWindowComesOnlyOnceTheReadingIsDone) {
    // The launcher makes its QApplication first and its windows later; each window asks for
    // the application, and that is where it waits. A reading that takes its time shows it.
    ASSERT_NE(plat::ui::EnsureApplication(), nullptr);
    std::atomic<bool> read{false};
    plat::ui::StartFontSetup([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        read = true;
    });
    EXPECT_NE(plat::ui::EnsureApplication(), nullptr);
    EXPECT_TRUE(read);
}

}  // namespace
