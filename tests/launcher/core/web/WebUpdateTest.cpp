// Reading web addresses, product versions of canton programs, the module inventory and the
// web update, on a test machine with real PE files, a real database and a loopback server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "launcher/core/LauncherState.h"
#include "launcher/core/web/WebUpdate.h"
#include "platform/dao/dao.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RecordingWindows.h"
#include "tests/support/TestMachine.h"

using testsupport::HttpReply;
using testsupport::HttpTestServer;
namespace fs = std::filesystem;

namespace {

// Paths in the launcher's Windows-style namespace of the test machine, each ending in a backslash
// because the fixture and the launcher build file paths by plain concatenation, as in strPfad +
// "PGMS\\...".
constexpr const char* kProgramFolder = "C:\\Program Files (x86)\\Velquor\\";
constexpr const char* kDataFolder = "C:\\ProgramData\\Velquor\\";

// Raw bytes of a prebuilt PE fixture from VELQUOR_TEST_PE_DIR, with ".exe" added to the name,
// ready to be written into the machine under any program name.
std::string PeBytes(const std::string& name) {
    return testsupport::ReadHostFile(fs::path(VELQUOR_TEST_PE_DIR) / (name + ".exe"));
}

// Clears the proxy variables once before any test runs, so requests to the loopback server go
// straight to it and not through a proxy from the caller's environment.
class NoProxyEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        for (const char* v :
             {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
    }
};
// Registering at static initialization is enough: gtest takes ownership of the environment, and
// the pointer is kept only so that the call runs.
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

// Juridical persons ("J"), tax year 2009 and language 1. The launcher looks one year ahead: from
// 2009 it reads programs ending in "10", the EKL10.QEL file and the KLV row for 2010.
class WebUpdate : public testsupport::CoreLauncherTest {
  protected:
    void SetUp() override {
        Launcher.strPfad = kProgramFolder;
        Launcher.strDBPfad = kDataFolder;
        Launcher.strJahr = "2009";
        Launcher.strNatJur = "J";
        Launcher.intSprache = 1;
        // The language file is copied in because localized texts such as "unbekannt" and the
        // webupdate message come from it.
        machine.WriteFile(Launcher.strPfad + "SprachWahl.xml",
                          testsupport::ReadHostFile(VELQUOR_LANGUAGE_FILE));
        // The data folder must exist on the host before CreateDatabase can write velquor.mdb into
        // it.
        fs::create_directories(machine.Host(Launcher.strDBPfad));
    }

    // A canton program of the given kind and two-digit year, made from one of the test PE files.
    std::string InstallProgram(const std::string& kind, const std::string& code,
                               const std::string& year, const std::string& pe) {
        // For example, kind "J", code "ZH" and year "10" give "...\\PGMS\\QELJZH10.exe", the name
        // the query scan expects.
        std::string path = Launcher.strPfad + "PGMS\\QEL" + kind + code + year + ".exe";
        machine.WriteFile(path, PeBytes(pe));
        return path;
    }
    // The version letter follows the program version in the query. Judging by the expectations,
    // surrounding blanks are trimmed ("  C  " gives C), and a missing formset.ini for the current
    // kind gives "A".
    void WriteFormset(const std::string& folder, const std::string& version) {
        machine.WriteFile(Launcher.strPfad + folder + "\\formset.ini",
                          "[formset]\r\nversion=" + version + "\r\n");
    }
    // velquor.mdb with a Versionsinfo table holding the given KLV rows (year, version), the
    // canton code spelt as given.
    void WriteVersionsinfo(std::vector<std::pair<long, std::string>> klvRows,
                           const std::string& klv = "KLV") {
        dao::DBEngine engine;
        dao::Database db = engine.CreateDatabase(Launcher.strDBPfad + "velquor.mdb");
        db.Execute("CREATE TABLE Versionsinfo (Kanton TEXT(10), Jahr INTEGER, Version TEXT(50))");
        // The ZH row shares the year 2010 with the KLV rows, so a lookup that filters only by year
        // and not by canton would pick it up.
        db.Execute("INSERT INTO Versionsinfo VALUES ('ZH', 2010, '9.9')");
        for (const auto& [year, version] : klvRows)
            db.Execute("INSERT INTO Versionsinfo VALUES (?, ?, ?)",
                       {dao::Value(klv), dao::Value(year), dao::Value(version)});
        // Closing writes the file completely before the launcher opens it.
        db.Close();
    }

