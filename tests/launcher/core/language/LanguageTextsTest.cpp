// The built-in texts, the language file and the system language.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "launcher/core/LauncherState.h"
#include "launcher/core/language/LanguageTexts.h"
#include "tests/support/LauncherTest.h"
#include "tests/support/TestMachine.h"

namespace {

// The program folder, which GetXmlText searches for SprachWahl.xml before the data folder. The
// trailing backslash matters because the tests append the file name directly.
constexpr const char* kProgramFolder = "C:\\Program Files (x86)\\Velquor\\";
// The data folder, the second place the language file is looked for. It is used only when the
// program folder yields no usable file.
constexpr const char* kDataFolder = "C:\\ProgramData\\Velquor\\";

// Reads the language file that ships with the program from the host path the build passes in as a
// macro, so the shipped texts are checked rather than copies of them.
std::string ShippedLanguageFile() { return testsupport::ReadHostFile(VELQUOR_LANGUAGE_FILE); }

// A language file with the given "elements" blocks.
std::string LanguageFile(const std::string& elements) {
    // Wraps the given blocks in the XML declaration and the root element the reader expects. The
    // "other root element" case below shows that a different root gives empty texts.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<velquor>\n" + elements + "</velquor>\n";
}

// Builds one elements block with a German (sprache 1) and a French (sprache 2) entry, and no
// Italian one, so language 3 finds nothing in such files. Key and texts go in as they are, so they
// must already be valid XML text.
std::string Entry(const std::string& key, const std::string& de, const std::string& fr) {
    return "  <elements name=\"" + key + "\">\n    <element sprache=\"1\">" + de +
           "</element>\n    <element sprache=\"2\">" + fr + "</element>\n  </elements>\n";
}

// Each test starts from the folders and language set in SetUp, and the base fixture provides the
// test machine that GetXmlText reads files from.
class LanguageTexts : public testsupport::LauncherTest {
  protected:
    // GetXmlText builds its file paths from strPfad and strDBPfad, and a language argument of 0
    // resolves to intSprache. These must therefore be set before any lookup.
    void SetUp() override {
        Launcher.strPfad = kProgramFolder;
        Launcher.strDBPfad = kDataFolder;
        // German is the current language, so a lookup with language 0 in any test that does not
        // change it means German.
        Launcher.intSprache = 1;
    }
};

}  // namespace

// GetText serves the texts compiled into the launcher. The expected strings are compared byte for
// byte, so stray blanks, apostrophes and the no-break space must match exactly.
TEST_F(LanguageTexts, BuiltInTextsAsTheUsersKnowThem) {
    struct Case {
        const char* key;
        std::int16_t language;
        std::string text;
    } cases[] = {
        {"Steuerjahr", 1, "Steuerjahr"},
        {"Steuerjahr", 2, "P\xC3\xA9riode fiscale"},
        {"AG", 3, "Argovia"},
        {"SG", 1, "St.Gallen"},
        {"Steuererkl\xC3\xA4rung", 2,
         "D\xC3\xA9"
         "claration d'mp\xC3\xB4t"},
        {"Steuererkl\xC3\xA4rung", 3, "Dichiarazione d'mposta"},
        {"btnAbbrechen", 3, "&Esci"},
        {"NotAvailable", 1, "1"},
        {"NotAvailable", 2, "2"},
        {"NotAvailable", 3, "3"},
        // The Italian migration texts are the French ones.
        {"Datenmigration", 3, "Voulez-vous d\xC3\xA9marrer la migration d'norvexa dans Velquor ?"},
        {"Datenmigrationabgeschlossen", 3, "La migration d'norvexa s'est faite correctement"},
        // Trailing blanks and the no-break space belong to the texts.
        {"nichtmoeglich", 2,
         "Erreur lors du t\xC3\xA9l\xC3\xA9"
         "chargement\xC2\xA0"},
        {"nichtmoeglich", 1, "Fehler beim Herunterladen"},
        {"Webupdate Start2", 1,
         "Falls Sie Velquor im Netzwerk verwenden, stellen Sie bitte sicher, dass keine weiteren "
         "Benutzer aktiv sind. "},
        {"Webupdate Start2", 2,
         "Si vous employez ce programme sur le r\xC3\xA9seau, veuillez vous assurer qu'aucun autre "
         "utilisateur emploie ce programme."},
        {"ausfuehren", 1, "{velquor} ausf\xC3\xBChren"},
        {"defnochnichtvorhandentitel", 2, "Gestionnaire de mise \xC3\xA0 jour"},
        // Keys compare whole and with regard to case; languages are 1 to 3 only.
        {"ag", 1, ""},
        {"AG ", 1, ""},
        {"", 1, ""},
        {"AG", 4, ""},
        {"AG", -1, ""},
        {"Login", 1, ""},
    };
    // The key and language are streamed into the failure message, so a failing row can be told
    // apart from the others in the table.
    for (const Case& c : cases)
        EXPECT_EQ(GetText(c.key, c.language), c.text) << c.key << " / " << c.language;
}

