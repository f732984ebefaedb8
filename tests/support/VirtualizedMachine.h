#pragma once
// The machine on which the virtualization repair is tested: the product installed with its data
// folder below the protected program folder, a user "tester" whose changes the file
// virtualization redirects into the profile, and the request file of the administration tool.
namespace testsupport::virtualized {

inline constexpr const char* kKey = R"(SOFTWARE\Kestrovan\Velquor)";
inline constexpr const char* kProgram = R"(C:\Program Files (x86)\Kestrovan\Velquor\)";
inline constexpr const char* kData = R"(C:\Program Files (x86)\Kestrovan\Velquor\Daten\)";
// Where the repair copies the data folder to (as the launcher writes it, in lower case).
inline constexpr const char* kCopy = R"(c:\programdata\kestrovan\velquor\daten\)";
inline constexpr const char* kProfile = R"(C:\Users\tester)";
inline constexpr const char* kLocalAppData = R"(C:\Users\tester\AppData\Local)";
inline constexpr const char* kRequestFile = R"(C:\Users\Public\korrivel.ini)";

}  // namespace testsupport::virtualized
