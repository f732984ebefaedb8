// The canton click on a test machine: canton programs that are real PE files with versions,
// started through a recording Windows runner; the real registry; package servers on the
// loopback; the download address handed to a recording opener.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/Clock.h"
#include "launcher/core/LauncherState.h"
#include "launcher/core/cantonstart/StartOrDownloadCantonProgram.h"
#include "launcher/core/registry/ModRegistry.h"
#include "launcher/core/web/WebUpdate.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

using testsupport::HttpReply;
using testsupport::HttpTestServer;
using testsupport::Seams;
namespace fs = std::filesystem;

namespace {

// Host-side paths map from these Windows-style folders through machine.Host; the program folder is
// also the prefix that Program() builds on and that the "Datei nicht gefunden" message repeats in
// full.
constexpr const char* kProgramFolder = "C:\\Program Files (x86)\\Velquor\\";
constexpr const char* kDataFolder = "C:\\ProgramData\\Velquor\\";
constexpr const char* kModuleKey = "SOFTWARE\\Kestrovan\\Velquor\\2010\\N\\ZH";

// The answers a shown message may return: kYes and kNo as the button pressed, plus kTicked when
// the box is ticked. For example, kNo + kTicked is 23, and the tests expect UJ_Shw to become "-1"
// whenever the answer exceeds kTicked.
constexpr std::int16_t kYes = 6;
constexpr std::int16_t kNo = 7;
constexpr std::int16_t kTicked = 16;

// The definitive-forms question as it must appear, text compared byte for byte; tests use it both
// to check what was shown and to pick which message gets the case's answer.
const std::string kQuestion =
    "Das installierte Modul enth\xC3\xA4lt nur den unterj\xC3\xA4hrigen Formularsatz. M\xC3\xB6"
    "chten Sie pr\xC3\xBC"
    "fen ob die definitiven Formulare online verf\xC3\xBC"
    "gbar sind?";
// Title of every message that reports a failed package-server search, whether the index failed or
// no server was ready.
const std::string kDownloadFailed = "Fehler beim Herunterladen";

// Every test day is at ten in the morning, so only the date decides whether the question comes.
LocalDateTime Day(int year, int month, int day) { return {year, month, day, 10, 0, 0}; }

// What a click came to.
enum class Outcome {
    // The click returned normally, so Click() gives false.
    Stays,    // the window stays open
    // The runner recorded the start and the click ended the launcher through ProgramEnded.
    Started,  // the canton program started and the launcher ended
    // The opener recorded the address and the click ended the launcher; the runner stays uncalled.
    Opened,   // the download address opened and the launcher ended
};

// Sets up one machine per test: a program folder with a language file, an empty data folder,
// recording runner and opener programs, a fixed clock and a loopback server. Cases inside a test
// share this state, so each table loop calls NextCase first.
class CantonStart : public testsupport::CoreLauncherTest {
  protected:
    // Runs before each test; the Launcher fields set here are what every case starts from unless
    // it changes them.
    void SetUp() override {
        // Proxy variables are cleared so that no proxy setting from the host environment sits
        // between the requests and the loopback server.
        for (const char* v :
             {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        // Fresh registry keys per test, so values written by a start in one test are not seen in
        // another.
        InitRegistryKeys();
        Launcher.strPfad = kProgramFolder;
        Launcher.strDBPfad = kDataFolder;
        Launcher.strKanton = "ZH";
        Launcher.strJahr = "2009";
        Launcher.strNatJur = "N";
        Launcher.intSprache = 1;
        Launcher.strSprache = "de";
        Launcher.intAllowWebupdate = 1;
        // The language file is copied from the host build tree into the program folder.
        machine.WriteFile(Launcher.strPfad + "SprachWahl.xml",
                          testsupport::ReadHostFile(VELQUOR_LANGUAGE_FILE));
        fs::create_directories(machine.Host(Launcher.strDBPfad));
        // Both the runner and the opener are the same recording fixture. Each writes its arguments
        // to a ".calls" file next to itself, which StartedWith, Opened and the *Called checks
        // read.
        machine.InstallFixture("record_args", "C:\\tools\\runner");
        machine.InstallFixture("record_args", "C:\\tools\\opener");
        // Host paths of the fixtures; they are handed to the core through the environment just
        // below.
        runner_ = machine.Host("C:\\tools\\runner");
        opener_ = machine.Host("C:\\tools\\opener");
        ::setenv("KESTROVAN_WINDOWS_RUNNER", runner_.c_str(), 1);
        ::setenv("KESTROVAN_OPENER", opener_.c_str(), 1);
        // 30 January 2010 is the first day on which an interim 2009 module gets the question, as
        // the date cases in the question test show.
        SetClockForTests(Day(2010, 1, 30));

        // Server replies are fields split by '|': the first is the status, and the fifth is the
        // download address when the status is "bereit" or the message to show otherwise.
        server.Route("/ready", {.body = "bereit|2.0|x|y|http://dl.example/ready.exe"});
        // A not-ready reply: its fifth field is the text that appears when no later server is
        // ready.
        server.Route("/busy", {.body = "nicht bereit|2.0|x|y|Server ausgelastet"});
    }
    // Removes every environment variable a test may set, so a time-out or a missing runner in one
    // test does not reach the next.
    void TearDown() override {
        for (const char* v :
             {"KESTROVAN_WINDOWS_RUNNER", "KESTROVAN_OPENER", "KESTROVAN_INET_CONNECT_TIMEOUT",
              "KESTROVAN_INET_RECEIVE_TIMEOUT", "KESTROVAN_INET_ANSWER_TIMEOUT"})
            ::unsetenv(v);
    }

    // The canton program of the current kind, canton and year (PGMS\QELNZH10.exe for 2009).
    std::string Program() const {
        // The file name uses the year after the tax year, last two digits. For strJahr "2009":
        // stoi gives 2009, plus one is 2010, substr(2) is "10", so the path is PGMS\QELNZH10.exe;
        // "2007" gives QELNZH08.
        return Launcher.strPfad + "PGMS\\QEL" + Launcher.strNatJur + Launcher.strKanton +
               std::to_string(std::stoi(Launcher.strJahr) + 1).substr(2) + ".exe";
    }
    // `pe` names one of the prebuilt test PE files, such as product_3_0_0_5, whose version info
    // decides whether the module counts as interim.
    void InstallProgram(const std::string& pe) {
        machine.WriteFile(Program(),
                          testsupport::ReadHostFile(fs::path(VELQUOR_TEST_PE_DIR) / (pe + ".exe")));
    }
    // The package-server index, served at the default path of the index address.
    void ServeIndex(const std::string& body) {
        // The index is a ';'-separated list of server addresses; strServerInterface points the
        // core at it.
        server.Route("/redirect/PackageServer.asp", {.body = body});
        Launcher.strServerInterface = server.Url("/redirect/PackageServer.asp");
    }
    // An address on a loopback port nobody listens on, so the connection fails at once.
    std::string Unreachable() const {
        return "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/ready";
    }

    // One click; true when the launcher ended.
    bool Click() {
        // A click that ends the launcher throws ProgramEnded instead of exiting, so the test can
        // go on; any other exception passes through and fails the test.
        try {
            StartOrDownloadCantonProgram();
        } catch (const testsupport::ProgramEnded& ended) {
            // Every ending the tests expect has exit code 0.
            EXPECT_EQ(ended.exitCode, 0);
            return true;
        }
        return false;
    }

    // The command line the canton program got: its host file and arguments.
    std::string StartedWith() const {
        // The recorded text starts with something up to the first '|', which is dropped. With no
        // '|' at all, find gives npos and npos + 1 wraps to 0, so the whole text is returned.
        const std::string calls = testsupport::AwaitRecordedCalls(runner_);
        return calls.substr(calls.find('|') + 1);
    }
    std::string ExpectedStart() const {
        // The Windows rules split the fixed argument text at its blanks.
        return machine.Host(Program()).string() + "|<0000000000><|>\n";
    }
    std::string Opened() const {
        const std::string calls = testsupport::AwaitRecordedCalls(opener_);
        return calls.substr(calls.find('|') + 1);
    }
    // A ".calls" file exists only once the fixture has run; NextCase deletes it between cases.
    bool RunnerCalled() const { return fs::exists(runner_.string() + ".calls"); }
    bool OpenerCalled() const { return fs::exists(opener_.string() + ".calls"); }

    static std::string Value(HKEY hive, const std::string& key, const std::string& name) {
        // "{na}" is the default passed for a missing value, so a test can tell an absent value
        // from an empty one.
        return RegistryValueText(ReadRegistryValue(hive, key, name, "{na}"));
    }
    static std::string UserValue(const std::string& name) {
        return Value(HKEY_CURRENT_USER, strRegKey, name);
    }
    static std::string MachineValue(const std::string& name) {
        return Value(HKEY_LOCAL_MACHINE, strRegKey, name);
    }

    // The requests that reached a path of the server, as their request lines.
    std::vector<std::string> RequestsTo(const std::string& path) const {
        // Requests holds every request head the server got during this test, in order; only the
        // first line of each head is kept here.
        std::vector<std::string> lines;
        for (const std::string& head : server.Requests()) {
            std::string line = head.substr(0, head.find("\r\n"));
            // Both patterns are anchored at the start, and the path must be followed by '?' or '
            // ', so "/ready" does not also match a longer path such as "/ready-x".
            if (line.rfind("GET " + path + "?", 0) == 0 || line.rfind("GET " + path + " ", 0) == 0)
                lines.push_back(line);
        }
        return lines;
    }

    // Forgets what earlier cases of a table left behind: recorded calls, messages and the
    // values that a start writes.
    void NextCase() {
        // The error_code overloads keep a missing ".calls" file from throwing when the previous
        // case never ran the fixture.
        std::error_code ec;
        fs::remove(runner_.string() + ".calls", ec);
        fs::remove(opener_.string() + ".calls", ec);
        // Clears the recorded messages, counters and the answer function of the seams.
        testsupport::ResetSeams();
        // These are the user values that a successful start writes; the machine-wide folder values
        // are left for DownloadRemembersMissingFoldersFirst to clear itself.
        for (const char* name : {"Kanton_N", "Jahr_N", "Kanton_J", "Jahr_J", "NatJur"})
            DeleteRegistryValue(HKEY_CURRENT_USER, strRegKey, name);
    }

    fs::path runner_;
    fs::path opener_;
    HttpTestServer server;
};

}  // namespace

// The index points at a ready server, so a click that reached the download path would open it; the
// test checks that it never gets that far.
TEST_F(CantonStart, NothingHappensWithoutCantonYearOrProgramFile) {
    ServeIndex(server.Url("/ready"));
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"no canton", [] { Launcher.strKanton.clear(); }},
        {"no year", [] { Launcher.strJahr.clear(); }},
        {"no canton, program not installed",
         [] {
             Launcher.strKanton.clear();
             Launcher.blnNotInstalled = true;
         }},
        {"program file missing", [] {}},
        // A folder is no program file: the same as a missing one.
        {"program file is a folder", [this] { fs::create_directories(machine.Host(Program())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        // Cases change globals, so canton, year and the not-installed flag are put back before
        // each case's own change.
        Launcher.strKanton = "ZH";
        Launcher.strJahr = "2009";
        Launcher.blnNotInstalled = false;
        c.prepare();
        // No message, no window restore, no start and no registry write: the click returns as if
        // nothing was clicked.
        EXPECT_FALSE(Click());
        EXPECT_TRUE(Seams().messages.empty());
        EXPECT_EQ(Seams().setNormalCalls, 0);
        EXPECT_FALSE(RunnerCalled());
        EXPECT_EQ(UserValue("Kanton_N"), "{na}");
        EXPECT_EQ(MachineValue("Pfad_N"), "{na}");
    }
    // Checked once after all cases: none of them reached the package server, not even "program not
    // installed" without a canton.
    EXPECT_TRUE(server.Requests().empty());
}

// When the definitive-forms question comes, answered no here: the program starts either way.
TEST_F(CantonStart, DefinitiveFormsQuestionOnlyForInterimModulesFromTheEndOfJanuary) {
    struct Case {
        const char* what;
        const char* taxYear;
        const char* kind;
        const char* pe;
        std::int16_t allowWebupdate;
        LocalDateTime today;
        bool asked;
        std::function<void()> prepare = [] {};
    } cases[] = {
        {"tax year 2007", "2007", "N", "product_3_0_0_5", 1, Day(2008, 6, 1), false},
        {"tax year 2008", "2008", "N", "product_3_0_0_5", 1, Day(2009, 1, 30), true},
        {"juridical persons", "2009", "J", "product_3_0_0_5", 1, Day(2011, 3, 1), false},
        {"definitive module 3.1.0", "2009", "N", "product_3_1_0_0", 1, Day(2010, 1, 30), false},
        {"definitive module 3.2.17", "2009", "N", "product_3_2_0_17", 1, Day(2010, 6, 1), false},
        {"interim 3.0.5 on 29 January", "2009", "N", "product_3_0_0_5", 1, Day(2010, 1, 29), false},
        {"interim 3.0.5 on 30 January", "2009", "N", "product_3_0_0_5", 1, Day(2010, 1, 30), true},
        {"interim 3.0.5 a year later", "2009", "N", "product_3_0_0_5", 1, Day(2011, 1, 2), true},
        {"interim 3.0.5 in December", "2009", "N", "product_3_0_0_5", 1, Day(2009, 12, 31), false},
        {"web update not allowed", "2009", "N", "product_3_0_0_5", -1, Day(2010, 2, 1), false},
        {"no version information", "2009", "N", "no_resources", 1, Day(2010, 2, 1), true},
        {"asked not to ask again", "2009", "N", "product_3_0_0_5", 1, Day(2010, 2, 1), false,
         [] { WriteRegistryValue(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw", "-1"); }},
        {"not to ask again, for all users", "2009", "N", "product_3_0_0_5", 1, Day(2010, 2, 1),
         false, [] { WriteRegistryValue(HKEY_LOCAL_MACHINE, kModuleKey, "UJ_Shw", "1"); }},
        {"UJ_Shw 0", "2009", "N", "product_3_0_0_5", 1, Day(2010, 2, 1), true,
         [] { WriteRegistryValue(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw", "0"); }},
        {"UJ_Shw not a number", "2009", "N", "product_3_0_0_5", 1, Day(2010, 2, 1), true,
         [] { WriteRegistryValue(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw", "ja"); }},
    };
    // Each case starts with no UJ_Shw under either hive, and the prepare step may then write one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        DeleteRegistryValue(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw");
        DeleteRegistryValue(HKEY_LOCAL_MACHINE, kModuleKey, "UJ_Shw");
        Launcher.strJahr = c.taxYear;
        Launcher.strNatJur = c.kind;
        Launcher.intAllowWebupdate = c.allowWebupdate;
        SetClockForTests(c.today);
        InstallProgram(c.pe);
        c.prepare();
        // The answer is always no, so an asked case falls through to starting the program and
        // never reaches a server.
        Seams().answer = [](const testsupport::ShownMessage&) { return kNo; };

        // Every case, asked or not, ends with the program started and the launcher ended.
        EXPECT_TRUE(Click());
        if (c.asked) {
            ASSERT_EQ(Seams().messages.size(), 1u);
            EXPECT_EQ(Seams().messages[0].text, kQuestion);
            // The exact flag value the core passes for the question; compared as a whole number.
            EXPECT_EQ(Seams().messages[0].flags, 1060);
            EXPECT_EQ(Seams().messages[0].title, "Update Manager");
        } else {
            EXPECT_TRUE(Seams().messages.empty());
        }
        EXPECT_EQ(StartedWith(), ExpectedStart());
        // The window is restored once before the program starts.
        EXPECT_EQ(Seams().setNormalCalls, 1);
        const std::string letter = c.kind;
        // A start stores canton and year under the letter of the kind, "Kanton_N" or "Kanton_J",
        // and the kind itself under NatJur.
        EXPECT_EQ(UserValue("Kanton_" + letter), "ZH");
        EXPECT_EQ(UserValue("Jahr_" + letter), c.taxYear);
        EXPECT_EQ(UserValue("NatJur"), c.kind);
        // Only the case that writes -1 itself keeps it; a plain no never writes UJ_Shw, and the
        // all-users case writes to the local machine hive, so the user hive still reads "{na}"
        // there.
        EXPECT_EQ(Value(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw") == "-1",
                  std::string(c.what) == "asked not to ask again");
    }
    // No case answered yes, so no package server was asked.
    EXPECT_TRUE(server.Requests().empty());
}

// Uses the setup defaults: tax year 2009, canton ZH, clock on 30 January 2010, so the first click
// asks.
TEST_F(CantonStart, TickedBoxStopsTheQuestionForThisModule) {
    InstallProgram("product_3_0_0_5");
    Seams().answer = [](const testsupport::ShownMessage&) {
        // No plus the ticked box: the program still starts, and UJ_Shw "-1" is stored under the
        // module key.
        return static_cast<std::int16_t>(kNo + kTicked);
    };
    EXPECT_TRUE(Click());
    EXPECT_EQ(Seams().messages.size(), 1u);
    EXPECT_EQ(StartedWith(), ExpectedStart());
    EXPECT_EQ(Value(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw"), "-1");
    EXPECT_EQ(UserValue("Kanton_N"), "ZH");

    NextCase();
    // The stored "-1" now keeps the question away for the ZH module.
    EXPECT_TRUE(Click());
    EXPECT_TRUE(Seams().messages.empty());
    EXPECT_EQ(StartedWith(), ExpectedStart());

    // Another canton's module still asks.
    NextCase();
    // Program() now builds QELNBE10.exe; the "-1" was stored under the ZH module key, so this
    // module asks again.
    Launcher.strKanton = "BE";
    InstallProgram("product_3_0_0_5");
    EXPECT_TRUE(Click());
    EXPECT_EQ(Seams().messages.size(), 1u);
}

TEST_F(CantonStart, YesToTheQuestionAsksThePackageServers) {
    // With velquor.mdb present the N query has no type=full, which is what the request check at
    // the end expects.
    machine.WriteFile(Launcher.strDBPfad + "velquor.mdb", "database");
    // The address a ready definitive reply carries; an Opened case must hand exactly this to the
    // opener.
    const std::string definitive = "http://dl.example/QELNZH10_def.exe";
    const std::string notYet =
        "Die definitiven Formulare f\xC3\xBCr Z\xC3\xBCrich Nat\xC3\xBCrliche Personen 2009 sind "
        "derzeit noch nicht verf\xC3\xBCgbar. Bitte versuchen Sie es sp\xC3\xA4ter nochmals.";
    struct Case {
        const char* what;
        std::int16_t answer;
        std::string index;  // the server's "/definitive" route answers with reply
        std::string reply;
        Outcome outcome;
        std::string message;  // the message after the question
        std::string messageTitle;
    } cases[] = {
        {"module 3.1", kYes, server.Url("/definitive"), "bereit|3.1|x|y|" + definitive,
         Outcome::Opened, "", ""},
        {"module 3.12.4", kYes, server.Url("/definitive"), "bereit|3.12.4|x|y|" + definitive,
         Outcome::Opened, "", ""},
        {"ticked, module 3.1", kYes + kTicked, server.Url("/definitive"),
         "bereit|3.1|x|y|" + definitive, Outcome::Opened, "", ""},
        {"module 3.0: still interim", kYes, server.Url("/definitive"),
         "bereit|3.0|x|y|" + definitive, Outcome::Started, notYet, "Update Manager"},
        {"module without minor version", kYes, server.Url("/definitive"),
         "bereit|3|x|y|" + definitive, Outcome::Started, notYet, "Update Manager"},
        {"module with a text for minor version", kYes, server.Url("/definitive"),
         "bereit|3.beta|x|y|" + definitive, Outcome::Started, notYet, "Update Manager"},
        // The interim answer does not open field 5, so its content does not matter.
        {"module 3.0, no address", kYes, server.Url("/definitive"), "bereit|3.0|x|y|",
         Outcome::Started, notYet, "Update Manager"},
        // Replies come in the Windows code page.
        {"not ready", kYes, server.Url("/definitive"), "nicht bereit|3.1|x|y|Bitte sp\xE4ter",
         Outcome::Stays, "Bitte sp\xC3\xA4ter", kDownloadFailed},
        {"no index", kYes, "", "", Outcome::Stays,
         "Die Verbindung zum Download Server kann nicht hergestellt werden.", kDownloadFailed},
    };
    // Each case reinstalls the interim program and removes UJ_Shw, so a ticked case does not
    // silence the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        DeleteRegistryValue(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw");
        InstallProgram("product_3_0_0_5");
        ServeIndex(c.index);
        // The definitive route is set even in the no-index case, where nothing asks for it.
        server.Route("/definitive", {.body = c.reply});
        // Cleared before each case so the check below shows that this click set it, whatever the
        // outcome.
        Launcher.blnDefinitiveRequested = false;
        // Only the question gets the case's answer; any later message gets 1.
        Seams().answer = [&c](const testsupport::ShownMessage& shown) {
            return shown.text == kQuestion ? c.answer : std::int16_t{1};
        };

        // Opened and Started both end the launcher; only Stays keeps the window.
        EXPECT_EQ(Click(), c.outcome != Outcome::Stays);
        EXPECT_TRUE(Launcher.blnDefinitiveRequested);
        // One message when the definitive reply was opened, two when a message followed the
        // question.
        ASSERT_EQ(Seams().messages.size(), c.message.empty() ? 1u : 2u);
        EXPECT_EQ(Seams().messages[0].text, kQuestion);
        if (!c.message.empty()) {
            EXPECT_EQ(Seams().messages[1].text, c.message);
            EXPECT_EQ(Seams().messages[1].title, c.messageTitle);
            // The flag value differs between a failed index and a server reply; the numbers are
            // compared as given.
            EXPECT_EQ(Seams().messages[1].flags, c.index.empty() ? 16 : 64);
        }
        // Only the ticked case, 6 + 16 = 22, is above kTicked and stores "-1"; plain yes leaves
        // UJ_Shw absent.
        EXPECT_EQ(Value(HKEY_CURRENT_USER, kModuleKey, "UJ_Shw"),
                  c.answer > kTicked ? "-1" : "{na}");
        switch (c.outcome) {
            case Outcome::Opened:
                EXPECT_EQ(Opened(), definitive + "\n");
                // Opening an address unhooks once before the launcher ends.
                EXPECT_EQ(Seams().unhookCalls, 1);
                EXPECT_FALSE(RunnerCalled());
                EXPECT_EQ(UserValue("Kanton_N"), "{na}");
                break;
            case Outcome::Started:
                // A module still interim on the server falls back to starting the installed
                // program, and the start is remembered.
                EXPECT_EQ(StartedWith(), ExpectedStart());
                EXPECT_EQ(UserValue("Kanton_N"), "ZH");
                EXPECT_FALSE(OpenerCalled());
                break;
            case Outcome::Stays:
                EXPECT_FALSE(RunnerCalled());
                EXPECT_FALSE(OpenerCalled());
                // Neither started nor opened, so nothing is remembered.
                EXPECT_EQ(UserValue("Kanton_N"), "{na}");
                break;
        }
    }
    // Every definitive request carries the canton, the year after the tax year (2009 gives 2010),
    // the kind and the language, without type=full.
    for (const std::string& line : RequestsTo("/definitive"))
        EXPECT_EQ(line, "GET /definitive?canton=ZH&year=2010&forms=N&lang=de HTTP/1.1");
}

// Tax year 2007 never gets the question, so the program starts at once.
TEST_F(CantonStart, AutologinStartKeepsTheWindowOpen) {
    Launcher.strCommandLine = "autologin";
    Launcher.strJahr = "2007";
    InstallProgram("product_3_0_0_5");
    // With the "autologin" command line the program starts and is remembered, but the launcher
    // does not end.
    EXPECT_FALSE(Click());
    EXPECT_EQ(StartedWith(), ExpectedStart());
    EXPECT_EQ(Seams().setNormalCalls, 1);
    EXPECT_EQ(UserValue("Kanton_N"), "ZH");
    EXPECT_EQ(UserValue("Jahr_N"), "2007");
    EXPECT_EQ(UserValue("NatJur"), "N");
}

TEST_F(CantonStart, ProgramThatCannotStartIsReportedAndNotRemembered) {
    // 2007 makes the file QELNZH08.exe, the name the expected message repeats.
    Launcher.strJahr = "2007";
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"Windows program without a Windows runner",
         [this] {
             // A real PE file, but with no runner set the core cannot run it.
             InstallProgram("product_3_0_0_5");
             ::unsetenv("KESTROVAN_WINDOWS_RUNNER");
         }},
        {"text file", [this] { machine.WriteFile(Program(), "no program"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        c.prepare();
        // Both failures give the same message, naming the file in quotes followed by the fixed
        // argument text.
        EXPECT_FALSE(Click());
        ASSERT_EQ(Seams().messages.size(), 1u);
        EXPECT_EQ(Seams().messages[0].text,
                  "Datei nicht gefunden (\"C:\\Program Files (x86)\\Velquor\\PGMS\\QELNZH08.exe\""
                  "<0000000000><  >)");
        // The window is still restored once before the start is tried.
        EXPECT_EQ(Seams().setNormalCalls, 1);
        // A start that fails writes neither canton nor kind.
        EXPECT_EQ(UserValue("Kanton_N"), "{na}");
        EXPECT_EQ(UserValue("NatJur"), "{na}");
    }
}

// With blnNotInstalled the click goes straight to the package servers; no program file is needed.
TEST_F(CantonStart, DownloadTakesTheFirstReadyServer) {
    Launcher.blnNotInstalled = true;
    // Replies that break the five-field form: too few fields, too many, a status with a capital,
    // nothing.
    server.Route("/four", {.body = "a|b|c|d"});
    server.Route("/six", {.body = "bereit|2.0|x|y|http://dl.example/six.exe|z"});
    server.Route("/case", {.body = "Bereit|2.0|x|y|http://dl.example/case.exe"});
    server.Route("/empty", {.body = ""});
    const std::string ready = server.Url("/ready");
    const std::string busy = server.Url("/busy");
    const std::string opened = "http://dl.example/ready.exe\n";
    struct Case {
        const char* what;
        std::string index;
        Outcome outcome;
        std::string message;  // when the window stays
    } cases[] = {
        {"one ready server", ready, Outcome::Opened, ""},
        {"first unreachable, second ready", Unreachable() + ";" + ready, Outcome::Opened, ""},
        {"empty pieces before the ready one", ";;" + ready, Outcome::Opened, ""},
        {"not ready, then ready", busy + ";" + ready, Outcome::Opened, ""},
        {"ready stops the search", ready + ";" + server.Url("/four"), Outcome::Opened, ""},
        {"not ready", busy, Outcome::Stays, "Server ausgelastet"},
        {"not ready, then four fields", busy + ";" + server.Url("/four"), Outcome::Stays,
         "a|b|c|d"},
        {"six fields", server.Url("/six"), Outcome::Stays,
         "bereit|2.0|x|y|http://dl.example/six.exe|z"},
        {"status with a capital", server.Url("/case"), Outcome::Stays,
         "http://dl.example/case.exe"},
        {"empty reply", server.Url("/empty"), Outcome::Stays, ""},
        // The last piece is empty: its (empty) reply is the one kept.
        {"trailing separator", busy + ";", Outcome::Stays, ""},
        {"nothing reachable", Unreachable(), Outcome::Stays, ""},
    };
    // The servers are asked in index order until one is ready; when none is, the last reply
    // decides the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        ServeIndex(c.index);
        EXPECT_EQ(Click(), c.outcome == Outcome::Opened);
        EXPECT_FALSE(RunnerCalled());
        // A ready reply opens its fifth field and unhooks once, with no message.
        if (c.outcome == Outcome::Opened) {
            EXPECT_TRUE(Seams().messages.empty());
            EXPECT_EQ(Opened(), opened);
            EXPECT_EQ(Seams().unhookCalls, 1);
        } else {
            ASSERT_EQ(Seams().messages.size(), 1u);
            // A five-field reply shows its fifth field, as with "Server ausgelastet" or the
            // capitalised status; any other reply shows as a whole, and an empty one shows empty.
            EXPECT_EQ(Seams().messages[0].text, c.message);
            EXPECT_EQ(Seams().messages[0].flags, 64);
            EXPECT_EQ(Seams().messages[0].title, kDownloadFailed);
            EXPECT_FALSE(OpenerCalled());
            EXPECT_EQ(Seams().unhookCalls, 0);
        }
    }
    // Only the "not ready, then four fields" case reaches /four; in "ready stops the search" the
    // ready server before it ends the search.
    EXPECT_TRUE(RequestsTo("/four").size() == 1) << "asked only after a server that was not ready";
}

// A ready reply whose fifth field is not an http or https address is shown as a message instead of
// being opened.
TEST_F(CantonStart, OnlyWebAddressesAreOpened) {
    Launcher.blnNotInstalled = true;
    // Each of these would have the shell run or show something on this machine.
    const std::string programFile = "C:\\tools\\runner";
    for (const std::string& field5 :
         {programFile, "\"" + programFile + "\"", std::string("file:///etc/passwd"),
          std::string("record_args"), std::string("FILE:C:\\tools\\runner"),
          std::string("mailto:support@example.ch"), std::string("http:C:\\tools\\runner"),
          std::string(" http://dl.example/ready.exe"), std::string("http://")}) {
        // Each field arrives in a ready reply and must come back as the message text, with nothing
        // run or opened.
        SCOPED_TRACE(field5);
        NextCase();
        server.Route("/local", {.body = "bereit|2.0|x|y|" + field5});
        ServeIndex(server.Url("/local"));
        EXPECT_FALSE(Click());
        ASSERT_EQ(Seams().messages.size(), 1u);
        EXPECT_EQ(Seams().messages[0].text, field5);
        EXPECT_EQ(Seams().messages[0].title, kDownloadFailed);
        EXPECT_FALSE(OpenerCalled());
        EXPECT_FALSE(RunnerCalled());
        EXPECT_EQ(Seams().unhookCalls, 0);
    }
    // Accepted schemes, upper or lower case; the address is handed to the opener unchanged.
    for (const std::string& field5 :
         {std::string("https://dl.example/ready.exe"), std::string("HTTP://dl.example/a.exe")}) {
        SCOPED_TRACE(field5);
        NextCase();
        // Only the /local route changes; the index is still the one served in the last pass of the
        // first loop.
        server.Route("/local", {.body = "bereit|2.0|x|y|" + field5});
        EXPECT_TRUE(Click());
        EXPECT_EQ(Opened(), field5 + "\n");
    }
}

// The query adds type=full when the main database of the current kind is missing from the data
// folder: velquor.mdb for N, velquorJur.mdb for J.
TEST_F(CantonStart, QueryAsksForTheFullPackageWithoutTheMainDatabase) {
    Launcher.blnNotInstalled = true;
    struct Case {
        const char* kind;
        const char* language;
        std::vector<const char*> databases;  // present in the data folder
        const char* query;
    } cases[] = {
        {"N", "de", {}, "?canton=ZH&year=2010&forms=N&type=full&lang=de"},
        {"N", "fr", {"velquor.mdb"}, "?canton=ZH&year=2010&forms=N&lang=fr"},
        {"N", "de", {"velquorJur.mdb"}, "?canton=ZH&year=2010&forms=N&type=full&lang=de"},
        {"J", "it", {"velquor.mdb"}, "?canton=ZH&year=2010&forms=J&type=full&lang=it"},
        {"J", "de", {"velquorJur.mdb"}, "?canton=ZH&year=2010&forms=J&lang=de"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        NextCase();
        // The data folder is emptied and recreated so that only this case's databases are present.
        fs::remove_all(machine.Host(Launcher.strDBPfad));
        fs::create_directories(machine.Host(Launcher.strDBPfad));
        for (const char* file : c.databases)
            machine.WriteFile(Launcher.strDBPfad + file, "database");
        Launcher.strNatJur = c.kind;
        Launcher.strSprache = c.language;
        // Every server gets the same query.
        ServeIndex(server.Url("/busy") + ";" + server.Url("/ready"));
        // Counted before the click so only this click's requests are checked.
        const std::size_t before = server.Requests().size();
        EXPECT_TRUE(Click());
        const auto requests = server.Requests();
        // Exactly three: the index, then /busy, then /ready, which is ready and ends the search.
        ASSERT_EQ(requests.size(), before + 3);
        EXPECT_EQ(requests[before].rfind("GET /redirect/PackageServer.asp HTTP/1.1\r\n", 0), 0u);
        // The not-ready server gets the same query as the ready one.
        EXPECT_EQ(requests[before + 1].rfind("GET /busy" + std::string(c.query) + " HTTP/1.1", 0),
                  0u);
        EXPECT_EQ(requests[before + 2].rfind("GET /ready" + std::string(c.query) + " HTTP/1.1", 0),
                  0u);
    }
}

// On the download path the missing program and data folder values are written to the machine hive
// before the index is read.
TEST_F(CantonStart, DownloadRemembersMissingFoldersFirst) {
    Launcher.blnNotInstalled = true;
    // The index cannot be reached, so every case ends with the connection message and the folder
    // values can be checked alone.
    Launcher.strServerInterface = Unreachable();  // the index fails after the folders are written
    struct Case {
        const char* what;
        const char* kind;
        std::function<void()> prepare;
        const char* pfad;
        const char* dbPfad;
    } cases[] = {
        {"both missing", "N", [] {}, kProgramFolder, kDataFolder},
        {"juridical persons", "J", [] {}, kProgramFolder, kDataFolder},
        {"program folder present", "N",
         [] { WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, "Pfad_N", "D:\\Anders\\"); },
         "D:\\Anders\\", kDataFolder},
        {"data folder present", "N",
         [] { WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, "DB_Pfad_N", "D:\\Daten\\"); },
         kProgramFolder, "D:\\Daten\\"},
        // Values under the old key count as present and stay where they are.
        {"old values", "N",
         [] {
             WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey2003, "Pfad", "E:\\Alt\\");
             WriteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey2003, "DB_Pfad", "E:\\AltDB\\");
         },
         "{na}", "{na}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        // All folder values under both keys are removed first, so each case sees only what its
        // prepare step writes.
        for (const char* name : {"Pfad_N", "DB_Pfad_N", "Pfad_J", "DB_Pfad_J"})
            DeleteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey, name);
        for (const char* name : {"Pfad", "DB_Pfad"})
            DeleteRegistryValue(HKEY_LOCAL_MACHINE, strRegKey2003, name);
        Launcher.strNatJur = c.kind;
        c.prepare();
        EXPECT_FALSE(Click());
        const std::string letter = c.kind;
        // A missing value gets the launcher's current folder, and a present one is kept. When the
        // old-key values exist, neither new value is written.
        EXPECT_EQ(MachineValue("Pfad_" + letter), c.pfad);
        EXPECT_EQ(MachineValue("DB_Pfad_" + letter), c.dbPfad);
        ASSERT_EQ(Seams().messages.size(), 1u);
        EXPECT_EQ(Seams().messages[0].text,
                  "Die Verbindung zum Download Server kann nicht hergestellt werden.");
        // The flag value of the connection message, the same as for the no-index case above.
        EXPECT_EQ(Seams().messages[0].flags, 16);
        EXPECT_EQ(Seams().messages[0].title, kDownloadFailed);
        EXPECT_FALSE(OpenerCalled());
    }
}

// Builds an index of not-ready servers followed by a ready one, sized so that the whole index
// stays within kMostUrlBytes.
TEST_F(CantonStart, HugeIndexAsksOnlyTheFirstServers) {
    Launcher.blnNotInstalled = true;
    // As many pieces as an index within the reader's limit holds.
    const std::string busy = server.Url("/busy") + ";";
    const std::string ready = server.Url("/ready");
    std::string index;
    while (index.size() + busy.size() + ready.size() <= kMostUrlBytes) index += busy;
    index += ready;
    ServeIndex(index);
    // The ready server is never reached, so the last busy reply is shown and nothing opens.
    EXPECT_FALSE(Click());
    ASSERT_EQ(Seams().messages.size(), 1u);
    EXPECT_EQ(Seams().messages[0].text, "Server ausgelastet");
    EXPECT_GE(RequestsTo("/busy").size(), 1u);
    // The number of servers asked has a cap between 1 and 100; the exact cap is not checked.
    EXPECT_LE(RequestsTo("/busy").size(), 100u);
    EXPECT_TRUE(RequestsTo("/ready").empty());

    // One piece as long as the limit allows: no server takes such an address.
    NextCase();
    // A single address of exactly kMostUrlBytes: the index is read, but the one server fails,
    // leaving one message.
    ServeIndex(server.Url("/busy") + std::string(kMostUrlBytes - server.Url("/busy").size(), 'x'));
    EXPECT_FALSE(Click());
    ASSERT_EQ(Seams().messages.size(), 1u);
    EXPECT_FALSE(OpenerCalled());
}

// Small time-outs through the environment keep silent servers from holding the test up for long.
TEST_F(CantonStart, SilentServersCostOnlyTheTimeOuts) {
    Launcher.blnNotInstalled = true;
    ::setenv("KESTROVAN_INET_CONNECT_TIMEOUT", "300", 1);
    ::setenv("KESTROVAN_INET_RECEIVE_TIMEOUT", "300", 1);
    // Silent never answers; Stall sends part of its body and then stops.
    server.Route("/silent", {.kind = HttpReply::Kind::Silent});
    server.Route("/stall", {.kind = HttpReply::Kind::StallInBody,
                            .body = "bereit|2.0|x|y|http://dl.example/stalled.exe",
                            .breakAfter = 3});

    // The index itself is silent: the connection message, as for an unreachable index.
    Launcher.strServerInterface = server.Url("/silent");
    EXPECT_FALSE(Click());
    ASSERT_EQ(Seams().messages.size(), 1u);
    EXPECT_EQ(Seams().messages[0].text,
              "Die Verbindung zum Download Server kann nicht hergestellt werden.");

    // A server that falls silent is not ready; the next one is asked.
    NextCase();
    // Silent and stalled servers each count as not ready, so the search goes on to /ready.
    ServeIndex(server.Url("/silent") + ";" + server.Url("/stall") + ";" + server.Url("/ready"));
    EXPECT_TRUE(Click());
    EXPECT_EQ(Opened(), "http://dl.example/ready.exe\n");
}

// A server that sends without end, or so slowly that it is never silent for long, or that drops
// the connection before the end of its reply, is not answering: the index gives the connection
// message, a server's reply the next server.
TEST_F(CantonStart, EndlessTricklingOrCutServersCountAsNotAnswering) {
    // Endless and trickling servers are bounded by the answer time-out, not by the silence
    // time-outs.
    Launcher.blnNotInstalled = true;
    ::setenv("KESTROVAN_INET_ANSWER_TIMEOUT", "300", 1);
    // Each trickle takes some seconds without the time-out.
    server.Route("/endless", {.kind = HttpReply::Kind::Endless});
    server.Route("/trickle", {.kind = HttpReply::Kind::Trickle,
                              .body = "bereit|2.0|x|y|http://dl.example/trickled.exe"});
    server.Route("/trickled-index",
                 {.kind = HttpReply::Kind::Trickle, .body = server.Url("/ready")});
    // Cut inside the download address: its first part is a whole reply of five fields.
    const std::string cutReply = "bereit|2.0|x|y|http://dl.example/packages/QELNZH10.exe";
    // The cut falls right after "QELNZ", so the part received is itself a five-field ready reply
    // with a shortened address, and it must still not be opened.
    const std::size_t cutAt = cutReply.find("QELNZ") + 5;
    server.Route("/cut",
                 {.kind = HttpReply::Kind::BreakInBody, .body = cutReply, .breakAfter = cutAt});
    // The same cut, but the connection is reset instead of closed.
    server.Route("/reset",
                 {.kind = HttpReply::Kind::ResetInBody, .body = cutReply, .breakAfter = cutAt});
    // An index cut after its first server.
    const std::string index = server.Url("/busy") + ";" + server.Url("/ready");
    // breakAfter is the length of the first address, so the first server arrives whole and the
    // index is still incomplete.
    server.Route("/cut-index", {.kind = HttpReply::Kind::BreakInBody,
                                .body = index,
                                .breakAfter = server.Url("/busy").size()});
    const std::string noConnection =
        "Die Verbindung zum Download Server kann nicht hergestellt werden.";
    struct Case {
        const char* what;
        std::string indexPath;  // a route of the server, or the index served as given
        std::string index;
        Outcome outcome;
        std::string message;  // when the window stays
    } cases[] = {
        {"endless index", "/endless", "", Outcome::Stays, noConnection},
        {"trickled index", "/trickled-index", "", Outcome::Stays, noConnection},
        {"endless and trickling servers, then ready", "",
         server.Url("/endless") + ";" + server.Url("/trickle") + ";" + server.Url("/ready"),
         Outcome::Opened, ""},
        // The last reply kept is the empty one of a server that did not answer.
        {"not ready, then trickling", "", server.Url("/busy") + ";" + server.Url("/trickle"),
         Outcome::Stays, ""},
        {"cut index", "/cut-index", "", Outcome::Stays, noConnection},
        {"cut replies, then ready", "",
         server.Url("/cut") + ";" + server.Url("/reset") + ";" + server.Url("/ready"),
         Outcome::Opened, ""},
        {"a cut reply last", "", server.Url("/busy") + ";" + server.Url("/cut"), Outcome::Stays,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        // An empty indexPath means the index is served as given; otherwise the route itself is the
        // index.
        if (c.indexPath.empty())
            ServeIndex(c.index);
        else
            Launcher.strServerInterface = server.Url(c.indexPath);
        EXPECT_EQ(Click(), c.outcome == Outcome::Opened);
        if (c.outcome == Outcome::Opened) {
            EXPECT_TRUE(Seams().messages.empty());
            // Only the last, whole reply of /ready is opened, never a trickled or cut one.
            EXPECT_EQ(Opened(), "http://dl.example/ready.exe\n");
        } else {
            ASSERT_EQ(Seams().messages.size(), 1u);
            // For a failed index this is the connection message; after servers it is the last
            // reply kept, which is empty when that server did not answer.
            EXPECT_EQ(Seams().messages[0].text, c.message);
            EXPECT_EQ(Seams().messages[0].title, kDownloadFailed);
            EXPECT_FALSE(OpenerCalled());
        }
    }
}
