// Each settings card of the real main window, scrolled into view and saved as
// a screenshot: every label of the card is a mapped widget text, and drawing
// the card (emoji included) raised no Tk error.
#include "panel_fixture.h"

#include "password_store.h"

#include <sstream>
#include <utility>

namespace {

// One parameter set per card. `row` picks the card out of the body frame's grid. `texts` lists
// strings that must each equal, exactly and including leading spaces, the text of some label,
// button, check button or canvas text item under that card.
struct CardCase {
    const char* name;
    int row;                 // row of the card in the body frame
    bool password_stored;    // an administrator password exists before start
    std::vector<std::string> texts;
};

// GoogleTest calls this overload to print the parameter in failure output, so a failing case shows
// its name instead of the raw bytes of the struct.
void PrintTo(const CardCase& c, std::ostream* os)
{
    *os << c.name;
}

// (widget path, text) of every label, button, check button and canvas text
// under widget.
void collect(TkHost& t, const std::string& widget, std::vector<std::pair<std::string, std::string>>& out)
{
    // Walks the widget tree depth first. Widgets of other classes add nothing themselves, but
    // their children are still visited, so texts nested in plain frames are found.
    std::string cls = t.eval({"winfo", "class", widget});
    if (cls == "Label" || cls == "Button" || cls == "Checkbutton")
        out.emplace_back(widget, t.eval({widget, "cget", "-text"}));
    if (cls == "Canvas") {
        // `find all` returns the canvas item ids separated by spaces. Only items of type text are
        // kept, so strings drawn directly on a canvas take part in the check too.
        std::istringstream items(t.eval({widget, "find", "all"}));
        for (std::string id; items >> id;)
            if (t.eval({widget, "type", id}) == "text")
                out.emplace_back(widget, t.eval({widget, "itemcget", id, "-text"}));
    }
    // Splitting the child list on whitespace works only while widget paths contain no spaces. The
    // test asserts this for the card path before calling collect.
    std::istringstream kids(t.eval({"winfo", "children", widget}));
    for (std::string k; kids >> k;)
        collect(t, k, out);
}

// Uses the panel fixture with one CardCase per instantiation.
class CardScreenshotTest : public PanelTest, public ::testing::WithParamInterface<CardCase> {};

const std::string kTitle1 = "ONVIF Server  —  Основной поток";
const std::string kTitle2 = "Дополнительный поток  —  Низкое качество";

// The last two cases share row 3. They differ only in whether a password is stored before start,
// which switches the status line and its lock symbol.
const CardCase kCards[] = {
    {"MainStream", 0, false,
     {kTitle1, "Разрешение", "×", "Битрейт (kb/s)", "Частота кадров", "HTTP порт", "Логин", "Пароль", "👁",
      "  Требовать авторизацию"}},
    {"SubStream", 1, false, {kTitle2, "Разрешение", "×", "Битрейт (kb/s)", "Частота кадров"}},
    {"RtspServer", 2, false,
     {"RTSP Server", "RTSP порт", "Логин / Пароль / Авторизация используются из секции ONVIF"}},
    {"System", 3, false,
     {"Система", "  Запускать при входе в систему", "Защита паролем:", "🔓 Пароль не установлен",
      "🔑  Установить пароль"}},
    {"SystemWithPassword", 3, true,
     {"Система", "  Запускать при входе в систему", "Защита паролем:", "🔒 Пароль установлен",
      "🔑  Установить пароль"}},
};

} // namespace

