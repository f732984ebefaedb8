// The process routines that the launcher and the administration tool share.
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include "launcher/core/Text.h"
#include "launcher/core/process/ProcessRoutines.h"
#include "platform/files/files.h"
#include "platform/ini/ini.h"
#include "platform/machine/encoding.h"
#include "platform/machine/machine.h"
#include "platform/process/process.h"

namespace {

// Seconds since local midnight, with fractions: the timer the pause is measured against.
double SecondsSinceMidnight() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    auto frac =
        std::chrono::duration<double>(now - std::chrono::system_clock::from_time_t(t)).count();
    return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + frac;
}

std::string Env(std::string_view name) { return plat::GetEnvironmentVariable(name).value_or(""); }

}  // namespace

bool ShellOpen(std::string_view file, std::intptr_t ownerWindow, std::string_view parameters) {
    (void)ownerWindow;  // the shell needs no owner here: nothing it shows is modal to us
    if (plat::process::ShellExecute("open", file, parameters, {}, plat::process::SW_SHOWNORMAL) >
        32)
        return true;
    // The shell refused: start the file as a command line of its own, without waiting.
    std::string commandLine = "\"" + std::string(file) + "\"";
    if (!parameters.empty()) commandLine += " " + std::string(parameters);
    return plat::process::CreateProcess(commandLine).error == plat::ERROR_SUCCESS;
}

void Delay(std::int32_t seconds) {
    // The pause ends when the timer, read to the nearest whole second, has reached the start,
    // read the same way, plus the seconds. The elapsed time is measured on the monotonic clock,
    // so midnight (when the timer starts again at 0) and changes of the clock cannot make the
    // pause endless or cut it short.
    double start = SecondsSinceMidnight();
    double roundingOffset = std::round(start) - start;  // how far the rounded start lies ahead
    double needed = static_cast<double>(seconds) + roundingOffset - 0.5;
    auto begin = std::chrono::steady_clock::now();
    for (;;) {
        plat::process::PumpEvents();
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (elapsed >= needed) break;
        // Let the window messages through often, without spinning a processor at full load.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void WaitForProcess(double processId) {
    if (!(processId > 0) || processId > std::numeric_limits<std::uint32_t>::max()) return;
    auto pid = static_cast<std::uint32_t>(processId);
    if (!plat::process::ProcessExists(pid)) return;  // ended already, or not ours to open
    plat::process::WaitForProcess(pid, -1);
}

void MakePath(std::string_view path) {
    // The path and its prefixes up to each backslash (not counting a trailing one), longest
    // first; prefixes shorter than 4 characters (C:\, \\) are never folders to create.
    std::vector<std::string> folders{std::string(path)};
    std::string current(path);
    for (;;) {
        if (current.size() < 2) break;
        std::size_t cut = current.find_last_of('\\', current.size() - 2);
        if (cut == std::string::npos) break;
        current.resize(cut + 1);
        if (plat::text::CharacterCount(current) >= 4 && folders.size() < 100)
            folders.push_back(current);
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        plat::files::CreateDirectory(*it);  // exists, no drive, no access: the next one is tried
    }
}

std::string ReadIniValue(std::string_view key, std::string_view section,
                         std::string_view defaultValue, std::string_view file) {
    return ReadIniValues({key}, section, defaultValue, file)[0];
}

std::vector<std::string> ReadIniValues(const std::vector<std::string_view>& keys,
                                       std::string_view section, std::string_view defaultValue,
                                       std::string_view file) {
    std::vector<std::string> values =
        plat::ini::ReadProfileStrings(section, keys, defaultValue, file);
    // What a buffer of 128 characters receives: at most 127 characters, counted as characters,
    // not bytes; then trimmed.
    for (std::string& v : values) v = std::string(TrimSpaces(plat::text::LeftCharacters(v, 127)));
    return values;
}

std::string StripLastChar(std::string_view text) {
    std::string_view t = TrimSpaces(text);
    if (t.empty()) return {};
    t.remove_suffix(1);
    return std::string(t);
}

std::string GetRequestIniPath() {
    std::string base;
    std::string suffix;
    if (std::string pub = Env("PUBLIC"); !pub.empty()) {
        base = std::move(pub);
    } else if (std::string common = Env("CommonProgramFiles"); !common.empty()) {
        base = std::move(common);
        suffix = "velquor\\";
    } else {
        base = Env("SystemDrive");
        if (base.empty()) base = "c:";
    }
    if (base.back() != '\\') base.push_back('\\');
    return base + suffix + "korrivel.ini";
}

void WriteIniValue(std::string_view key, std::string_view section, std::string_view value,
                   std::string_view file) {
    const auto slash = file.rfind('\\');
    const std::string folder(file.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    if (!folder.empty() && plat::files::FindFiles(folder + "*").empty()) MakePath(folder);
    const std::string k(key);
    const std::string v(value);
    (void)plat::ini::WritePrivateProfileString(section, k.c_str(), v.c_str(), file);
}
