// XML scanner and tree: the configuration-style documents the server reads,
// the syntax rules, references, limits and the serialiser round trip.
#include "jxml.h"
#include "xml_node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Owns the writable buffer a tree points into.
struct Doc {
    // The parsed tree points into this buffer, so it must live as long as root.
    std::vector<char> buf;
    XMLN *root = nullptr;

    explicit Doc(const std::string &text) : buf(text.begin(), text.end())
    {
        buf.push_back('\0');
        // The length passed excludes the terminator added above.
        root = xxx_jxml_parse(buf.data(), (int)text.size());
    }
    ~Doc() { xml_node_del(root); }
};

std::string text_of(XMLN *n)
{
    return n != nullptr && n->data != nullptr ? std::string(n->data, n->dlen) : std::string("<none>");
}

TEST(Xml, ConfigurationDocument)
{
    // The prolog, comments, an unquoted value, blanks around '=' and self-closing tags are all
    // accepted; text after the root's end tag is never scanned.
    Doc d("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
          "<!-- server settings -->\r\n"
          "<config version=\"2\" mode=bare>\r\n"
          "  <!-- ports -->\r\n"
          "  <rtsp_port>554</rtsp_port>\r\n"
          "  <user><username>admin</username><password>p</password></user>\r\n"
          "  <empty/>\r\n"
          "  <spaced   a = \"1\"   />\r\n"
          "</config>\r\n"
          "trailing garbage that is never read <<<");
    ASSERT_NE(d.root, nullptr);
    EXPECT_STREQ(d.root->name, "config");
    EXPECT_EQ(d.root->finish, 1);
    EXPECT_STREQ(xml_attr_get(d.root, "version"), "2");
    EXPECT_STREQ(xml_attr_get(d.root, "mode"), "bare");
    // Lookup ignores case: "RTSP_PORT" finds rtsp_port.
    EXPECT_EQ(text_of(xml_node_get(d.root, "RTSP_PORT")), "554");
    XMLN *user = xml_node_get(d.root, "user");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->parent, d.root);
    EXPECT_EQ(text_of(xml_node_get(user, "username")), "admin");
    XMLN *empty = xml_node_get(d.root, "empty");
    ASSERT_NE(empty, nullptr);
    // A self-closing element has null data, not an empty string.
    EXPECT_EQ(empty->data, nullptr);
    EXPECT_STREQ(xml_attr_get(xml_node_get(d.root, "spaced"), "a"), "1");
    EXPECT_EQ(xml_node_get(d.root, "missing"), nullptr);
}

TEST(Xml, TextRules)
{
    struct Case {
        const char *doc;
        const char *text;  // null: the parse fails
    };
    // Leading blanks are skipped and trailing ones kept, so "\r\n  x\r\n" gives "x\r\n"; a null
    // text means the whole parse must fail.
    const Case cases[] = {
        {"<a>  v  </a>", "v  "},                       // leading blanks dropped, trailing kept
        {"<a>\r\n  x\r\n</a>", "x\r\n"},
        {"<a><![CDATA[x]]></a>", "x"},
        {"<a><![CDATA[a&amp;b]]></a>", "a&amp;b"},     // CDATA stays as written
        {"<a><![CDATA[<]]></a>", nullptr},             // '<' inside CDATA
        {"<a><![CDATA[x]]> </a>", nullptr},            // CDATA must end right before the end tag
        {"<a>text<b/></a>", nullptr},                  // text then a child
        {"<a><b/>text</a>", nullptr},                  // a child then text
        {"<a>x</A>", "x"},                             // end tag case does not matter
        {"<a>x</b>", nullptr},
        {"<a>x", nullptr},
        {"<a><b></a>", nullptr},
        {"x<a/>", nullptr},
        {"<a>x</a >", "x"},
    };
    for (const Case &c : cases) {
        Doc d(c.doc);
        if (c.text == nullptr) {
            EXPECT_EQ(d.root, nullptr) << c.doc;
        } else {
            ASSERT_NE(d.root, nullptr) << c.doc;
            EXPECT_EQ(text_of(d.root), c.text) << c.doc;
        }
    }
}

TEST(Xml, ReferencesAreDecoded)
{
    struct Case {
        const char *doc;
        const char *text;
    };
    const Case cases[] = {
        {"<p>a&amp;b</p>", "a&b"},
        {"<p>&lt;x&gt;&quot;&apos;</p>", "<x>\"'"},
        {"<p>&#65;&#x42;&#X43;</p>", "ABC"},
        {"<p>&#233;&#x20AC;&#x1F600;</p>", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"<p>&amp;amp;</p>", "&amp;"},                  // decoded once
        {"<p>a & b;c</p>", "a & b;c"},                  // not a reference: stays
        {"<p>&unknown;&#;&#x;&#0;&#xD800;&#x110000;&#12a;</p>", "&unknown;&#;&#x;&#0;&#xD800;&#x110000;&#12a;"},
        {"<p>tail&amp</p>", "tail&amp"},
    };
    for (const Case &c : cases) {
        Doc d(c.doc);
        ASSERT_NE(d.root, nullptr) << c.doc;
        EXPECT_EQ(text_of(d.root), c.text) << c.doc;
        // Decoding shortens the text in place, so dlen must match the new terminator: "a&amp;b"
        // goes from 7 characters to 3.
        EXPECT_EQ((int)strlen(d.root->data), d.root->dlen) << c.doc;
    }
    // Attribute values are decoded too, quoted or bare.
    Doc attr("<p k=\"a&amp;&lt;b\" j=x&gt;y/>");
    ASSERT_NE(attr.root, nullptr);
    EXPECT_STREQ(xml_attr_get(attr.root, "k"), "a&<b");
    EXPECT_STREQ(xml_attr_get(attr.root, "j"), "x>y");
}

