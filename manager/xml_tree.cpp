/*
 * Reads a configuration file into an XmlElement tree through pugixml, lets callers find children
 * by tag, re-indents the tree and writes it back. Loading reads the file, parses it, then copies
 * the pugixml document into owned XmlElement values, so nothing from pugixml outlives the parse.
 * Saving first checks every string in the tree with xml_tree_valid_text, then serializes by hand
 * with CR LF line ends and replaces the file atomically. Layout survives the round trip because
 * white space is kept in text and tail, and the writer puts no line breaks between elements
 * itself.
 */
#include "xml_tree.h"

#include "hp_files.h"

#include <pugixml.hpp>

namespace {

// Character data before the first child element goes to text; data after a child goes to that
// child's tail. Because skipped node types add nothing, runs on either side of a comment are
// joined: <a>x<b/>y<!--c-->z</a> gives text "x" and b.tail "yz". CDATA content is merged the same
// way and comes back out escaped, not as a CDATA section.
void convert(const pugi::xml_node& node, XmlElement& out)
{
    out.tag = node.name();
    for (const pugi::xml_attribute& a : node.attributes())
        out.attributes.emplace_back(a.name(), a.value());
    for (const pugi::xml_node& child : node.children()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata:
            if (out.children.empty())
                out.text += child.value();
            else
                out.children.back().tail += child.value();
            break;
        case pugi::node_element:
            out.children.emplace_back();
            convert(child, out.children.back());
            break;
        default:
            break;
        }
    }
}

void escape_into(std::string& out, const std::string& s, bool attribute)
{
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': if (attribute) out += "&quot;"; else out += c; break;
        // A literal newline inside an attribute value would be read back as a space by any XML
        // parser, so it is written as a character reference. In text it stays literal and later
        // becomes CR LF.
        case '\n': if (attribute) out += "&#10;"; else out += c; break;
        default: out += c; break;
        }
    }
}

void write_element(std::string& out, const XmlElement& e)
{
    out += '<';
    out += e.tag;
    for (const auto& [name, value] : e.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        escape_into(out, value, true);
        out += '"';
    }
    // An element with no text and no children is written self-closed, with a space before the
    // slash.
    if (e.text.empty() && e.children.empty()) {
        out += " />";
    } else {
        out += '>';
        escape_into(out, e.text, false);
        for (const XmlElement& c : e.children)
            write_element(out, c);
        out += "</";
        out += e.tag;
        out += '>';
    }
    // The tail follows the end tag, so the root's tail is written after the document's last tag.
    escape_into(out, e.tail, false);
}

} // namespace

bool xml_tree_parse(const std::string& data, XmlElement& root, std::string& err)
{
    pugi::xml_document doc;
    // parse_ws_pcdata keeps text nodes that hold only white space; without it the indentation
    // between elements would be lost and the rewritten file would change layout.
    pugi::xml_parse_result r = doc.load_buffer(data.data(), data.size(),
        pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_auto);
    if (!r) {
        err = std::string(r.description()) + " at offset " + std::to_string(r.offset);
        return false;
    }
    pugi::xml_node top = doc.document_element();
    if (!top) {
        err = "no root element";
        return false;
    }
    // Character data beside the root would be invisible to every reader.
    for (const pugi::xml_node& n : doc.children()) {
        if (n.type() == pugi::node_pcdata && !xml_tree_is_blank(n.value())) {
            err = "text outside the root element";
            return false;
        }
    }
    // convert appends to attributes, text and children, so a root reused from an earlier parse
    // must be emptied first or old content would remain.
    root = XmlElement{};
    convert(top, root);
    return true;
}

bool xml_tree_load(const std::string& path, XmlElement& root, std::string& err)
{
    std::string data;
    if (!hp_read_file(path, data, err))
        return false;
    return xml_tree_parse(data, root, err);
}

XmlElement* xml_tree_find(XmlElement& elem, const std::string& name)
{
    for (XmlElement& c : elem.children)
        if (c.tag == name)
            return &c;
    return nullptr;
}

const XmlElement* xml_tree_find(const XmlElement& elem, const std::string& name)
{
    return xml_tree_find(const_cast<XmlElement&>(elem), name);
}

