// Builders of the settings cards: a striped card header and labelled rows.
#include "hubpanel.h"

#include "hp_theme.h"

// _child makes the path unique under parent. The background is the card surface, and the text
// colour falls back to the secondary text colour.
std::string HubPanel::_make_label(const std::string& parent, const std::string& text, bool bold,
                                  int size, const std::string& color)
{
    std::string path = _child(parent, "label");
    root.call({"label", path, "-text", text, "-bg", hp_color("surface"), "-fg",
               color.empty() ? hp_color("text_sec") : color, "-font",
               hp_font(size, bold ? "bold" : "normal")});
    return path;
}

// The card is gridded into parent, and column 1 gets the weight so the input column takes the
// extra width. The header takes row 0 across both columns, so field rows must use row 1 or higher.
// The card's path is returned, not the header's.
std::string HubPanel::_make_section(const std::string& parent, const std::string& title, int row,
                                    int col, int colspan, const std::string& stripe_color)
{
    std::string card = _child(parent, "card");
    root.call({"frame", card, "-bg", hp_color("surface"), "-bd", "0", "-relief", "flat",
               "-highlightthickness", "1", "-highlightbackground", hp_color("border")});
    root.call({"grid", card, "-row", std::to_string(row), "-column", std::to_string(col),
               "-columnspan", std::to_string(colspan), "-sticky", "nsew", "-padx", "0", "-pady",
               "0 14"});
    root.call({"grid", "columnconfigure", card, "1", "-weight", "1"});
    std::string header = card + ".header";
    root.call({"frame", header, "-bg", hp_color("surface2"), "-height", "40"});
    root.call({"grid", header, "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "ew"});
    // With propagation off, the header keeps its height of 40 instead of shrinking to fit the
    // stripe and the title packed inside it.
    root.call({"pack", "propagate", header, "0"});
    root.call({"frame", header + ".stripe", "-bg",
               stripe_color.empty() ? hp_color("accent") : stripe_color, "-width", "4"});
    root.call({"pack", header + ".stripe", "-side", "left", "-fill", "y"});
    root.call({"label", header + ".title", "-text", title, "-bg", hp_color("surface2"), "-fg",
               hp_color("text"), "-font", hp_font(11, "bold")});
    root.call({"pack", header + ".title", "-side", "left", "-padx", "14", "-pady", "8"});
    return card;
}

// The label goes in column 0 and the entry in column 1 of the same row. The returned pointer is
// owned by entries_ and stays valid until the panel clears that list in its destructor.
ModernEntry* HubPanel::_add_field(const std::string& parent, int row, const std::string& label_text,
                                  const std::string& var, int width, const std::string& show)
{
    std::string label = _make_label(parent, label_text, true, 9);
    root.call({"grid", label, "-row", std::to_string(row), "-column", "0", "-sticky", "w", "-pady",
               "6", "-padx", "14 10"});
    entries_.push_back(std::make_unique<ModernEntry>(root, _child(parent, "field"), var, width, show));
    ModernEntry* e = entries_.back().get();
    root.call({"grid", e->path, "-row", std::to_string(row), "-column", "1", "-sticky", "w", "-pady",
               "6", "-padx", "0 14"});
    return e;
}

// Both entries, 9 wide, and the "×" between them are packed side by side in a single frame, so the
// width and height share column 1 of one grid row.
void HubPanel::_add_resolution(const std::string& parent, int row, const std::string& w_var,
                               const std::string& h_var)
{
    std::string label = _make_label(parent, "Разрешение", true, 9);
    root.call({"grid", label, "-row", std::to_string(row), "-column", "0", "-sticky", "w", "-pady",
               "6", "-padx", "14 10"});
    std::string holder = _child(parent, "holder");
    root.call({"frame", holder, "-bg", hp_color("surface")});
    root.call({"grid", holder, "-row", std::to_string(row), "-column", "1", "-sticky", "w", "-pady",
               "6", "-padx", "0 14"});
    entries_.push_back(std::make_unique<ModernEntry>(root, holder + ".width", w_var, 9));
    root.call({"pack", holder + ".width", "-side", "left", "-padx", "0 4"});
    root.call({"label", holder + ".times", "-text", "×", "-bg", hp_color("surface"), "-fg",
               hp_color("text_dim"), "-font", hp_font(11, "bold")});
    root.call({"pack", holder + ".times", "-side", "left", "-padx", "4"});
    entries_.push_back(std::make_unique<ModernEntry>(root, holder + ".height", h_var, 9));
    root.call({"pack", holder + ".height", "-side", "left", "-padx", "4 0"});
}

// Only column 1 is used, so the checkbox lines up under the entries and column 0 stays empty.
std::string HubPanel::_add_checkbox(const std::string& parent, int row, const std::string& text,
                                    const std::string& var, std::function<void()> command)
{
    std::string path = _child(parent, "check");
    TkArgs args = {"checkbutton", path, "-text", text, "-variable", var, "-bg",
                   hp_color("surface"), "-fg", hp_color("text"), "-selectcolor",
                   hp_color("entry_bg"), "-activebackground", hp_color("surface"),
                   "-activeforeground", hp_color("text"), "-font", hp_font(9),
                   "-highlightthickness", "0"};
    if (command) {
        // The callback is registered as a Tk command and recorded in commands_, which lets the
        // destructor remove it. Without a callback, the checkbutton gets no -command.
        std::string name = root.command("check", [command](const TkArgs&) { command(); });
        commands_.push_back(name);
        args.insert(args.end(), {"-command", name});
    }
    root.call(args);
    root.call({"grid", path, "-row", std::to_string(row), "-column", "1", "-sticky", "w", "-pady",
               "4", "-padx", "0 14"});
    return path;
}

void HubPanel::_add_password_field(const std::string& parent, int row, const std::string& label,
                                   const std::string& var)
{
    std::string lbl = _make_label(parent, label, true, 9);
    root.call({"grid", lbl, "-row", std::to_string(row), "-column", "0", "-sticky", "w", "-pady",
               "6", "-padx", "14 10"});
    std::string holder = _child(parent, "holder");
    root.call({"frame", holder, "-bg", hp_color("surface")});
    root.call({"grid", holder, "-row", std::to_string(row), "-column", "1", "-sticky", "w", "-pady",
               "6", "-padx", "0 14"});
    // The entry starts masked with "●". entry is the path of ModernEntry's inner entry widget, the
    // one that takes -show, not the path of holder.masked.
    entries_.push_back(std::make_unique<ModernEntry>(root, holder + ".masked", var, 18, "●"));
    std::string entry = entries_.back()->entry;
    root.call({"pack", holder + ".masked", "-side", "left", "-padx", "0 6"});
    // The variable starts at "0", which matches the masked starting state.
    std::string show_var = root.new_var("show", "0");
    // Ticked means -show is empty and the text is visible; unticked puts the "●" mask back.
    std::string toggle = root.command("toggle", [this, entry, show_var](const TkArgs&) {
        root.call({entry, "configure", "-show", root.get_bool_var(show_var) ? "" : "●"});
    });
    commands_.push_back(toggle);
    root.call({"checkbutton", holder + ".eye", "-text", "👁", "-variable", show_var, "-command",
               toggle, "-bg", hp_color("surface"), "-fg", hp_color("text_dim"), "-selectcolor",
               hp_color("entry_bg"), "-activebackground", hp_color("surface"), "-font", hp_font(9),
               "-highlightthickness", "0"});
    root.call({"pack", holder + ".eye", "-side", "left"});
}