// The notice uses bare carriage returns as line breaks. Four of them, two in a row before the last
// sentence, give five lines, one of them empty.
TEST_F(LanguageTexts, VirtualizationNoticeIsFiveLinesJoinedByCarriageReturns) {
    const std::string de = GetText("Virtualisierung", 1);
    EXPECT_EQ(de,
              "Velquor hat festgestellt, dass die Datenbanken vom Betriebsystem virtualisiert "
              "wurden, \rda die Datenbanken an einem Ort ohne ausreichende Berechtigungen "
              "installiert wurden.\rDas Problem wurde nun automatisch behoben.\r\rUm den Vorgang "
              "abzuschliessen, ben\xC3\xB6tigt Velquor eine Administrationsberechtigungen.");
    const std::string fr = GetText("Virtualisierung", 2);
    // Only a fragment of the French text is pinned, to check where its line break falls inside the
    // sentence.
    EXPECT_NE(fr.find("d 'exploitation car le chemin de base de donn\xC3\xA9"
                      "es se r\xC3\xA9"
                      "f\xC3\xA8re au r\xC3\xA9pertoire o\xC3\xB9 il n\xE2\x80\x99y a\r"),
              std::string::npos);
    const std::string it = GetText("Virtualisierung", 3);
    // The Italian fragment covers the empty line made by the two adjacent carriage returns, and
    // the double blank before the name.
    EXPECT_NE(it.find("sufficienti.\rIl problema ora \xC3\xA8 risolto automaticamente.\r\rPer "
                      "completare il processo,  Velquor"),
              std::string::npos);
    // All three languages must keep the same layout: exactly four '\r' and no '\n' that would add
    // a line.
    for (const std::string& text : {de, fr, it}) {
        EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 4);
        EXPECT_EQ(text.find('\n'), std::string::npos);
    }
}

// Language 0 is resolved against Launcher.intSprache on each call and is not cached, so changing
// intSprache between calls switches the result at once.
TEST_F(LanguageTexts, LanguageZeroFollowsTheCurrentLanguageAtEachCall) {
    Launcher.intSprache = 2;
    EXPECT_EQ(GetText("GE", 0), "Gen\xC3\xA8ve");
    Launcher.intSprache = 3;
    EXPECT_EQ(GetText("GE", 0), "Ginevra");
    // A current language of 0 is outside 1 to 3, so even language 0 finds nothing.
    Launcher.intSprache = 0;
    EXPECT_EQ(GetText("GE", 0), "");
}