// The pointers point into elem.children and stay valid only until that vector is changed.
std::vector<XmlElement*> xml_tree_findall(XmlElement& elem, const std::string& name)
{
    std::vector<XmlElement*> list;
    for (XmlElement& c : elem.children)
        if (c.tag == name)
            list.push_back(&c);
    return list;
}

std::vector<const XmlElement*> xml_tree_findall(const XmlElement& elem, const std::string& name)
{
    std::vector<const XmlElement*> list;
    for (const XmlElement& c : elem.children)
        if (c.tag == name)
            list.push_back(&c);
    return list;
}

bool xml_tree_is_blank(const std::string& s)
{
    for (unsigned char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v')
            return false;
    return true;
}

void xml_indent(XmlElement& elem, int level)
{
    const std::string i = "\n" + std::string(static_cast<size_t>(level) * 4, ' ');
    // The indent string for level 2 is a newline and eight spaces. An element with children gets
    // text one level deeper, so its first child starts on a new line; each child's tail, set by
    // the recursion, indents the next sibling. A leaf at level 0 keeps its tail.
    if (!elem.children.empty()) {
        if (xml_tree_is_blank(elem.text))
            elem.text = i + "    ";
        if (xml_tree_is_blank(elem.tail))
            elem.tail = i;
        for (XmlElement& c : elem.children)
            xml_indent(c, level + 1);
        // The recursion has just set the last child's tail to the deeper indent, which counts as
        // blank, so it is replaced here with this level's indent to put the closing tag in line
        // with the opening tag.
        if (xml_tree_is_blank(elem.children.back().tail))
            elem.children.back().tail = i;
    } else if (level != 0 && xml_tree_is_blank(elem.tail)) {
        elem.tail = i;
    }
}

std::string xml_tree_crlf(const std::string& text)
{
    std::string out;
    // The size guesses one added CR per 16 bytes: 1600 bytes reserve 1700.
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::string xml_tree_serialize(const XmlElement& root)
{
    std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
    write_element(out, root);
    // Every LF in the output gets a CR, including line breaks inside text content; newlines in
    // attributes are already references and are not affected.
    return xml_tree_crlf(out);
}

bool xml_tree_valid_text(const std::string& s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        // n is the count of continuation bytes the lead byte announces. The value 4 marks a byte
        // that can't start a sequence: a continuation byte or 0xF8 and above.
        size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        // Fewer than n bytes left after the lead byte means the sequence is cut off at the end of
        // the string.
        if (n == 4 || static_cast<size_t>(end - p) <= n)
            return false;
        // The mask keeps the lead byte's payload bits: 0x1F for two-byte, 0x0F for three-byte,
        // 0x07 for four-byte sequences. E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        unsigned cp = n == 0 ? c : c & (0x3F >> n);
        for (size_t i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const unsigned shortest[] = {0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, such as C0 80 decoding to 0 while needing at least 0x80, and
        // values above the Unicode range.
        if (cp < shortest[n] || cp > 0x10FFFF)
            return false;
        // The gaps in these ranges exclude control characters other than tab, LF and CR, the
        // surrogate halves D800 to DFFF, and FFFE and FFFF.
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
        if (!allowed)
            return false;
        p += n + 1;
    }
    return true;
}

namespace {

// Depth first, an element is checked before its children, so the first element found in document
// order is returned.
const XmlElement* invalid_element(const XmlElement& e)
{
    bool ok = xml_tree_valid_text(e.tag) && xml_tree_valid_text(e.text) && xml_tree_valid_text(e.tail);
    for (const auto& [name, value] : e.attributes)
        ok = ok && xml_tree_valid_text(name) && xml_tree_valid_text(value);
    if (!ok)
        return &e;
    for (const XmlElement& c : e.children)
        if (const XmlElement* bad = invalid_element(c))
            return bad;
    return nullptr;
}

} // namespace

bool xml_tree_save(const XmlElement& root, const std::string& path, std::string& err)
{
    if (const XmlElement* bad = invalid_element(root)) {
        // The tag is put in the message only when it is itself valid text, so the message never
        // carries the bytes that were rejected.
        err = "<" + (xml_tree_valid_text(bad->tag) ? bad->tag : std::string("?")) +
              ">: символ, недопустимый в XML";
        return false;
    }
    return hp_write_file_atomic(path, xml_tree_serialize(root), 0600, err);
}