TEST_P(CardScreenshotTest, RendersEveryLabel)
{
    const CardCase& c = GetParam();
    // The record is written before start() so that the panel finds a stored password when it first
    // builds the System card.
    if (c.password_stored) {
        std::optional<AdminPasswordHash> rec = password_make("card pw");
        ASSERT_TRUE(rec);
        write(appdata + "/Kestrava/admin_security.json", password_format(*rec));
    }
    ASSERT_TRUE(start());
    TkHost& t = *host;

    // Errors Tk meets while drawing arrive as background errors: keep them.
    std::vector<std::string> bg_errors;
    // The Tcl command receives the error message as its first argument. "?" stands in when Tk
    // passes none, so the error is still counted.
    std::string handler = t.command("bg_error", [&](const TkArgs& a) {
        bg_errors.push_back(a.empty() ? std::string("?") : a[0]);
    });
    // The current handler is saved so it can be put back before the temporary command is removed.
    std::string previous = t.eval({"interp", "bgerror", ""});
    ASSERT_TRUE(t.call({"interp", "bgerror", "", handler})) << t.last_error();
    // Baseline for errors raised through the host itself, checked again after drawing.
    int errors_before = t.error_count();

    // Geometry queries such as rooty and height are only meaningful once the main window is
    // mapped, so the test waits for that first.
    ASSERT_TRUE(pump_until([&] { return t.eval({"winfo", "viewable", "."}) == "1"; }));
    // Exactly one widget is expected at this grid cell. An empty answer means no card exists at
    // that row, and a space means several widgets share the cell.
    std::string card = t.eval({"grid", "slaves", panel->content_frame, "-row", std::to_string(c.row),
                               "-column", "0"});
    ASSERT_FALSE(card.empty());
    ASSERT_EQ(card.find(' '), std::string::npos) << card;

    // Scroll the body so that the whole card lies inside the visible area.
    const std::string canvas = ".outer.content_area.canvas";
    const std::string main = canvas + ".main";
    t.call({"update"});
    // Distance from the top of the scrolled frame to the top of the card. Dividing it by the
    // frame's full height gives the fraction yview moveto expects. For example, an offset of 600
    // in a 2400-pixel frame scrolls to 0.25.
    int offset = t.eval_int({"winfo", "rooty", card}) - t.eval_int({"winfo", "rooty", main});
    int total = t.eval_int({"winfo", "height", main});
    ASSERT_GT(total, 0);
    t.call({canvas, "yview", "moveto", std::to_string(static_cast<double>(offset) / total)});
    // moveto may not land the card exactly, so the loop re-measures after each update until the
    // card's top and bottom both lie inside the canvas edges.
    ASSERT_TRUE(pump_until([&] {
        t.call({"update"});
        int top = t.eval_int({"winfo", "rooty", card}), canvas_top = t.eval_int({"winfo", "rooty", canvas});
        int bottom = top + t.eval_int({"winfo", "height", card});
        int canvas_bottom = canvas_top + t.eval_int({"winfo", "height", canvas});
        return top >= canvas_top && bottom <= canvas_bottom;
    })) << "card " << card << " does not fit the visible body";

    // The screenshot is taken only after scrolling, so the saved image shows the whole card.
    std::string file = screenshot(card, std::string("settings_card_") + c.name);
    EXPECT_TRUE(std::filesystem::exists(file));
    t.call({"update"});

    std::vector<std::pair<std::string, std::string>> found;
    collect(t, card, found);
    // The first widget carrying each text must be viewable and wider than one pixel. A width of 1
    // is what an unmapped or undrawn widget reports.
    for (const std::string& text : c.texts) {
        auto it = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.second == text; });
        ASSERT_NE(it, found.end()) << "no widget shows \"" << text << "\"";
        EXPECT_EQ(t.eval({"winfo", "viewable", it->first}), "1") << text;
        EXPECT_GT(t.eval_int({"winfo", "width", it->first}), 1) << text;
    }
    // Any error counted by the host during drawing fails here, and the last error is shown.
    EXPECT_EQ(t.error_count(), errors_before) << t.last_error();
    // The previous handler goes back before the temporary command is deleted, so Tk never holds a
    // handler naming a missing command.
    t.call({"interp", "bgerror", "", previous});
    t.remove_command(handler);
    EXPECT_EQ(bg_errors, std::vector<std::string>{});
    EXPECT_TRUE(panel->ok());
}

// Each case name becomes part of the test name, so names must stay valid identifiers.
INSTANTIATE_TEST_SUITE_P(SettingsCards, CardScreenshotTest, ::testing::ValuesIn(kCards),
                         [](const ::testing::TestParamInfo<CardCase>& info) { return info.param.name; });