// LC_ALL overrides the other locale variables, so setting it alone picks the locale. Only the
// language part before "_" matters: de, fr and it keep their code, and any other language, "C" or
// an empty locale gives "de".
TEST_F(LanguageTexts, SystemLanguageFromTheLocale) {
    struct Case {
        const char* locale;
        const char* code;
    } cases[] = {
        {"de_CH.UTF-8", "de"},
        {"de_DE.UTF-8", "de"},
        {"de_AT.UTF-8", "de"},
        {"fr_CH.UTF-8", "fr"},
        {"fr_FR.UTF-8", "fr"},
        {"fr_BE.UTF-8", "fr"},
        {"it_CH.UTF-8", "it"},
        {"it_IT.UTF-8", "it"},
        {"de_LU.UTF-8", "de"},
        {"de_LI.UTF-8", "de"},
        {"fr_CA.UTF-8", "fr"},
        {"fr_LU.UTF-8", "fr"},
        {"fr_MC.UTF-8", "fr"},
        {"it_IT@euro", "it"},
        {"es_ES.UTF-8", "de"},
        {"rm_CH.UTF-8", "de"},
        {"en_US.UTF-8", "de"},
        {"C", "de"},
        {"", "de"},
    };
    // The old value is copied into keep because setenv may overwrite the string getenv returned.
    // Restoring it afterwards keeps the locale from leaking into later tests.
    const char* saved = std::getenv("LC_ALL");
    std::string keep = saved ? saved : "";
    for (const Case& c : cases) {
        ::setenv("LC_ALL", c.locale, 1);
        EXPECT_EQ(GetSystemLanguage(), c.code) << c.locale;
    }
    // If LC_ALL was not set before, it is removed again rather than left set to an empty string,
    // which is itself one of the cases above.
    if (saved)
        ::setenv("LC_ALL", keep.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

// Only the data folder holds a file at first, so the search falls through the program folder to
// it.
TEST_F(LanguageTexts, LanguageFileFromTheProgramFolderBeforeTheDataFolder) {
    machine.WriteFile(std::string(kDataFolder) + "SprachWahl.xml",
                      LanguageFile(Entry("Login", "Daten-Anmeldung",
                                         "Connexion (donn\xC3\xA9"
                                         "es)")));
    EXPECT_EQ(GetXmlText("Login", 1), "Daten-Anmeldung");

    // Once loaded, the file stays: a program-folder file that appears later is not read.
    machine.WriteFile(std::string(kProgramFolder) + "SprachWahl.xml",
                      LanguageFile(Entry("Login", "Programm-Anmeldung", "Connexion")));
    // The program-folder file exists now, but the document loaded by the first lookup is kept for
    // all later lookups.
    EXPECT_EQ(GetXmlText("Login", 1), "Daten-Anmeldung");

    // Clearing both the loaded document and the flag makes the next lookup search the folders
    // again, and then the program folder comes first.
    Launcher.objSprachWahl.reset();
    Launcher.blnSprachWahlLoaded = false;
    EXPECT_EQ(GetXmlText("Login", 1), "Programm-Anmeldung");
}

// When neither folder holds a file, the lookup returns "" without setting the loaded flag. That is
// why a file written later is still found.
TEST_F(LanguageTexts, WithoutAFileEveryLookupTriesAgain) {
    EXPECT_EQ(GetXmlText("Login", 1), "");
    EXPECT_FALSE(Launcher.blnSprachWahlLoaded);
    EXPECT_EQ(GetXmlText("Login", 2), "");
    machine.WriteFile(std::string(kDataFolder) + "SprachWahl.xml",
                      LanguageFile(Entry("Login", "Anmeldung", "Connexion")));
    EXPECT_EQ(GetXmlText("Login", 2), "Connexion");
    EXPECT_TRUE(Launcher.blnSprachWahlLoaded);
}

// Each case starts with no cached document and neither file present. A program-folder file that
// fails to load must not stop the data-folder file from being read.
TEST_F(LanguageTexts, BrokenFilesGiveEmptyTextsAndTheOtherFolderIsTried) {
    const std::string good = LanguageFile(Entry("Login", "Anmeldung", "Connexion"));
    struct Case {
        const char* what;
        std::string program;  // empty: no file
        std::string data;
        std::string expected;
    } cases[] = {
        {"ill-formed program file, good data file", "<velquor><elements name=\"Login\">", good,
         "Anmeldung"},
        {"binary junk in the program folder", std::string("\x00\xFF\xFE junk", 8), good,
         "Anmeldung"},
        {"empty program file", " ", good, "Anmeldung"},
        {"both ill-formed", "<velquor>", "<?xml version=\"1.0\"?>", ""},
        {"other root element",
         "<texte><elements name=\"Login\"><element sprache=\"1\">x</element>"
         "</elements></texte>",
         "", ""},
        // Well-formed, but the bytes are not in the encoding the file declares.
        {"Windows-1252 bytes in a file that declares UTF-8",
         LanguageFile(Entry("Login", "Anmeldung f\xFCr", "Connexion")), good, "Anmeldung"},
        {"Windows-1252 bytes in a file without a declaration",
         "<velquor>" +
             Entry("Login",
                   "Gr\xFC"
                   "ezi",
                   "Connexion") +
             "</velquor>",
         good, "Anmeldung"},
        {"a lone surrogate in a UTF-16 file", std::string("\xFF\xFE<\0v\0\x00\xD8>\0", 10), good,
         "Anmeldung"},
        // A file in an encoding the reader does not know would show wrong letters.
        {"an encoding the reader does not know",
         "<?xml version=\"1.0\" encoding=\"x-velquor-7\"?><velquor>" +
             Entry("Login", "Anmeldung im Programmordner", "Connexion") + "</velquor>",
         good, "Anmeldung"},
        {"bytes the declared code page leaves undefined",
         "<?xml version=\"1.0\" encoding=\"windows-1250\"?><velquor>" +
             Entry("Login", "Anmeldung \x81", "Connexion") + "</velquor>",
         good, "Anmeldung"},
    };
    // The cached document and both files are cleared before each case, so one case's file cannot
    // answer for the next.
    for (const Case& c : cases) {
        Launcher.objSprachWahl.reset();
        Launcher.blnSprachWahlLoaded = false;
        std::error_code ec;
        // The error_code overload keeps remove from throwing when the file is absent, which is the
        // usual situation here.
        std::filesystem::remove(machine.Host(std::string(kProgramFolder) + "SprachWahl.xml"), ec);
        std::filesystem::remove(machine.Host(std::string(kDataFolder) + "SprachWahl.xml"), ec);
        // Only an empty string means "no file". The "empty program file" case uses a single blank
        // so that a file is still written.
        if (!c.program.empty())
            machine.WriteFile(std::string(kProgramFolder) + "SprachWahl.xml", c.program);
        if (!c.data.empty()) machine.WriteFile(std::string(kDataFolder) + "SprachWahl.xml", c.data);
        EXPECT_EQ(GetXmlText("Login", 1), c.expected) << c.what;
    }
}

// The file holds a key twice and an element twice within one key, so the expected values show
// which of the matches is taken. "Leer" also checks that the surrounding white space is trimmed
// and that &amp; becomes "&".
TEST_F(LanguageTexts, LookupsInTheLoadedFile) {
    machine.WriteFile(
        std::string(kProgramFolder) + "SprachWahl.xml",
        LanguageFile(Entry("Login", "Anmeldung", "Connexion") +
                     Entry("Doppelt", "erster", "premier") + Entry("Doppelt", "zweiter", "second") +
                     "  <elements name=\"NurDeutsch\"><element sprache=\"1\">nur deutsch</element>"
                     "</elements>\n"
                     "  <elements name=\"Leer\"><element sprache=\"1\">\n   Ab&amp;brechen  \n"
                     "  </element><element sprache=\"1\">spaeter</element></elements>\n"));
    Launcher.intSprache = 1;
    EXPECT_EQ(GetXmlText("Login", 0), "Anmeldung");
    Launcher.intSprache = 2;  // a language switch takes effect at the next lookup, without a reload
    // The pointer is kept to show that the next lookup, made in another language, reuses the
    // loaded document instead of reading the file again.
    const auto* loaded = Launcher.objSprachWahl.get();
    EXPECT_EQ(GetXmlText("Login", 0), "Connexion");
    EXPECT_EQ(Launcher.objSprachWahl.get(), loaded);

    struct Case {
        const char* key;
        std::int16_t language;
        const char* text;
    } cases[] = {
        {"Doppelt", 1, "erster"},  // the first in document order
        {"Doppelt", 2, "premier"},
        {"NurDeutsch", 2, ""},  // no fallback to another language
        {"NurDeutsch", 3, ""},
        {"Leer", 1, "Ab&brechen"},  // white space around the text is not part of it
        {"login", 1, ""},           // keys compare with regard to case
        {"Login", 4, ""},
        {"Log\"in", 1, ""},  // a key that breaks the expression
        {"", 1, ""},
    };
    // A key with a double quote must yield an empty text and must not throw, even though it breaks
    // the lookup expression built from it.
    for (const Case& c : cases)
        EXPECT_EQ(GetXmlText(c.key, c.language), c.text) << c.key << " / " << c.language;
}

// Every listed key must have a non-empty text in each of the three languages. The count of
// matching nodes also catches duplicates, which would make later entries unreachable.
TEST_F(LanguageTexts, ShippedLanguageFileHoldsEveryKeyInEveryLanguage) {
    machine.WriteFile(std::string(kProgramFolder) + "SprachWahl.xml", ShippedLanguageFile());
    const char* keys[] = {"Meldung nicht mehr anzeigen",
                          "btnAbbrechen",
                          "btnAbbruch",
                          "btnWiederholen",
                          "btnIgnorieren",
                          "btnJa",
                          "btnNein",
                          "btnJaAlle",
                          "btnNeinAlle",
                          "btnSendeBericht",
                          "Login",
                          "Benutzername",
                          "Passwort",
                          "Altes Passwort",
                          "Neues Passwort",
                          "Es gibt keinen Benutzer mit dem Namen",
                          "Das Benutzerkonto wurde deaktiviert.",
                          "Das Benutzerkonto wurde gesperrt.",
                          "Sie m\xC3\xBCssen einen Benutzernamen eingeben",
                          "Sie haben nicht das richtige Password eingegeben!",
                          "Anzahl der verbleibenden Versuche:",
                          "Es sind nur Kennw\xC3\xB6rter mit mindestens 6 Zeichen zugelassen",
                          "Sie m\xC3\xBCssen Ihr Kennwort \xC3\xA4ndern",
                          "Passwort best\xC3\xA4tigen",
                          "Passwort erneut eingeben",
                          "AchtungPasswort!",
                          "Falsches Passwort",
                          "msgGesperrt",
                          "msgReperatur",
                          "Datei nicht gefunden",
                          "NotAvailable"};
    for (const char* key : keys) {
        for (std::int16_t language : {1, 2, 3}) {
            std::string text = GetXmlText(key, language);
            EXPECT_FALSE(text.empty()) << key << " / " << language;
            // Each key stands once, so no later entry is silently shadowed.
            std::string xpath = std::string("/velquor/elements[@name=\"") + key +
                                "\"]/element[@sprache=\"" + std::to_string(language) + "\"]";
            // The lookup just made has loaded the file, so objSprachWahl is set. None of the
            // listed keys contains a double quote, so the built expression stays valid.
            EXPECT_EQ(Launcher.objSprachWahl->SelectNodes(xpath).size(), 1u)
                << key << " / " << language;
        }
    }
    EXPECT_EQ(GetXmlText("Login", 1), "Anmeldung");
    // Spot checks with exact texts, including a multi-byte letter right after the "&" in the
    // Italian caption.
    EXPECT_EQ(GetXmlText("btnJa", 3), "&S\xC3\xAC");
    // The module download reads a version without a point as "unknown"; so must this text be.
    for (std::int16_t language : {1, 2, 3})
        EXPECT_EQ(GetXmlText("NotAvailable", language).find('.'), std::string::npos);
}

// The message box shows these captions side by side on its buttons; within one button set no
// two may share an access key, or Alt+letter reaches only one of them.
TEST_F(LanguageTexts, ShippedButtonCaptionsOfOneButtonSetHaveDistinctAccessKeys) {
    // Reads the shipped file so the check covers the real captions in every language.
    machine.WriteFile(std::string(kProgramFolder) + "SprachWahl.xml", ShippedLanguageFile());
    // Indexed by button code. Code 0 is unused and code 1 is the fixed "&OK" caption, so both have
    // no key. For example, code 6 is btnJa and code 7 is btnNein.
    const char* captionKey[] = {nullptr,          nullptr,         "btnAbbrechen",   "btnAbbruch",
                                "btnWiederholen", "btnIgnorieren", "btnJa",          "btnNein",
                                "btnJaAlle",      "btnNeinAlle",   "btnSendeBericht"};
    // Each inner list is one combination of buttons shown together. For example {6, 7, 2} is Yes,
    // No and the btnAbbrechen caption.
    const std::vector<std::vector<int>> buttonSets = {
        {1},    {1, 2},    {3, 4, 5},    {6, 7, 2}, {6, 7},
        {4, 2}, {6, 8, 7}, {6, 8, 7, 9}, {1, 10},   {3, 4, 5, 10}};
    // The access key: the character after the first single "&", folded to lower case.
    auto accessKey = [](const std::string& caption) -> std::string {
        // The loop stops one character before the end because an "&" in the last position has no
        // character to mark.
        for (std::size_t i = 0; i + 1 < caption.size(); ++i) {
            if (caption[i] != '&') continue;
            // A doubled "&&" stands for a literal ampersand, so both characters are skipped and
            // the search goes on after them.
            if (caption[i + 1] == '&') {
                ++i;
                continue;
            }
            // The marked character may span several UTF-8 bytes. Continuation bytes match
            // 10xxxxxx, so they are counted to take the whole letter. For example, after "&" in
            // "&S" followed by an accented letter, only "S" is taken.
            std::size_t len = 1;
            while (i + 1 + len < caption.size() && (caption[i + 1 + len] & 0xC0) == 0x80) ++len;
            std::string key = caption.substr(i + 1, len);
            // Only single-byte letters are folded to lower case. A multi-byte letter is compared
            // as it stands.
            if (len == 1)
                key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
            return key;
        }
        // A caption without an access key gives an empty key, which the ASSERT below reports as a
        // failure.
        return {};
    };
    for (std::int16_t language : {1, 2, 3}) {
        for (const auto& set : buttonSets) {
            std::map<std::string, std::string> seen;
            for (int code : set) {
                const std::string caption =
                    code == 1 ? "&OK" : GetXmlText(captionKey[code], language);
                const std::string key = accessKey(caption);
                ASSERT_FALSE(key.empty()) << caption << " / " << language;
                // emplace fails when the key was already seen. The iterator then points at the
                // earlier caption, which is named in the failure message.
                auto [it, fresh] = seen.emplace(key, caption);
                EXPECT_TRUE(fresh) << "\"" << caption << "\" and \"" << it->second
                                   << "\" share an access key in language " << language;
            }
        }
    }
}

// Each case declares its encoding in a different way: by an XML declaration, a UTF-8 byte-order
// mark, or UTF-16 with a declaration. All must give the same UTF-8 text.
TEST_F(LanguageTexts, LanguageFilesInTheEncodingsTheyDeclare) {
    struct Case {
        const char* what;
        std::string file;
    } cases[] = {
        {"ISO-8859-1",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><velquor><elements "
         "name=\"k\"><element sprache=\"1\">Z\xFCrich</element></elements></velquor>"},
        {"UTF-8 with BOM",
         "\xEF\xBB\xBF<velquor><elements name=\"k\"><element "
         "sprache=\"1\">Z\xC3\xBCrich</element></elements></velquor>"},
        {"UTF-16 with BOM",
         testsupport::Utf16leFile("<?xml version=\"1.0\" encoding=\"UTF-16\"?><velquor><elements "
                                  "name=\"k\"><element sprache=\"1\">Z&#252;rich</element>"
                                  "</elements></velquor>")},
        // Written on Windows in its Western code page; "\x92" is its typographic apostrophe.
        {"Windows-1252",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><velquor><elements "
         "name=\"k\"><element sprache=\"1\">Z\xFCrich</element></elements><elements "
         "name=\"q\"><element sprache=\"1\">n\x92y \x80</element></elements></velquor>"},
    };
    // The cache is cleared so that each case's file is actually loaded instead of the previous one
    // being reused.
    for (const Case& c : cases) {
        Launcher.objSprachWahl.reset();
        Launcher.blnSprachWahlLoaded = false;
        machine.WriteFile(std::string(kProgramFolder) + "SprachWahl.xml", c.file);
        EXPECT_EQ(GetXmlText("k", 1), "Z\xC3\xBCrich") << c.what;
    }
    // The last file loaded is the Windows one.
    EXPECT_EQ(GetXmlText("q", 1), "n\xE2\x80\x99y \xE2\x82\xAC");

    // Code pages of other lands: the same byte is another letter in each.
    struct Other {
        const char* encoding;
        const char* expected;  // "\xA4 \xB9 \xBC" read in that encoding
    } others[] = {
        {"ISO-8859-15", "\u20AC \u00B9 \u0152"},
        {"windows-1250", "\u00A4 \u0105 \u013D"},
        {"ISO-8859-2", "\u00A4 \u0161 \u017A"},
    };
    // The same three bytes are stored under three declared encodings. The different expected
    // results show that the reader decodes by the declaration and does not assume one fixed code
    // page.
    for (const Other& o : others) {
        Launcher.objSprachWahl.reset();
        Launcher.blnSprachWahlLoaded = false;
        machine.WriteFile(std::string(kProgramFolder) + "SprachWahl.xml",
                          std::string("<?xml version=\"1.0\" encoding=\"") + o.encoding +
                              "\"?><velquor><elements name=\"k\"><element sprache=\"1\">"
                              "\xA4 \xB9 \xBC</element></elements></velquor>");
        EXPECT_EQ(GetXmlText("k", 1), o.expected) << o.encoding;
    }
}
