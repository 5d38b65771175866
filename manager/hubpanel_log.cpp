// The event log card: time-stamped lines coloured by level, at most
// MAX_LOG_LINES of them.
#include "hubpanel.h"

#include "hp_theme.h"

#include <ctime>

// Creates a bordered frame at the given grid row of the content area and packs a 40-pixel header
// with a coloured stripe and title into it. It returns the header path so callers can pack more
// widgets there.
std::string HubPanel::build_packed_card(const std::string& name, int row, const char* pady,
                                        const char* stripe_color, const std::string& title)
{
    TkHost& t = root;
    const std::string frame = content_frame + "." + name + "_frame";
    t.call({"frame", frame, "-bg", hp_color("surface"), "-bd", "0", "-highlightthickness", "1",
            "-highlightbackground", hp_color("border")});
    t.call({"grid", frame, "-row", std::to_string(row), "-column", "0", "-columnspan", "2",
            "-sticky", "nsew", "-pady", pady});
    const std::string header = frame + "." + name + "_header";
    t.call({"frame", header, "-bg", hp_color("surface2"), "-height", "40"});
    t.call({"pack", header, "-fill", "x"});
    // Turning off pack propagation keeps the header at its 40-pixel height instead of shrinking it
    // to fit the title label.
    t.call({"pack", "propagate", header, "0"});
    t.call({"frame", header + "." + name + "_stripe", "-bg", hp_color(stripe_color), "-width", "4"});
    t.call({"pack", header + "." + name + "_stripe", "-side", "left", "-fill", "y"});
    t.call({"label", header + ".title", "-text", title, "-bg", hp_color("surface2"), "-fg",
            hp_color("text"), "-font", hp_font(11, "bold")});
    t.call({"pack", header + ".title", "-side", "left", "-padx", "14", "-pady", "8"});
    return header;
}

void HubPanel::build_log_card()
{
    TkHost& t = root;
    auto C = [](const char* k) { return hp_color(k); };
    const std::string log_frame = content_frame + ".log_frame";
    // The log card takes grid row 7. The log_frame path above must match the frame
    // build_packed_card derives from "log", which is content_frame + ".log_frame".
    const std::string header = build_packed_card("log", 7, "0 18", "cyan", "Журнал событий");
    const std::string clear_btn = header + ".clear_btn";
    t.call({"label", clear_btn, "-text", "✕  Очистить", "-bg", C("surface2"), "-fg",
            C("text_muted"), "-font", hp_font(9), "-cursor", "hand2"});
    t.call({"pack", clear_btn, "-side", "right", "-padx", "14", "-pady", "8"});
    // A label serves as the button: a click clears the log, hovering lightens its text, and
    // leaving restores the muted colour.
    command_bind(clear_btn, "<Button-1>", [this](const TkArgs&) { _clear_log(); });
    command_bind(clear_btn, "<Enter>", [this, clear_btn](const TkArgs&) {
        root.call({clear_btn, "configure", "-fg", hp_color("text_sec")});
    });
    command_bind(clear_btn, "<Leave>", [this, clear_btn](const TkArgs&) {
        root.call({clear_btn, "configure", "-fg", hp_color("text_muted")});
    });

    const std::string container = log_frame + ".log_container";
    t.call({"frame", container, "-bg", C("surface")});
    t.call({"pack", container, "-fill", "both", "-expand", "1", "-padx", "2", "-pady", "2"});
    status_text = container + ".status_text";
    const std::string log_sb = container + ".log_sb";
    // The text starts disabled so the user cannot type into it; log_status enables it only around
    // each insertion and deletion.
    t.call({"text", status_text, "-height", "8", "-state", "disabled", "-font",
            hp_font(9, "", true), "-wrap", "word", "-bg", C("log_bg"), "-fg", C("text_dim"),
            "-insertbackground", C("accent"), "-relief", "flat", "-bd", "0", "-highlightthickness", "0", "-padx", "14",
            "-pady", "10", "-selectbackground", C("accent"), "-selectforeground", "#ffffff",
            "-yscrollcommand", log_sb + " set"});
    t.call({"scrollbar", log_sb, "-orient", "vertical", "-bg", C("surface"), "-troughcolor",
            C("log_bg"), "-command", status_text + " yview"});
    dark_scrollbar(log_sb);
    // The scroll bar is placed first: the text asks for 80 columns, more
    // than a narrow window has, and would leave it no room.
    t.call({"pack", log_sb, "-side", "right", "-fill", "y"});
    t.call({"pack", status_text, "-side", "left", "-fill", "both", "-expand", "1"});

    // These tag names are the ones log_status takes; a line with any other tag keeps the widget's
    // text_dim foreground.
    t.call({status_text, "tag", "configure", "success", "-foreground", C("green")});
    t.call({status_text, "tag", "configure", "error", "-foreground", C("red")});
    t.call({status_text, "tag", "configure", "warn", "-foreground", C("orange")});
    t.call({status_text, "tag", "configure", "info", "-foreground", C("text_dim")});
}

// Appends one "[HH:MM:SS]  message" line with the given tag, trims the oldest lines so at most
// MAX_LOG_LINES remain, and scrolls to the end. Until the text widget exists, messages go only to
// the console.
void HubPanel::log_status(const std::string& message, const std::string& tag)
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the local tm instead of a shared static buffer.
    localtime_r(&now, &tm);
    char stamp[16];
    std::strftime(stamp, sizeof(stamp), "%H:%M:%S", &tm);
    if (status_text.empty()) {
        // Before the window exists the console is the only place to report.
        print_line(std::string("[") + stamp + "]  " + message);
        return;
    }
    root.call({status_text, "configure", "-state", "normal"});
    root.call({status_text, "insert", "end", std::string("[") + stamp + "]  " + message + "\n", tag});
    // The line part of "end-1c" counts the messages plus the empty line after the last newline.
    // With a limit of 100 and 101 messages it is "102.0", and deleting from 1.0 up to 2.0 removes
    // only the oldest line, leaving 100.
    std::string end = root.eval({status_text, "index", "end-1c"});
    int line_count = 0;
    try {
        // An index that does not parse gives 0, which skips the trim.
        line_count = std::stoi(end.substr(0, end.find('.')));
    } catch (...) {
        line_count = 0;
    }
    if (line_count > MAX_LOG_LINES)
        root.call({status_text, "delete", "1.0", std::to_string(line_count - MAX_LOG_LINES) + ".0"});
    root.call({status_text, "see", "end"});
    root.call({status_text, "configure", "-state", "disabled"});
}

// Empties the whole widget, then logs the clearing itself, so the log shows one line right after a
// clear.
void HubPanel::_clear_log()
{
    root.call({status_text, "configure", "-state", "normal"});
    root.call({status_text, "delete", "1.0", "end"});
    root.call({status_text, "configure", "-state", "disabled"});
    log_status("Журнал очищен", "info");
}