TEST(Xml, AttributeRules)
{
    Doc q("<a v='x' w=\"with space\" bare/>");
    ASSERT_NE(q.root, nullptr);
    // Single quotes are kept in the value, and a name without '=' stores no attribute.
    EXPECT_STREQ(xml_attr_get(q.root, "v"), "'x'");  // single quotes are ordinary characters
    EXPECT_STREQ(xml_attr_get(q.root, "w"), "with space");
    EXPECT_EQ(xml_attr_get(q.root, "bare"), nullptr);

    std::string many = "<a";
    // Of 100 attributes only n0..n98 are kept, yet the parse still succeeds.
    for (int i = 0; i < 100; i++) {
        many += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    many += "/>";
    Doc m(many);
    ASSERT_NE(m.root, nullptr);
    int count = 0;
    for (XMLN *a = m.root->f_attrib; a != nullptr; a = a->next) {
        count++;
    }
    EXPECT_EQ(count, 99);
    EXPECT_STREQ(xml_attr_get(m.root, "n98"), "98");
    EXPECT_EQ(xml_attr_get(m.root, "n99"), nullptr);

    // A quote left open makes the whole parse fail.
    Doc unterminated("<a v=\"x/>");
    EXPECT_EQ(unterminated.root, nullptr);
}

TEST(Xml, NestingLimit)
{
    // 1023 nested elements parse; 1024 are refused.
    for (int depth : {1023, 1024}) {
        std::string s;
        for (int i = 0; i < depth; i++) {
            s += "<e>";
        }
        for (int i = 0; i < depth; i++) {
            s += "</e>";
        }
        Doc d(s);
        EXPECT_EQ(d.root != nullptr, depth == 1023) << depth;
    }
}

TEST(Xml, EmptyDocumentsGiveNoTree)
{
    // Without an element there is no tree, even when the prolog or comments are well formed.
    for (const char *s : {"", "  \r\n", "<?xml version=\"1.0\"?>", "<?xml?><!-- only --> <!-- comments -->"}) {
        Doc d(s);
        EXPECT_EQ(d.root, nullptr) << s;
    }
    Doc open_comment("<a><!-- never closed </a>");
    EXPECT_EQ(open_comment.root, nullptr);
}

TEST(Xml, NamespaceHelpers)
{
    Doc d("<s:Envelope><s:Body a:mustUnderstand=\"1\">x</s:Body></s:Envelope>");
    ASSERT_NE(d.root, nullptr);
    // Plain lookup compares the whole name with its prefix, so "Body" misses "s:Body"; the _ns
    // form compares only the part after the colon, ignoring case.
    EXPECT_EQ(xml_node_get(d.root, "Body"), nullptr);
    XMLN *body = xml_node_get_ns(d.root, "t:body");
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(xml_attr_get(body, "MUSTUNDERSTAND"), "1");
    EXPECT_EQ(xml_name_cmp("a:b", "c:B"), 0);
    EXPECT_NE(xml_name_cmp("a:b", "c"), 0);
    char name[8];
    // Only the part after the colon is copied, bounded by the buffer size.
    xml_name_copy(name, "pre:local", sizeof(name));
    EXPECT_STREQ(name, "local");
}

TEST(Xml, BuildEditAndWrite)
{
    // A null parent makes the node a root.
    XMLN *root = xml_node_add(nullptr, "cfg");
    XMLN *user = xml_node_add(root, "user");
    XMLN *name = xml_node_add(user, "username");
    xml_cdata_set(name, "a&<b>", 5);
    xml_attr_add(user, "id", "1\"2");
    xml_attr_add(user, "gone", "x");
    // Attribute deletion ignores case, like lookup.
    xml_attr_del(user, "GONE");
    xml_node_add(root, "empty");
    // An attribute without a name is refused.
    EXPECT_EQ(xml_attr_add(user, nullptr, "v"), nullptr);

    // The bound covers the worst case of escaping, so the written length stays below it.
    int bound = xml_calc_buf_len(root);
    std::vector<char> out(bound);
    int n = xml_write_buf(root, out.data(), bound);
    ASSERT_GT(n, 0);
    EXPECT_LT(n, bound);
    EXPECT_EQ(std::string(out.data(), n),
              "<cfg>\r\n<user id=\"1&quot;2\">\r\n<username>a&amp;&lt;b&gt;</username>\r\n</user>\r\n"
              "<empty/>\r\n</cfg>\r\n");
    std::vector<char> small(n);
    // n bytes hold the text but not the terminator, so the write returns -1.
    EXPECT_EQ(xml_write_buf(root, small.data(), n), -1);  // no room for the terminator

    // What the writer escapes, the parser gives back.
    Doc back(std::string(out.data(), n));
    ASSERT_NE(back.root, nullptr);
    XMLN *u = xml_node_get(back.root, "user");
    EXPECT_STREQ(xml_attr_get(u, "id"), "1\"2");
    EXPECT_EQ(text_of(xml_node_get(u, "username")), "a&<b>");

    // The next sibling becomes the first child, with no previous link.
    xml_node_del(user);  // unlinks from the parent
    EXPECT_STREQ(root->f_child->name, "empty");
    EXPECT_EQ(root->f_child->prev, nullptr);
    xml_node_del(root);
}

TEST(Xml, DecodeRefsDirect)
{
    char s[] = "x&lt;&#x41;";
    // The decoded text is terminated in place and its new length, 3, is returned.
    EXPECT_EQ(jxml_decode_refs(s, (int)strlen(s)), 3);
    EXPECT_STREQ(s, "x<A");
}

}  // namespace
