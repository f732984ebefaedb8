#include "platform/xml/xml.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <pugixml.hpp>

#include "platform/files/files.h"
#include "platform/machine/encoding.h"

namespace plat::xml {

struct XmlDocument::Impl {
    pugi::xml_document doc;
};

XmlDocument::XmlDocument() : impl_(std::make_unique<Impl>()) {}
XmlDocument::~XmlDocument() = default;

namespace {

std::string Describe(const pugi::xml_parse_result& r) {
    return std::string(r.description()) + " at offset " + std::to_string(r.offset);
}

// A document must have an element at its root to count as loaded, as MSXML requires.
bool HasRootElement(const pugi::xml_document& doc) {
    return static_cast<bool>(doc.document_element());
}

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration;

// The encoding that the XML declaration at the very start of the text names, in small letters;
// empty when there is no declaration or it names none.
std::string DeclaredEncoding(std::string_view text) {
    if (!text.starts_with("<?xml")) return {};
    std::string_view decl = text.substr(0, text.find("?>"));
    std::size_t at = decl.find("encoding");
    if (at == std::string_view::npos) return {};
    at = decl.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string_view::npos || decl[at] != '=') return {};
    at = decl.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || (decl[at] != '"' && decl[at] != '\'')) return {};
    std::size_t end = decl.find(decl[at], at + 1);
    if (end == std::string_view::npos) return {};
    std::string name(decl.substr(at + 1, end - at - 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// UTF-16 code units (big- or little-endian) that pair every surrogate and leave no byte over.
bool IsValidUtf16(std::string_view bytes, bool bigEndian) {
    if (bytes.size() % 2) return false;
    const auto unit = [&](std::size_t k) {
        const auto a = static_cast<unsigned char>(bytes[2 * k]);
        const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    const std::size_t units = bytes.size() / 2;
    for (std::size_t k = 0; k < units; ++k) {
        const int u = unit(k);
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 == units || unit(k + 1) < 0xDC00 || unit(k + 1) > 0xDFFF) return false;
            ++k;
        }
    }
    return true;
}

// Why the bytes are not in the encoding that their byte-order mark or declaration names (no
// declaration: UTF-8); empty when they are. Such a file is damaged: read anyway, it would hand
// out texts that are no valid text at all.
std::string EncodingMismatch(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return plat::text::IsValidUtf8(text.substr(3)) ? "" : "bytes that are no valid UTF-8";
    const bool le = text.starts_with("\xFF\xFE") || text.starts_with(std::string_view("<\0", 2));
    const bool be = text.starts_with("\xFE\xFF") || text.starts_with(std::string_view("\0<", 2));
    if (le || be) {
        const std::size_t skip =
            text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ? 2 : 0;
        return IsValidUtf16(text.substr(skip), be) ? "" : "bytes that are no valid UTF-16";
    }
    const std::string declared = DeclaredEncoding(text);
    if (declared.empty() || declared == "utf-8" || declared == "utf8")
        return plat::text::IsValidUtf8(text) ? "" : "bytes that are no valid UTF-8";
    if (declared.starts_with("utf-16") || declared.starts_with("utf-32") || declared == "ucs-2")
        return "a declared encoding of " + declared + " in a file of single bytes";
    return {};
}

}  // namespace

bool XmlDocument::Parse(std::string_view text) {
    impl_->doc.reset();
    if (std::string why = EncodingMismatch(text); !why.empty()) {
        parseError_ = "the text holds " + why;
        return false;
    }
    // pugixml knows UTF-8, UTF-16, UTF-32 and Latin-1 by two of its names, and reads every other
    // declared encoding as UTF-8: its letters would come out wrong. Those go through the system's
    // converter first; an encoding that it does not know either makes the load fail.
    pugi::xml_parse_result r;
    const std::string encoding = DeclaredEncoding(text);
    if (encoding.empty() || encoding == "utf-8" || encoding == "utf8") {
        r = impl_->doc.load_buffer(text.data(), text.size(), kParseOptions);
    } else {
        std::optional<std::string> utf8;
        // Windows' Western code page as Windows reads it, with the bytes it leaves undefined
        // (iconv refuses those), as everywhere else in the system.
        if (encoding == "windows-1252" || encoding == "cp1252" || encoding == "x-cp1252")
            utf8 = plat::text::Cp1252ToUtf8(text);
        else
            utf8 = plat::text::ToUtf8(text, encoding);
        if (!utf8) {
            parseError_ = "the text is not in its declared encoding " + encoding +
                          ", or that encoding is unknown";
            return false;
        }
        r = impl_->doc.load_buffer(utf8->data(), utf8->size(), kParseOptions, pugi::encoding_utf8);
    }
    if (!r || !HasRootElement(impl_->doc)) {
        parseError_ = r ? "no root element" : Describe(r);
        impl_->doc.reset();
        return false;
    }
    parseError_.clear();
    return true;
}

bool XmlDocument::Load(std::string_view windowsPath) {
    impl_->doc.reset();
    auto host = files::ResolveForRead(windowsPath);
    if (!host) {
        parseError_ = "path not found";
        return false;
    }
    std::error_code ec;
    std::ifstream in(*host, std::ios::binary);
    if (!in || std::filesystem::is_directory(*host, ec)) {
        parseError_ = "file cannot be read";
        return false;
    }
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        parseError_ = "file cannot be read";
        return false;
    }
    return Parse(bytes);
}