    // Maps launcher paths onto host paths through Host(). WriteFile takes launcher paths.
    testsupport::TestMachine machine;
};

}  // namespace

// The body grows by numbered entries until it reaches at least 5,000 bytes, so a lost or repeated
// piece would change the comparison.
TEST_F(WebUpdate, ReadUrlGivesTheWholeBodyOfAnyReply) {
    HttpTestServer server;
    std::string body;
    for (int i = 0; body.size() < 5000; ++i) body += "server" + std::to_string(i) + ";";
    server.Route("/redirect/PackageServer.asp", {.body = body});
    // The body is text in the system's ANSI code page.
    server.Route("/ansi", {.body = "Z\xFCrich \x80 5.\xA0Jahr"});
    server.Route("/error",
                 {.status = 404, .reason = "Not Found", .body = "<html>Fehler 404</html>"});

    EXPECT_EQ(ReadUrl(server.Url("/redirect/PackageServer.asp"), 0), body);
    // The reply comes back as UTF-8. Each high byte becomes a two- or three-byte sequence; the
    // single byte 0x80, for example, becomes three bytes.
    EXPECT_EQ(ReadUrl(server.Url("/ansi"), 0), "Z\xC3\xBCrich \xE2\x82\xAC 5.\xC2\xA0Jahr");
    // The status code is not checked: the 404 page is returned like any other body.
    EXPECT_EQ(ReadUrl(server.Url("/error"), 0), "<html>Fehler 404</html>");
    // Every read goes to the server, past any cache on the way.
    for (const std::string& request : server.Requests()) {
        // The header checks run over every request the server logged, that is, all three reads
        // above.
        EXPECT_NE(request.find("\r\nUser-Agent: VI-Dav:INET\r\n"), std::string::npos) << request;
        EXPECT_NE(request.find("\r\nPragma: no-cache"), std::string::npos) << request;
    }
}

// A reply cut short is no answer: its part could be a cut download address.
TEST_F(WebUpdate, ReadUrlGivesNothingWhenTheServerFails) {
    HttpTestServer server;
    const std::string body(6000, 'x');
    // "/close" drops the connection at once, and "/silent" never answers; only the receive
    // time-out set below ends the silent read.
    server.Route("/close", {.kind = HttpReply::Kind::CloseAtOnce});
    server.Route("/silent", {.kind = HttpReply::Kind::Silent});
    // Shorter than its announced length, the connection closed after 4,100 bytes.
    server.Route("/break",
                 {.kind = HttpReply::Kind::BreakInBody, .body = body, .breakAfter = 4100});
    // Shorter than one read, so that the part comes in the reader's first block.
    server.Route("/break-early",
                 {.kind = HttpReply::Kind::BreakInBody, .body = body, .breakAfter = 100});
    server.Route("/reset",
                 {.kind = HttpReply::Kind::ResetInBody, .body = body, .breakAfter = 4100});
    ::setenv("KESTROVAN_INET_RECEIVE_TIMEOUT", "300", 1);
    // The list also includes a refused connection, on a loopback port nothing listens on, and an
    // address that cannot be parsed. All of them must give an empty string rather than a part of
    // the body.
    const std::string cases[] = {
        server.Url("/close"),
        server.Url("/silent"),
        server.Url("/break"),
        server.Url("/break-early"),
        server.Url("/reset"),
        "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/",
        "not an address",
    };
    for (const std::string& url : cases) EXPECT_EQ(ReadUrl(url, 0), "") << url;
    server.Route("/whole", {.body = body});
    // Access type 99 fails on a route that works, and the next line reads the same route whole
    // with type 0. So the empty result here comes from the access type alone.
    EXPECT_EQ(ReadUrl(server.Url("/whole"), 99), "") << "unknown access type";
    EXPECT_EQ(ReadUrl(server.Url("/whole"), 0), body);
    ::unsetenv("KESTROVAN_INET_RECEIVE_TIMEOUT");
}

