/*
 * Prepares each database test with a launcher whose program and data folders are fixed Windows
 * paths mapped onto the test machine. It writes a language file holding the repair message and
 * sets the DAO lock retry and delay options. Helpers map paths to the host, read host files and
 * list matching file names, while shown message boxes are read from shared recording seams.
 */
#pragma once
// A launcher with its data folder C:\Data\ on a test machine, the language file's repair text,
// and recording message boxes.
#include <gtest/gtest.h>

#include <regex>

#include "launcher/core/LauncherState.h"
#include "launcher/core/database/Database.h"
#include "tests/support/DaoTestSupport.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

namespace dbtest {

namespace fs = std::filesystem;

inline constexpr const char* kRepairText = "Die Datenbank konnte nicht repariert werden.";

class LauncherDbTest : public testsupport::CoreLauncherTest {
  protected:
    void SetUp() override {
        Launcher.strPfad = "C:\\Prog\\";
        Launcher.strDBPfad = "C:\\Data\\";
        Launcher.strBKTOPfad = Launcher.strDBPfad + "\\BKTO.qel";
        // Language 1 matches the sprache="1" attribute of the msgReperatur element written below.
        Launcher.intSprache = 1;
        // Cleared here and again in TearDown so no GUID source set by one test carries into the
        // next.
        SetGuidSource({});
        fs::create_directories(machine.Host("C:\\Prog"));
        machine.WriteFile("C:\\Data\\SprachWahl.xml",
                          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<velquor>"
                                      "<elements name=\"msgReperatur\"><element sprache=\"1\">") +
                              kRepairText + "</element></elements></velquor>");
        GetDBEngine().SetOption(dao::dbLockRetry, 2);
        GetDBEngine().SetOption(dao::dbLockDelay, 10);
    }
    void TearDown() override { SetGuidSource({}); }
    fs::path Host(std::string_view windowsPath) const { return machine.Host(windowsPath); }
    const std::vector<testsupport::ShownMessage>& Messages() const {
        // Returns a reference into the shared seams, so messages shown after the call still appear
        // through it.
        return testsupport::Seams().messages;
    }
    std::string ReadBytes(const fs::path& p) const { return testsupport::ReadHostFile(p); }
    // Names of the files in a host folder that match a pattern.
    std::vector<std::string> FilesMatching(const fs::path& folder,
                                           const std::string& pattern) const {
        std::vector<std::string> names;
        // A missing folder yields an empty list rather than an error.
        if (!fs::is_directory(folder)) return names;
        std::regex re(pattern);
        for (const auto& e : fs::directory_iterator(folder))
            if (std::regex_match(e.path().filename().string(), re))
                names.push_back(e.path().filename().string());
        // Sorted because directory iteration order is unspecified. regex_match needs the pattern
        // to cover the whole file name, not just part of it.
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace dbtest