bool XmlDocument::LoadXml(std::string_view text) { return Parse(text); }

std::vector<XmlNode> XmlDocument::SelectNodes(std::string_view xpath) const {
    pugi::xpath_node_set set;
    try {
        pugi::xpath_query query(std::string(xpath).c_str());
        if (query.return_type() != pugi::xpath_type_node_set)
            throw XPathError("the expression does not select nodes");
        set = query.evaluate_node_set(impl_->doc);
    } catch (const pugi::xpath_exception& e) {
        throw XPathError(e.what());
    }
    set.sort();
    std::vector<XmlNode> out;
    out.reserve(set.size());
    for (const pugi::xpath_node& n : set) {
        XmlNode node;
        node.node_ = n.node().internal_object();
        node.attribute_ = n.attribute().internal_object();
        out.push_back(node);
    }
    return out;
}

namespace {

// Walks down and back up by the tree's own links rather than by recursion: a file may nest
// elements deeper than any stack.
void AppendText(pugi::xml_node top, std::string& out) {
    pugi::xml_node n = top.first_child();
    while (n) {
        const pugi::xml_node_type type = n.type();
        if (type == pugi::node_pcdata || type == pugi::node_cdata) out += n.value();
        if (type == pugi::node_element && n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n != top && !n.next_sibling()) n = n.parent();
        if (n == top) break;
        n = n.next_sibling();
    }
}

// The pugixml objects behind a node; the node keeps them as opaque pointers so that its header
// needs no pugixml.
pugi::xml_node AsNode(const void* p) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}

pugi::xml_attribute AsAttribute(const void* p) {
    return pugi::xml_attribute(static_cast<pugi::xml_attribute_struct*>(const_cast<void*>(p)));
}

std::string TrimXmlSpace(std::string s) {
    const char* ws = " \t\r\n";
    std::size_t first = s.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    std::size_t last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

}  // namespace

std::string XmlNode::Text() const {
    if (attribute_) return AsAttribute(attribute_).value();
    const pugi::xml_node n = AsNode(node_);
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
        return TrimXmlSpace(n.value());
    std::string out;
    AppendText(n, out);
    return TrimXmlSpace(std::move(out));
}

std::string XmlNode::Name() const {
    return attribute_ ? AsAttribute(attribute_).name() : AsNode(node_).name();
}

}  // namespace plat::xml