// A server that sends without end or trickles must neither fill the launcher's memory nor hold
// its window: past the limit or the answer time-out it counts as not answering.
TEST_F(WebUpdate, ReadUrlGivesNothingForAReplyPastItsLimitOrTime) {
    HttpTestServer server;
    const std::string reply = "bereit|2.0|x|y|http://dl.example/slow.exe";
    // Each of these would take a second or two without the answer time-out; their bytes come
    // closer together than the receive time-out.
    const std::chrono::milliseconds every(20);
    // The 41-byte reply arrives one byte every 20 ms, about 820 ms in all. Each gap stays well
    // under the 1,000 ms receive time-out, so only the 300 ms answer time-out can end the read.
    server.Route("/trickle", {.kind = HttpReply::Kind::Trickle, .body = reply, .every = every});
    server.Route("/trickle-head",
                 {.kind = HttpReply::Kind::TrickleHead, .body = reply, .every = every});
    // Cut by the silence of the server: not its answer either.
    server.Route("/stall", {.kind = HttpReply::Kind::StallInBody, .body = reply, .breakAfter = 20});
    ::setenv("KESTROVAN_INET_ANSWER_TIMEOUT", "300", 1);
    ::setenv("KESTROVAN_INET_RECEIVE_TIMEOUT", "1000", 1);
    for (const char* path : {"/trickle", "/trickle-head", "/stall"})
        EXPECT_EQ(ReadUrl(server.Url(path), 0), "") << path;
    ::unsetenv("KESTROVAN_INET_ANSWER_TIMEOUT");
    ::unsetenv("KESTROVAN_INET_RECEIVE_TIMEOUT");

    // The limit, not a time-out, ends these.
    const std::string most(kMostUrlBytes, 'x');
    // The limit is inclusive: exactly kMostUrlBytes is returned whole, while one byte more gives
    // nothing at all, not a cut body.
    server.Route("/most", {.body = most});
    server.Route("/past", {.body = most + "x"});
    server.Route("/endless", {.kind = HttpReply::Kind::Endless});
    EXPECT_TRUE(ReadUrl(server.Url("/most"), 0) == most);
    // Sizes are compared so that a failure reports a length instead of printing the body.
    EXPECT_EQ(ReadUrl(server.Url("/past"), 0).size(), 0u);
    EXPECT_EQ(ReadUrl(server.Url("/endless"), 0).size(), 0u);
}

TEST_F(WebUpdate, ProductVersionOfCantonPrograms) {
    std::string truncated = PeBytes("product_3_2_0_17");
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* what;
        std::string bytes;  // empty: no file
        const char* version;
    } cases[] = {
        {"3.2.0.17", PeBytes("product_3_2_0_17"), "3.2.17"},
        {"1.0.7.12", PeBytes("product_1_0_7_12"), "1.0.12"},
        {"65535.65535.1.65535", PeBytes("product_named2_dech"), "65535.65535.65535"},
        {"no resources", PeBytes("no_resources"), "unbekannt"},
        {"other resources", PeBytes("other_resource"), "unbekannt"},
        {"truncated", truncated, "unbekannt"},
        {"not a program", "just text", "unbekannt"},
        {"missing", "", "unbekannt"},
    };
    const std::string path = Launcher.strPfad + "PGMS\\QELJZH10.exe";
    for (const Case& c : cases) {
        std::error_code ec;
        // Removal errors are ignored so that the "missing" case simply finds no file.
        fs::remove(machine.Host(path), ec);
        if (!c.bytes.empty()) machine.WriteFile(path, c.bytes);
        EXPECT_EQ(GetFileVersion(path), c.version) << c.what;
    }
    Launcher.intSprache = 3;
    // The same failed read follows the language: language 3 gives the Italian word instead of
    // "unbekannt".
    EXPECT_EQ(GetFileVersion(path), "sconosciuta");
}

// The inventory is numbered from 1 to 27, and every number outside that range, 0 and negatives
// included, gives an empty code. SH is 16 and SG is 17, so the inventory order is not
// alphabetical.
TEST_F(WebUpdate, InventoryNumbering) {
    struct Case {
        std::int16_t number;
        const char* code;
    } cases[] = {{1, "AG"},  {2, "AI"},  {10, "GR"}, {15, "OW"}, {16, "SH"}, {17, "SG"},
                 {18, "SO"}, {26, "ZH"}, {27, "FL"}, {0, ""},    {28, ""},   {-1, ""}};
    for (const Case& c : cases) EXPECT_EQ(CantonCodeByIndex(c.number), c.code) << c.number;
}

