#include "platform/xml/xml.h"

#include <pugixml.hpp>

#include "platform/files/files.h"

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

}  // namespace

bool XmlDocument::Load(std::string_view windowsPath) {
    impl_->doc.reset();
    auto host = files::ResolveForRead(windowsPath);
    if (!host) {
        parseError_ = "path not found";
        return false;
    }
    pugi::xml_parse_result r = impl_->doc.load_file(host->c_str(), kParseOptions);
    if (!r) {
        parseError_ = Describe(r);
        impl_->doc.reset();
        return false;
    }
    if (!HasRootElement(impl_->doc)) {
        parseError_ = "no root element";
        impl_->doc.reset();
        return false;
    }
    parseError_.clear();
    return true;
}

bool XmlDocument::LoadXml(std::string_view text) {
    impl_->doc.reset();
    pugi::xml_parse_result r = impl_->doc.load_buffer(text.data(), text.size(), kParseOptions);
    if (!r || !HasRootElement(impl_->doc)) {
        parseError_ = r ? "no root element" : Describe(r);
        impl_->doc.reset();
        return false;
    }
    parseError_.clear();
    return true;
}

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

void AppendText(pugi::xml_node node, std::string& out) {
    for (pugi::xml_node child : node.children()) {
        switch (child.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata:
                out += child.value();
                break;
            case pugi::node_element:
                AppendText(child, out);
                break;
            default:
                break;
        }
    }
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
    if (attribute_) {
        pugi::xml_attribute a(
            static_cast<pugi::xml_attribute_struct*>(const_cast<void*>(attribute_)));
        return a.value();
    }
    pugi::xml_node n(static_cast<pugi::xml_node_struct*>(const_cast<void*>(node_)));
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
        return TrimXmlSpace(n.value());
    std::string out;
    AppendText(n, out);
    return TrimXmlSpace(std::move(out));
}

std::string XmlNode::Name() const {
    if (attribute_) {
        pugi::xml_attribute a(
            static_cast<pugi::xml_attribute_struct*>(const_cast<void*>(attribute_)));
        return a.name();
    }
    pugi::xml_node n(static_cast<pugi::xml_node_struct*>(const_cast<void*>(node_)));
    return n.name();
}

}  // namespace plat::xml
