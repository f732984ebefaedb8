// The DOM-with-XPath document: loading, selecting, reading text.
#include <gtest/gtest.h>

#include "platform/xml/xml.h"
#include "tests/support/TestMachine.h"

using plat::xml::XmlDocument;
using plat::xml::XPathError;

namespace {

// Collects Text() of each selected node in the order SelectNodes returns them, so every comparison
// checks the order as well.
std::vector<std::string> Texts(const XmlDocument& doc, std::string_view xpath) {
    std::vector<std::string> out;
    for (const auto& node : doc.SelectNodes(xpath)) out.push_back(node.Text());
    return out;
}

}  // namespace

TEST(XmlDocument, SelectsNodesInDocumentOrderAndReadsTheirText) {
    XmlDocument doc;
    ASSERT_TRUE(
        doc.LoadXml("<r><a k=\"1\">  eins <b>und</b> zwei\n</a><a k=\"2\"><![CDATA[<drei>]]></a>"
                    "<c><a k=\"1\">tief</a></c></r>"));
    // Text joins all descendant text and trims only the ends. " eins " + "und" + " zwei\n" gives
    // "eins und zwei". Predicates accept values in double quotes as well as in single quotes.
    EXPECT_EQ(Texts(doc, "//a[@k=\"1\"]"), (std::vector<std::string>{"eins und zwei", "tief"}));
    // CDATA comes back as its literal characters; the brackets inside are not parsed as markup.
    EXPECT_EQ(Texts(doc, "/r/a[@k='2']"), (std::vector<std::string>{"<drei>"}));
    // An attribute node's Text is its value and its Name is the attribute name.
    EXPECT_EQ(Texts(doc, "/r/a/@k"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(doc.SelectNodes("/r/a/@k").front().Name(), "k");
    // A union comes back in document order, not in the order of its parts.
    EXPECT_EQ(Texts(doc, "/r/c/a | /r/a[@k='2']"), (std::vector<std::string>{"<drei>", "tief"}));
    // A valid path that matches nothing gives an empty list, not an exception.
    EXPECT_TRUE(doc.SelectNodes("/r/x").empty());
}

// The depth checks that loading and reading text cope with a million levels. The root's text joins
// the innermost text and the sibling's in document order: "innen" then "aussen".
TEST(XmlDocument, TextOfElementsNestedAMillionDeep) {
    constexpr int kDepth = 1'000'000;
    std::string text = "<r>";
    for (int i = 0; i < kDepth; ++i) text += "<a>";
    text += "innen";
    for (int i = 0; i < kDepth; ++i) text += "</a>";
    text += "<b>aussen</b></r>";
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadXml(text));
    EXPECT_EQ(Texts(doc, "/r"), (std::vector<std::string>{"innenaussen"}));
}

// These are malformed, empty, or evaluate to a number or a string rather than to nodes.
// SelectNodes throws XPathError for all of them, unlike the empty result of a path that merely
// matches nothing.
TEST(XmlDocument, ExpressionsThatSelectNoNodesAreErrors) {
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadXml("<r/>"));
    for (const char* xpath : {"/r[", "count(/r)", "\"text\"", "", "/r/@"})
        EXPECT_THROW(doc.SelectNodes(xpath), XPathError) << xpath;
}

TEST(XmlDocument, FailedLoadsLeaveAnEmptyDocument) {
    testsupport::TestMachine machine;
    machine.WriteFile("C:\\data\\good.xml", "<r><a>1</a></r>");
    machine.WriteFile("C:\\data\\bad.xml", "<r><a>1</r>");
    machine.WriteFile("C:\\data\\empty.xml", "");
    XmlDocument doc;
    // The path differs in case from the one written, and it still loads.
    ASSERT_TRUE(doc.Load("c:\\DATA\\Good.xml"));
    EXPECT_EQ(doc.SelectNodes("/r/a").size(), 1u);
    // Malformed, empty, missing, on an unknown drive, and a folder. Each failed load must set
    // ParseError and drop the nodes of the earlier good load.
    for (const char* path : {"C:\\data\\bad.xml", "C:\\data\\empty.xml", "C:\\data\\missing.xml",
                             "Q:\\nowhere.xml", "C:\\data"}) {
        EXPECT_FALSE(doc.Load(path)) << path;
        EXPECT_FALSE(doc.ParseError().empty()) << path;
        EXPECT_TRUE(doc.SelectNodes("/r/a").empty()) << path;
    }
    // A document needs a root element, so bare text and a lone comment both fail to load.
    EXPECT_FALSE(doc.LoadXml("just text"));
    EXPECT_FALSE(doc.LoadXml("<!-- only a comment -->"));
}