TEST_F(WebUpdate, QueryListsInstalledProgramsOfTheCurrentKindAndYear) {
    InstallProgram("J", "ZH", "10", "product_1_0_7_12");
    InstallProgram("J", "FL", "10", "product_1_0_5_3");
    WriteFormset("ZH\\Bmp10_jur", "B");
    WriteFormset("FL\\Bmp10", "N");  // natural persons' form set: not this kind's
    InstallProgram("N", "BE", "10", "product_3_2_0_17");  // other kind
    InstallProgram("J", "BE", "09", "product_3_2_0_17");  // other year
    // Each entry reads code=D + program version + "." + formset letter. FL has only a natural
    // persons' formset, so it gets "A". The N program and the 09 program do not appear.
    EXPECT_EQ(BuildUpdateQuery(), "NJ=J&ZH=D1.0.12.B&FL=D1.0.3.A&lang=de");

    // Inventory order, not alphabetical: SH before SG.
    InstallProgram("J", "SG", "10", "no_resources");
    InstallProgram("J", "SH", "10", "product_3_2_0_17");
    WriteFormset("SG\\Bmp10_jur", "  C  ");
    Launcher.intSprache = 2;
    // The entries follow inventory numbers 16, 17, 26 and 27. SG's unreadable program appears with
    // the French word, because language 2 is now set.
    EXPECT_EQ(BuildUpdateQuery(),
              "NJ=J&SH=D3.2.17.A&SG=Dinconnue.C&ZH=D1.0.12.B&FL=D1.0.3.A&lang=fr");
}

TEST_F(WebUpdate, QueryWithoutProgramsOrLanguage) {
    struct Case {
        std::int16_t language;
        const char* query;
    } cases[] = {
        {1, "NJ=J&lang=de"}, {2, "NJ=J&lang=fr"}, {3, "NJ=J&lang=it"}, {0, "NJ=J"}, {4, "NJ=J"}};
    for (const Case& c : cases) {
        Launcher.intSprache = c.language;
        EXPECT_EQ(BuildUpdateQuery(), c.query) << c.language;
    }
}

TEST_F(WebUpdate, KlvVersionForNaturalPersons) {
    Launcher.strNatJur = "N";
    Launcher.strJahr = "2009";
    InstallProgram("N", "AG", "10", "product_3_2_0_17");
    WriteFormset("AG\\Bmp10", "D");

    // With no database there is no parameter at all, while a KLV row without an EKL file gives
    // "keine".
    EXPECT_EQ(GetKlvVersionParam(), "") << "no database";
    WriteVersionsinfo({{2009, "1.1"}, {2010, "2.5"}});
    EXPECT_EQ(GetKlvVersionParam(), "&KLV=keine") << "row, but no EKL file";
    machine.WriteFile(Launcher.strPfad + "EKL10.QEL", "");
    // The row for 2010 (2.5) is used, not the one for 2009 (1.1), following the one-year-ahead
    // rule.
    EXPECT_EQ(GetKlvVersionParam(), "&KLV=2.5");
    // The KLV parameter goes after lang, at the very end of the query.
    EXPECT_EQ(BuildUpdateQuery(), "NJ=N&AG=D3.2.17.D&lang=de&KLV=2.5");

    // 2011 looks for 2012. Even with EKL12.QEL present, the missing row gives nothing.
    Launcher.strJahr = "2011";  // no KLV row for 2012
    machine.WriteFile(Launcher.strPfad + "EKL12.QEL", "");
    EXPECT_EQ(GetKlvVersionParam(), "");

    Launcher.strNatJur = "J";
    Launcher.strJahr = "2009";
    EXPECT_EQ(GetKlvVersionParam(), "") << "juridical persons";
}

TEST_F(WebUpdate, KlvRowIsFoundWhateverTheCaseOfItsCantonCode) {
    Launcher.strNatJur = "N";
    Launcher.strJahr = "2009";
    machine.WriteFile(Launcher.strPfad + "EKL10.QEL", "");
    for (const std::string klv : {"klv", "Klv", "KLV"}) {
        // Each spelling gets a fresh database holding only that spelling, so a match cannot come
        // from an earlier round.
        std::filesystem::remove(machine.Host(Launcher.strDBPfad + "velquor.mdb"));
        WriteVersionsinfo({{2010, "2.5"}}, klv);
        EXPECT_EQ(GetKlvVersionParam(), "&KLV=2.5") << klv;
    }
}

