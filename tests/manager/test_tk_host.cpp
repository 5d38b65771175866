// The interpreter the manager runs: text beyond the Basic Multilingual Plane
// crosses it unchanged, entries edit it as whole characters, and Tk's send
// is gone.
#include "panel_fixture.h"

#include "tk_host.h"

namespace {

class TkHostTest : public PanelTest {
protected:
    void SetUp() override
    {
        PanelTest::SetUp();
        std::string err;
        host = TkHost::create(err);
        ASSERT_TRUE(host) << err;
    }
};

// What Tk puts into an entry for a typed key: the character's own bytes.
std::string typed(const std::string& hex)
{
    return "[encoding convertfrom identity [binary decode hex " + hex + "]]";
}

} // namespace

TEST_F(TkHostTest, TextBeyondTheBasicPlaneRoundTrips)
{
    const std::string text = "Оператор 😀 x\xF0\x9F\x94\x91";
    host->set_var("::t", text);
    EXPECT_EQ(host->get_var("::t"), text);
    EXPECT_EQ(host->eval({"set", "::t"}), text);
    // Tcl counts each of them as a surrogate pair: 8 + 1 + 2 + 2 + 2.
    EXPECT_EQ(host->eval({"string", "length", text}), "15");
    std::string seen;
    std::string cmd = host->command("echo", [&](const TkArgs& a) { seen = a.at(0); });
    EXPECT_TRUE(host->call({cmd, text}));
    EXPECT_EQ(seen, text);
}

TEST_F(TkHostTest, EntriesEditWholeCharacters)
{
    struct Case {
        const char* name;
        const char* script;  // run on the entry .e holding "оп" + emoji + "x"
        const char* text;    // the entry's text afterwards
    };
    const Case cases[] = {
        {"BackSpace at the end, twice", ".e icursor end; tk::EntryBackspace .e; tk::EntryBackspace .e",
         "оп"},
        {"BackSpace after the emoji", ".e icursor 4; tk::EntryBackspace .e", "опx"},
        {"Delete before the emoji", ".e icursor 2; .e delete insert", "опx"},
        {"moved leftwards onto the pair", ".e icursor end; .e icursor 3; .e insert insert Z",
         "опZ😀x"},
        {"moved rightwards onto the pair", ".e icursor 0; .e icursor 3; .e insert insert Z",
         "оп😀Zx"},
        {"inserted between the halves", ".e insert 3 Z", "оп😀Zx"},
        {"typed over a selection ending inside the pair",
         ".e icursor 4; tk::EntryKeySelect .e 3; tk::EntryInsert .e Z", "опZx"},
        {"typed over a selection starting inside the pair",
         ".e icursor 2; tk::EntryKeySelect .e 3; tk::EntryInsert .e Z", "опZx"},
        {"copied from inside the pair", ".e icursor 2; tk::EntryKeySelect .e 3; "
                                        "set ::v [tk::EntryGetSelection .e]", "😀"},
        {"range over one half, cut", ".e selection range 3 5; .e delete sel.first sel.last", "оп"},
    };
    ASSERT_TRUE(host->call({"entry", ".e", "-textvariable", "::v"}));
    for (const Case& c : cases) {
        host->set_var("::v", "");
        // Typed, as Tk's key binding inserts it.
        ASSERT_TRUE(host->call({"eval", ".e insert end [encoding convertfrom utf-8 [binary decode "
                                        "hex d0bed0bf]]" + std::string(";.e insert end ") +
                                            typed("f09f9880") + ";.e insert end x"}))
            << host->last_error();
        EXPECT_EQ(host->get_var("::v"), "оп😀x") << c.name;
        ASSERT_TRUE(host->call({"eval", c.script})) << c.name << ": " << host->last_error();
        EXPECT_EQ(host->get_var("::v"), c.text) << c.name;
        EXPECT_EQ(host->eval({".e", "get"}), c.text) << c.name;
    }
    host->call({"destroy", ".e"});
    // The wrapper goes with the widget, and a new entry of the same name works.
    EXPECT_EQ(host->eval({"info", "commands", ".e"}), "");
    ASSERT_TRUE(host->call({"entry", ".e"}));
    EXPECT_TRUE(host->call({".e", "insert", "0", "😀"}));
    EXPECT_EQ(host->eval({".e", "get"}), "😀");
}

TEST_F(TkHostTest, EntryViewStartsOnWholeCharacters)
{
    // A narrow field holding far more emoji than it shows: wherever its view
    // is put, by a scroll or by the entry itself, it starts on a whole one.
    ASSERT_TRUE(host->call({"entry", ".e", "-width", "3"}));
    ASSERT_TRUE(host->call({"pack", ".e"}));
    std::string text = "a";
    for (int i = 0; i < 12; ++i)
        text += "😀";
    ASSERT_TRUE(host->call({".e", "insert", "0", text}));
    const char* moves[] = {".e xview 2", ".e xview 6", ".e xview moveto 0.52", ".e xview scroll 3 units",
                           ".e xview end", ".e icursor 0; .e xview 0; .e delete 0", ".e xview 9"};
    for (const char* move : moves) {
        ASSERT_TRUE(host->call({"eval", move})) << move << ": " << host->last_error();
        // Tcl counts an emoji as two: the first two of the view make one.
        std::string first = host->eval(
            {"eval", "set i [::hp::view_start ::hp::raw.e]; string range [.e get] $i [expr {$i + 1}]"});
        ASSERT_EQ(first, "😀") << move << ": the view starts on half a character";
    }
    host->call({"destroy", ".e"});
}

TEST_F(TkHostTest, SendIsGone)
{
    EXPECT_EQ(host->eval({"info", "commands", "send"}), "");
    std::string others;
    ASSERT_TRUE(host->call({"winfo", "interps"}, &others));
    EXPECT_EQ(others.find(host->eval({"tk", "appname"})), std::string::npos) << others;
}
