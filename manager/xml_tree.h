// Element tree for the two server configuration files. Text and tail are kept
// as separate strings so that re-indenting and rewriting reproduce the layout
// the servers and operators already know, byte for byte.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct XmlElement {
    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;   // character data between the start tag and the first child
    std::string tail;   // character data after the end tag, up to the next tag
    std::vector<XmlElement> children;
};

// Parses a whole document; comments, processing instructions and the
// declaration are dropped. False with a description in err on failure.
bool xml_tree_parse(const std::string& data, XmlElement& root, std::string& err);
bool xml_tree_load(const std::string& path, XmlElement& root, std::string& err);

// First direct child with exactly this name, or null.
XmlElement* xml_tree_find(XmlElement& elem, const std::string& name);
const XmlElement* xml_tree_find(const XmlElement& elem, const std::string& name);
// All direct children with exactly this name, in document order.
std::vector<XmlElement*> xml_tree_findall(XmlElement& elem, const std::string& name);
std::vector<const XmlElement*> xml_tree_findall(const XmlElement& elem, const std::string& name);

bool xml_tree_is_blank(const std::string& s);

// True when s is well-formed UTF-8 holding only characters XML 1.0 allows
// (no control characters but tab and line ends, no surrogate halves, no
// U+FFFE or U+FFFF); a file with any other is no XML any reader accepts.
bool xml_tree_valid_text(const std::string& s);

// Puts every element on its own line, four spaces per level; text or tails
// holding anything but white space stay untouched.
void xml_indent(XmlElement& elem, int level = 0);

// The declaration line, the tree and the root's tail; line ends as CR LF.
std::string xml_tree_serialize(const XmlElement& root);
// Serializes and replaces the file atomically, readable by its owner only.
// A tree holding text that is not xml_tree_valid_text is not written.
bool xml_tree_save(const XmlElement& root, const std::string& path, std::string& err);

// Turns LF line ends into CR LF, the form every configuration file is kept in.
std::string xml_tree_crlf(const std::string& text);