TEST_F(WebUpdate, KlvVersionGivesNothingWhenTheDatabaseFails) {
    Launcher.strNatJur = "N";
    machine.WriteFile(Launcher.strPfad + "EKL10.QEL", "");
    struct Case {
        const char* what;
        std::function<void()> prepare;
    } cases[] = {
        {"not a database",
         [&] { machine.WriteFile(Launcher.strDBPfad + "velquor.mdb", std::string(4096, 'x')); }},
        {"no Versionsinfo table",
         [&] {
             dao::DBEngine()
                 .CreateDatabase(Launcher.strDBPfad + "velquor.mdb")
                 .Execute("CREATE TABLE Kanton (Kanton TEXT)");
         }},
        {"no Version column",
         [&] {
             dao::Database db = dao::DBEngine().CreateDatabase(Launcher.strDBPfad + "velquor.mdb");
             db.Execute("CREATE TABLE Versionsinfo (Kanton TEXT, Jahr INTEGER)");
             db.Execute("INSERT INTO Versionsinfo VALUES ('KLV', 2010)");
         }},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(machine.Host(Launcher.strDBPfad + "velquor.mdb"), ec);
        c.prepare();
        EXPECT_EQ(GetKlvVersionParam(), "") << c.what;
        // A broken database drops only the KLV part: the query is still built.
        EXPECT_EQ(BuildUpdateQuery(), "NJ=N&lang=de") << c.what;
    }
}

TEST_F(WebUpdate, CancelledUpdateLeavesTheLauncherRunning) {
    const fs::path opener = machine.Host("C:\\tools\\opener");
    machine.InstallFixture("record_args", "C:\\tools\\opener");
    ::setenv("KESTROVAN_OPENER", opener.c_str(), 1);
    // Records how many unhook calls had been made by the time the message appeared; 1 means the
    // unhook came before the question.
    int unhookedWhenAsked = -1;
    testsupport::Seams().answer = [&](const testsupport::ShownMessage&) {
        unhookedWhenAsked = testsupport::Seams().unhookCalls;
        return std::int16_t{2};
    };
    // Answer 2 leaves the launcher running, so no ProgramEnded is thrown.
    EXPECT_NO_THROW(StartWebUpdate());
    ::unsetenv("KESTROVAN_OPENER");

    EXPECT_EQ(unhookedWhenAsked, 1);
    ASSERT_EQ(testsupport::Seams().messages.size(), 1u);
    const auto& asked = testsupport::Seams().messages[0];
    EXPECT_EQ(asked.text,
              "Velquor wird jetzt geschlossen, um mit der Aktualisierung zu beginnen.\r\n\r\n"
              "Falls Sie Velquor im Netzwerk verwenden, stellen Sie bitte sicher, dass keine "
              "weiteren Benutzer aktiv sind. ");
    EXPECT_EQ(asked.flags, 65);
    EXPECT_EQ(asked.title, "Webupdate");
    // The opener fixture writes the arguments of each call to a ".calls" file next to it, so the
    // missing file shows it was never run.
    EXPECT_FALSE(fs::exists(opener.string() + ".calls"));
}

TEST_F(WebUpdate, AgreedUpdateOpensTheAddressAndEndsTheLauncher) {
    const fs::path opener = machine.Host("C:\\tools\\opener");
    machine.InstallFixture("record_args", "C:\\tools\\opener");
    ::setenv("KESTROVAN_OPENER", opener.c_str(), 1);
    InstallProgram("J", "ZH", "10", "product_1_0_7_12");
    WriteFormset("ZH\\Bmp10_jur", "B");
    Launcher.intSprache = 3;
    testsupport::Seams().answer = [](const testsupport::ShownMessage&) { return std::int16_t{1}; };

    // Answer 1 ends the launcher, which the support code reports as ProgramEnded.
    EXPECT_THROW(StartWebUpdate(), testsupport::ProgramEnded);
    ::unsetenv("KESTROVAN_OPENER");
    EXPECT_EQ(testsupport::Seams().messages.at(0).text.rfind("Velquor ora sar\xC3\xA0 chiuso", 0),
              0u);

    // The opener runs on its own.
    const std::string calls = testsupport::AwaitRecordedCalls(opener);
    // The address is kWebUpdateAddress + "2010" (2009 plus one) + the query, in Italian because
    // language 3 is set.
    const std::string address = std::string(kWebUpdateAddress) + "2010&NJ=J&ZH=D1.0.12.B&lang=it";
    // Everything up to the first '|' of the recorded line is skipped, and the rest must be exactly
    // the address and a newline.
    EXPECT_EQ(calls.substr(calls.find('|') + 1), address + "\n");
    EXPECT_EQ(address.rfind("http://", 0), 0u);
    EXPECT_NE(address.find("/redirect/webupdate.asp?Jahr=2010&NJ=J"), std::string::npos);
}
