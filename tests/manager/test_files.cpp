// File layouts of the manager, without a display: XML rewriting, the
// built-in configuration texts, the password store, the autostart entry.
#include "autostart_entry.h"
#include "hp_files.h"
#include "hp_theme.h"
#include "hubpanel.h"
#include "password_store.h"
#include "xml_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

// After each replacement the search resumes past the inserted text, so a replacement that contains
// `from` is never rescanned. Callers pass a non-empty `from`.
std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

} // namespace

// The golden text pins the writer's form: a single-quoted declaration, CRLF line ends, four spaces
// per level, an empty element written as "<bitrate />" and a closing CRLF.
TEST(XmlTree, IndentGoldenFromUnindentedTree)
{
    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_parse("<config><output><url>duzedirevo</url><bitrate/></output></config>", root, err))
        << err;
    xml_indent(root);
    EXPECT_EQ(xml_tree_serialize(root),
              "<?xml version='1.0' encoding='utf-8'?>\r\n<config>\r\n    <output>\r\n        "
              "<url>duzedirevo</url>\r\n        <bitrate />\r\n    </output>\r\n</config>\r\n");
}

// Text and tails that are not blank stay as they were. Indentation goes only where there was
// nothing, here just the line end before "</config>".
TEST(XmlTree, IndentKeepsNonBlankTailAndText)
{
    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_parse("<config>lead<a>x</a>after a<b/></config>", root, err));
    xml_indent(root);
    EXPECT_EQ(xml_tree_serialize(root),
              "<?xml version='1.0' encoding='utf-8'?>\r\n<config>lead<a>x</a>after a<b />\r\n"
              "</config>\r\n");
}

// Parsing decodes the entities. Writing escapes only &, < and >, so both quote marks come back
// literal. The comment is dropped at parse time.
TEST(XmlTree, EscapesOnlyAmpersandAndAngles)
{
    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_parse("<c><p>a&amp;b&lt;c&gt;d\"e'f</p><!-- gone --></c>", root, err));
    EXPECT_EQ(root.children.at(0).text, "a&b<c>d\"e'f");
    xml_indent(root);
    EXPECT_NE(xml_tree_serialize(root).find("<p>a&amp;b&lt;c&gt;d\"e'f</p>"), std::string::npos);
    EXPECT_EQ(xml_tree_serialize(root).find("gone"), std::string::npos);
}

// An empty input, plain text, a mismatched closing tag and an unclosed element each fail to parse.
TEST(XmlTree, RejectsWhatIsNotXml)
{
    XmlElement root;
    std::string err;
    for (const char* bad : {"", "not xml", "<a><b></a>", "<a>"})
        EXPECT_FALSE(xml_tree_parse(bad, root, err)) << bad;
}

TEST(XmlTree, WritesOnlyWhatXmlCanHold)
{
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"admin", true},          {"оп😀 x", true},        {"a\tb\nc", true},
        {"\x01", false},          {"оп\x0bер", false},     {"\x1b", false},
        {"\xed\xa0\xbd", false},  // half of a surrogate pair, as Tcl hands it on
        {"\xef\xbf\xbe", false},  // U+FFFE
        {"\xf0\x9f\x98", false},  // a character cut short
        {"\xc0\xaf", false},      // an over-long slash
        {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
    };
    // One path serves every case. It is removed before each save, so a file left by an earlier
    // case cannot pass as this case's output.
    const std::string path = testing::TempDir() + "/valid_text.cfg";
    for (const Case& c : cases) {
        // The text check and the save must agree: a save succeeds exactly when the text is valid.
        EXPECT_EQ(xml_tree_valid_text(c.text), c.valid) << c.text;
        XmlElement root, read;
        root.tag = "config";
        root.children.push_back({"username", {}, c.text, "", {}});
        std::string err, data;
        std::remove(path.c_str());
        EXPECT_EQ(xml_tree_save(root, path, err), c.valid) << c.text;
        // A file is written only when it reads back as XML.
        if (hp_read_file(path, data, err))
            EXPECT_TRUE(xml_tree_parse(data, read, err)) << c.text << ": " << err;
        else
            EXPECT_FALSE(c.valid) << c.text;
    }
    std::remove(path.c_str());
}

// Tag lookup compares exactly, so "Profile" never matches. find returns the first "profile" in
// document order, and findall returns both.
TEST(XmlTree, FindIsCaseSensitiveAndFirstMatch)
{
    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_parse("<c><Profile>0</Profile><profile>1</profile><profile>2</profile></c>",
                               root, err));
    ASSERT_NE(xml_tree_find(root, "profile"), nullptr);
    EXPECT_EQ(xml_tree_find(root, "profile")->text, "1");
    EXPECT_EQ(xml_tree_findall(root, "profile").size(), 2u);
}

