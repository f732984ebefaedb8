#pragma once
// An XML document with XPath selection in the shape the programs used from MSXML's DOM:
// create an empty document, load a file into it, select nodes by an XPath expression, read a
// node's text.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat::xml {

class XmlNode;

class XmlDocument {
  public:
    XmlDocument();
    ~XmlDocument();
    XmlDocument(const XmlDocument&) = delete;
    XmlDocument& operator=(const XmlDocument&) = delete;

    // Loads a file (a Windows path, seen through its VirtualStore copy where Windows would show
    // that) and replaces the content. False, with the document left empty, when the file
    // cannot be read or is not well-formed XML; ParseError then says why. The encoding is taken
    // from the byte order mark or the declaration (UTF-8, UTF-16, Windows-1252, and every other
    // encoding the system's converter knows); an encoding it does not know, and bytes that are
    // not in the encoding (invalid UTF-8, a lone UTF-16 surrogate, a byte the code page leaves
    // undefined), make the load fail like ill-formed XML.
    bool Load(std::string_view windowsPath);
    // Loads from text in memory, same rules.
    bool LoadXml(std::string_view text);
    const std::string& ParseError() const { return parseError_; }

    // The nodes that an XPath 1.0 expression selects, in document order. Throws XPathError
    // when the expression does not parse or cannot be evaluated to a node set.
    std::vector<XmlNode> SelectNodes(std::string_view xpath) const;

  private:
    bool Parse(std::string_view text);

    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string parseError_;
};

class XPathError : public std::exception {
  public:
    explicit XPathError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// A node of a document; valid while the document lives and is not loaded again.
class XmlNode {
  public:
    // The text content, as MSXML's "text" gives it: the text of the node and all nodes below
    // it joined, with leading and trailing white space removed. Attribute nodes give their
    // value.
    std::string Text() const;
    std::string Name() const;

  private:
    friend class XmlDocument;
    const void* node_ = nullptr;       // pugi::xml_node_struct*
    const void* attribute_ = nullptr;  // pugi::xml_attribute_struct*
};

}  // namespace plat::xml