TEST(XmlDocument, BytesThatAreNotInTheDeclaredEncodingAreNotLoaded) {
    struct Case {
        const char* what;
        std::string text;
        bool loads;
    } cases[] = {
        {"UTF-8 as declared", "<?xml version='1.0' encoding='utf-8'?><r>Gen\xC3\xA8ve</r>", true},
        {"Latin-1 bytes declared UTF-8", "<?xml version='1.0' encoding='utf-8'?><r>Gen\xE8ve</r>",
         false},
        {"Latin-1 bytes, no declaration", "<r>Gen\xE8ve</r>", false},
        {"Latin-1 bytes behind a UTF-8 BOM", "\xEF\xBB\xBF<r>Gen\xE8ve</r>", false},
        {"Latin-1 as declared", "<?xml version='1.0' encoding='ISO-8859-1'?><r>Gen\xE8ve</r>",
         true},
        {"UTF-16 declared in single bytes", "<?xml version='1.0' encoding='UTF-16'?><r/>", false},
        {"UTF-16 with a lone surrogate", std::string("\xFF\xFE<\0r\0>\0\x00\xD8<\0/\0r\0>\0", 18),
         false},
        {"UTF-16 with an odd last byte", std::string("\xFF\xFE<\0r\0/\0>\0\x20", 11), false},
        {"UTF-16 with a pair", std::string("\xFF\xFE<\0r\0>\0\x3D\xD8\x00\xDE<\0/\0r\0>\0", 20),
         true},
    };
    // One document is reused for every case, so a failed load must not leave the previous case's
    // root behind; the node count checks this.
    XmlDocument doc;
    for (const auto& c : cases) {
        // ParseError is streamed so that an unexpected outcome shows the parser's reason.
        EXPECT_EQ(doc.LoadXml(c.text), c.loads) << c.what << ": " << doc.ParseError();
        EXPECT_EQ(doc.SelectNodes("/r").size(), c.loads ? 1u : 0u) << c.what;
    }
}

TEST(XmlDocument, WindowsCodePageNamedInTheDeclaration) {
    XmlDocument doc;
    ASSERT_TRUE(doc.LoadXml(
        "<?xml version='1.0' encoding = 'CP1252' ?><r a=\"\xE9\">\x93Gen\xE8ve\x94</r>"));
    // The code-page bytes come back converted to UTF-8, both in element text and in the attribute
    // value. Spaces around the = of the declaration are accepted.
    EXPECT_EQ(doc.SelectNodes("/r").front().Text(), "\xE2\x80\x9CGen\xC3\xA8ve\xE2\x80\x9D");
    EXPECT_EQ(doc.SelectNodes("/r/@a").front().Text(), "\xC3\xA9");
    // Only the declaration at the very start counts.
    ASSERT_TRUE(doc.LoadXml("<r><!-- encoding=\"windows-1252\" -->Gen\xC3\xA8ve</r>"));
    // The bytes are read as UTF-8 here; the name inside the comment changes nothing.
    EXPECT_EQ(doc.SelectNodes("/r").front().Text(), "Gen\xC3\xA8ve");
}

// Any encoding the system's converter knows is read as declared; a name it does not know, or
// bytes that are no text in the named encoding, make the load fail, so that a caller can try
// another file rather than show wrong letters.
TEST(XmlDocument, EncodingsTheConverterKnows) {
    struct Case {
        const char* encoding;
        std::string bytes;     // the text of the root element, in that encoding
        const char* expected;  // as UTF-8; null: the file does not load
    } cases[] = {
        {"ISO-8859-15", "\xA4 \xBD", "\u20AC \u0153"},
        {"iso-8859-2",
         "\xA3\xF3"
         "d\xBC",
         "\u0141\u00F3d\u017A"},
        {"windows-1250", "\x8A\xE1rka \xB9", "\u0160\u00E1rka \u0105"},
        {"ISO_8859-1", "Gen\xE8ve", "Gen\u00E8ve"},
        {"Shift_JIS", "\x93\xFA\x96\x7B", "\u65E5\u672C"},
        {"US-ASCII", "Geneva", "Geneva"},
        {"US-ASCII", "Gen\xE8ve", nullptr},
        {"x-velquor-unknown", "Gen\xE8ve", nullptr},
        {"windows-1250", "\x81", nullptr},           // a byte the code page leaves undefined
        {"Shift_JIS", "\x93", nullptr},              // cut off within a character
        {"latin1//TRANSLIT", "Gen\xE8ve", nullptr},  // no encoding name at all
    };
    XmlDocument doc;
    for (const auto& c : cases) {
        // The same bytes go into an attribute value and into the element text, so both are checked
        // against the one expected string.
        const std::string text = std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                                 "\"?><r a=\"" + c.bytes + "\">" + c.bytes + "</r>";
        const std::string what = std::string(c.encoding) + " " + c.bytes;
        // ASSERT ends the test at the first mismatch; the checks below would otherwise read a
        // document left by another case.
        ASSERT_EQ(doc.LoadXml(text), c.expected != nullptr) << what << ": " << doc.ParseError();
        // A refused encoding or byte must also set ParseError and leave no root, so a caller can
        // tell the failure apart.
        if (!c.expected) {
            EXPECT_FALSE(doc.ParseError().empty()) << what;
            EXPECT_TRUE(doc.SelectNodes("/r").empty()) << what;
            continue;
        }
        EXPECT_EQ(doc.SelectNodes("/r").front().Text(), c.expected) << what;
        EXPECT_EQ(doc.SelectNodes("/r/@a").front().Text(), c.expected) << what;
    }
}