TEST(OnvifConfig, CreatedFileAndFirstRewriteGoldenBytes)
{
    // The default text, passed through hp_strip and then xml_tree_crlf, is what the test treats as
    // the created file. It must begin with the declaration and "<config>", end in "</config>" with
    // no line end (9 is that tag's length), and hold no blank line.
    std::string created = xml_tree_crlf(hp_strip(DEFAULT_ONVIF_CFG));
    ASSERT_EQ(created.rfind("<?xml version='1.0' encoding='utf-8'?>\r\n<config>\r\n", 0), 0u);
    ASSERT_EQ(created.substr(created.size() - 9), "</config>");
    EXPECT_NE(created.find("        <password></password>\r\n"), std::string::npos);
    EXPECT_EQ(created.find("\n\n"), std::string::npos);

    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_parse(created, root, err)) << err;
    xml_indent(root);
    // A rewrite changes only the empty password's form and the final line end.
    std::string expected = replace_all(created, "<password></password>", "<password />") + "\r\n";
    EXPECT_EQ(xml_tree_serialize(root), expected);
}

TEST(OnvifConfig, RtspDefaultRewritesToItself)
{
    // The RTSP default is checked the same way. Apart from the empty password's form and the final
    // CRLF, parsing and rewriting give back the created bytes.
    std::string created = xml_tree_crlf(hp_strip(DEFAULT_RTSP_CFG));
    XmlElement root;
    std::string err;
    ASSERT_TRUE(xml_tree_parse(created, root, err)) << err;
    xml_indent(root);
    EXPECT_EQ(xml_tree_serialize(root),
              replace_all(created, "<password></password>", "<password />") + "\r\n");
}

TEST(Theme, ColorsByKey)
{
    // The counts pin the tables: 21 colours and 22 virtual keywords. "border" shares the value of
    // "entry_border", and an unknown key gives an empty string.
    EXPECT_EQ(COLORS.size(), 21u);
    EXPECT_EQ(hp_color("entry_border"), "#2e3450");
    EXPECT_EQ(hp_color("border"), hp_color("entry_border"));
    EXPECT_EQ(hp_color("header_bg"), "#161929");
    EXPECT_EQ(hp_color("nope"), "");
    EXPECT_EQ(HubPanel::_VIRTUAL_KEYWORDS.size(), 22u);
}

