#pragma once
// A machine root of its own for one test: a temporary folder that KESTROVAN_ROOT points to
// while the object lives. Windows variables from the outside environment are cleared so that
// the machine's defaults apply unless the test sets them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// Thrown instead of ending the process when code under test calls plat::EndProgram.
struct ProgramEnded {
    int exitCode;
};

class TestMachine {
  public:
    TestMachine();
    ~TestMachine();
    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const fs::path& Root() const { return root_; }
    // Host path of a Windows path on this machine (parents need not exist).
    fs::path Host(std::string_view windowsPath) const;
    // Writes a file at a Windows path, creating the folders along it.
    void WriteFile(std::string_view windowsPath, std::string_view content) const;
    std::string ReadFile(std::string_view windowsPath) const;
    // Copies a stand-in program from tests/fixtures to a Windows path, executable.
    void InstallFixture(std::string_view fixtureName, std::string_view windowsPath) const;

  private:
    fs::path root_;
    std::string savedCwd_;
};

// Folder of the test fixtures in the source tree, and of the built programs.
fs::path FixturesDir();
fs::path BinDir();

// The bytes of a host file; empty when it cannot be read.
std::string ReadHostFile(const fs::path& hostPath);
// Lays the launcher's own pictures (button faces, the login's background, the pointer) into a
// picture folder, as the installation lays them beside the modules' pictures; makes the folder
// when missing.
void LayLauncherPictures(const fs::path& folder);
// The names in a host folder (hidden ones too), sorted.
std::vector<std::string> FolderEntries(const fs::path& folder);

// Text in UTF-16LE as a file holds it, each byte of `latin1` one character (ASCII and the
// Latin-1 letters); Utf16leFile with the byte-order mark in front.
inline std::string Utf16le(std::string_view latin1) {
    std::string out;
    for (char c : latin1) out += std::string{c, '\0'};
    return out;
}
inline std::string Utf16leFile(std::string_view latin1) { return "\xFF\xFE" + Utf16le(latin1); }

// Reads the calls recorded by the stand-in "record_args": one line per call, the working folder
// then each argument, separated by "|".
std::string ReadRecordedCalls(const fs::path& hostProgramPath);
// The same, for a stand-in started without waiting: waits (up to twenty seconds) until at least
// `calls` whole lines have been recorded.
std::string AwaitRecordedCalls(const fs::path& hostProgramPath, std::size_t calls = 1);

}  // namespace testsupport
