// The platform message box in a program that has not made a QApplication (a console utility).
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ui/messagebox.h"
#include "tests/support/TestMachine.h"

namespace {

// Clears the variables through which Qt would find a platform plugin or a display, so MessageBox
// sees no screen to show a box on.
void ForgetDisplays() {
    ::unsetenv("QT_QPA_PLATFORM");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
}

TEST(PlatformMessageBoxWithoutApplication, NoDisplayWritesToStandardErrorAndAnswersTheDefault) {
    testsupport::TestMachine m;
    ForgetDisplays();
    ::testing::internal::CaptureStderr();
    // With MB_YESNO | 0x100 the expected answer is IDNO, the second button. Without a screen, the
    // call answers with the box's default button and writes the caption and text to standard
    // error.
    const int result = plat::ui::MessageBox("Keine Datenbank", "Error", plat::ui::MB_YESNO | 0x100);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, plat::ui::IDNO);
    EXPECT_NE(err.find("Error"), std::string::npos);
    EXPECT_NE(err.find("Keine Datenbank"), std::string::npos);
    EXPECT_EQ(QCoreApplication::instance(), nullptr) << "nothing to show: no application needed";
}

TEST(PlatformMessageBoxWithoutApplication, LogModeBuildsTheBoxOffscreen) {
    testsupport::TestMachine m;
    ForgetDisplays();
    const auto log = m.Root() / "boxes.log";
    ::setenv("KESTROVAN_MESSAGEBOX_LOG", log.c_str(), 1);
    EXPECT_EQ(
        plat::ui::MessageBox("Kein Zugriff", "Pramolith", plat::ui::MB_OK | plat::ui::MB_ICONHAND),
        plat::ui::IDOK);
    ::unsetenv("KESTROVAN_MESSAGEBOX_LOG");
    // Log mode makes MessageBox create a QApplication itself, on the offscreen platform, and that
    // application is still there after the call returns.
    ASSERT_NE(qobject_cast<QApplication*>(QCoreApplication::instance()), nullptr);
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    // Each box gives one line: the caption, the flags in decimal and the text, separated by bars.
    EXPECT_EQ(got.str(), "Pramolith|16|Kein Zugriff\n");
}

}  // namespace