TEST(Window, GeometryFromScreenSize)
{
    struct Case { int sw, sh; const char* geometry; };
    // The table bears out width as 55% of the screen clamped to 720..900, height as 80% with a
    // floor of 600 and no cap, and the window centred with the offsets rounded down. Example:
    // 1366x768 gives 751x614 at (1366-751)/2 = 307 and (768-614)/2 = 77. At 1279x599 the y offset
    // is (599-600)/2, rounded down to -1. Negative offsets are written as "+-40".
    const Case cases[] = {
        {1920, 1080, "900x864+510+108"}, {1366, 768, "751x614+307+77"},
        {1280, 720, "720x600+280+60"},   {1280, 1024, "720x819+280+102"},
        {640, 480, "720x600+-40+-60"},   {3840, 2160, "900x1728+1470+216"},
        {1279, 599, "720x600+279+-1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hubpanel_window_geometry(c.sw, c.sh), c.geometry) << c.sw << "x" << c.sh;
}

// APPDATA takes precedence. Set but empty, it yields the bare relative folder name instead of
// falling through. Next comes XDG_CONFIG_HOME, then HOME/.config. The test changes the process
// environment and leaves HOME set.
TEST(Window, ConfigDirFromEnvironment)
{
    ::setenv("APPDATA", "/x/appdata", 1);
    EXPECT_EQ(hubpanel_config_dir(), "/x/appdata/Kestrava");
    ::setenv("APPDATA", "", 1);
    EXPECT_EQ(hubpanel_config_dir(), "Kestrava");
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", "/x/xdg", 1);
    EXPECT_EQ(hubpanel_config_dir(), "/x/xdg/Kestrava");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/x/home", 1);
    EXPECT_EQ(hubpanel_config_dir(), "/x/home/.config/Kestrava");
}

// RFC 7914 section 11 and the widely published PBKDF2-HMAC-SHA256 vectors.
TEST(PasswordStore, Pbkdf2PublishedVectors)
{
    struct Case { const char* pass; const char* salt; uint32_t iter; size_t len; const char* hex; };
    const Case cases[] = {
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000, 64,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
    };
    for (const Case& c : cases) {
        // The salt text is copied into a byte vector. Each case asks for its own key length, 64 or
        // 32 bytes, compared as lower-case hex.
        std::string salt = c.salt;
        std::vector<unsigned char> key;
        ASSERT_TRUE(password_pbkdf2_sha256(c.pass, {salt.begin(), salt.end()}, c.iter, c.len, key));
        EXPECT_EQ(password_hex(key.data(), key.size()), c.hex) << c.pass << " " << c.iter;
    }
}

TEST(PasswordStore, StoredFileVariants)
{
    // A record without a salt is checked against the plain SHA-256 hex of the password, pinned
    // here for "abc".
    const std::string abc = password_sha256_hex("abc");
    ASSERT_EQ(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string upper = abc;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case { std::string text; bool set; bool abc_matches; };
    // A BOM-prefixed file, non-JSON, a non-object, and a missing, null, empty, zero, false or
    // array hash give no record. The numbers 5 and true give a record that never matches.
    // Upper-case hex is set but does not match, so the comparison is against lower-case hex. Once
    // a salt is present, it must be even-length hex, and iterations must be an integer present and
    // within bounds: 0, "5", 1.5, 99999999999 and 6000000 are all rejected.
    const Case cases[] = {
        {"", false, false},
        {"not json", false, false},
        {"[1,2]", false, false},
        {"{}", false, false},
        {"{\"password_hash\": null}", false, false},
        {"{\"password_hash\": \"\"}", false, false},
        {"{\"password_hash\": 0}", false, false},
        {"{\"password_hash\": false}", false, false},
        {"{\"password_hash\": []}", false, false},
        {"\xEF\xBB\xBF{\"password_hash\": \"" + abc + "\"}", false, false},
        {"{\"password_hash\": \"" + abc + "\"}", true, true},
        {"{\"password_hash\": \"" + upper + "\"}", true, false},
        {"{\"password_hash\": 5}", true, false},
        {"{\"password_hash\": true}", true, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"zz\", \"iterations\": 1}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"abc\", \"iterations\": 1}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"00\"}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"00\", \"iterations\": 0}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"00\", \"iterations\": \"5\"}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"00\", \"iterations\": 1.5}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"00\", \"iterations\": 99999999999}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": \"00\", \"iterations\": 6000000}", false, false},
        {"{\"password_hash\": \"" + abc + "\", \"salt\": 7, \"iterations\": 1}", false, false},
    };
    for (const Case& c : cases) {
        std::optional<AdminPasswordHash> rec = password_parse(c.text);
        EXPECT_EQ(rec.has_value(), c.set) << c.text;
        if (rec) {
            EXPECT_EQ(password_matches(*rec, "abc"), c.abc_matches) << c.text;
        }
    }
}

TEST(PasswordStore, MadeRecordsDifferAndVerify)
{
    // Two records from the same password must differ in salt and therefore in hash. The salt has
    // size 16.
    auto a = password_make("secret pass ");
    auto b = password_make("secret pass ");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->password_hash, b->password_hash);
    EXPECT_NE(*a->salt, *b->salt);
    EXPECT_EQ(a->salt->size(), 16u);
    // The formatted record is one line with the fields hash, salt and iterations in that order,
    // 600000 iterations, and 24 being the length of the closing text. It parses back, and the
    // trailing space of the password matters.
    std::string text = password_format(*a);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.rfind("{\"password_hash\": \"" + a->password_hash + "\", \"salt\": \"", 0), 0u);
    EXPECT_EQ(text.substr(text.size() - 24), "\", \"iterations\": 600000}");
    auto back = password_parse(text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(password_matches(*back, "secret pass "));
    EXPECT_FALSE(password_matches(*back, "secret pass"));
}

TEST(PasswordStore, CyrillicPasswordFromPythonHashlib)
{
    // mkdtemp fills in the XXXXXX in place, so tmpl afterwards holds the created folder, used for
    // the file path and the cleanup. The test needs /usr/bin/python3.
    char tmpl[] = "/tmp/pwdpy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string file = std::string(tmpl) + "/admin_security.json";
    // Python's hashlib writes a record with salt bytes 0 to 15 and 600000 iterations. Parsing must
    // accept that JSON and match the UTF-8 password, and a changed letter case in Cyrillic must
    // fail.
    std::string cmd =
        "/usr/bin/python3 -c \"import hashlib,json,sys;s=bytes(range(16));"
        "h=hashlib.pbkdf2_hmac('sha256','Пароль Ёж'.encode('utf-8'),s,600000);"
        "open(sys.argv[1],'w',encoding='utf-8').write(json.dumps({'password_hash':h.hex(),"
        "'salt':s.hex(),'iterations':600000}))\" " + file;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string text, err;
    ASSERT_TRUE(hp_read_file(file, text, err)) << err;
    auto rec = password_parse(text);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(password_matches(*rec, "Пароль Ёж"));
    EXPECT_FALSE(password_matches(*rec, "пароль Ёж"));
    std::filesystem::remove_all(tmpl);
}

TEST(Autostart, ExecQuoting)
{
    struct Case { const char* arg; const char* quoted; };
    // The cases bear out these rules. A space, $, " or backslash wraps the path in double quotes,
    // and every % is doubled. Inside the quotes, $ and " each get two backslashes before them, and
    // one backslash becomes four.
    const Case cases[] = {
        {"/opt/k/launcher", "/opt/k/launcher"},
        {"/opt/My Apps/launcher", "\"/opt/My Apps/launcher\""},
        {"/opt/100%/launcher", "/opt/100%%/launcher"},
        {"/opt/a b%c/launcher", "\"/opt/a b%%c/launcher\""},
        {"/opt/$x\"y/launcher", "\"/opt/\\\\$x\\\\\"y/launcher\""},
        {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(autostart_exec_quote(c.arg), c.quoted) << c.arg;
}
