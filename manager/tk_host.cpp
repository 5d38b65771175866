#include "tk_host.h"

#include <cstdio>
#include <tcl.h>
#include <tk.h>

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

namespace {

Tcl_Encoding utf8_encoding()
{
    // Tcl keeps the encodings it has loaded for the life of the process.
    static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
    return enc;
}

bool all_ascii(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(s[i]) >= 0x80 || s[i] == '\0')
            return false;
    return true;
}

// Tcl 8.6 holds a character beyond U+FFFF as a surrogate pair, each half
// written as three bytes, while the rest of the program and its files use
// standard UTF-8 with one four-byte sequence. Text crossing into Tcl is put
// in Tcl's form and text coming back in the standard one: a four-byte
// sequence handed to Tk as it is gets counted as two characters but cut as
// one, and the entry widget then writes past its text when it is edited.
Tcl_Obj* to_tcl(const std::string& s)
{
    if (all_ascii(s.data(), s.size()))
        return Tcl_NewStringObj(s.data(), static_cast<Tcl_Size>(s.size()));
    Tcl_DString ds;
    Tcl_ExternalToUtfDString(utf8_encoding(), s.data(), static_cast<Tcl_Size>(s.size()), &ds);
    Tcl_Obj* o = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return o;
}

std::string from_tcl(const char* s, Tcl_Size len)
{
    if (all_ascii(s, static_cast<size_t>(len)))
        return std::string(s, static_cast<size_t>(len));
    Tcl_DString ds;
    Tcl_UtfToExternalDString(utf8_encoding(), s, len, &ds);
    std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
    Tcl_DStringFree(&ds);
    return out;
}

std::string from_tcl(Tcl_Obj* o)
{
    Tcl_Size len = 0;
    const char* s = Tcl_GetStringFromObj(o, &len);
    return from_tcl(s, len);
}

// Text reaches an entry through its own command as well: typed keys, a
// paste and Tk's editing bindings all call "$w insert", "$w delete" and
// "$w icursor". Every entry's command is wrapped so that inserted text is in
// Tcl's form (a typed emoji comes as a four-byte sequence), and so that no
// edit, cursor move, selection or view falls between the two halves of a
// surrogate pair: one BackSpace removes a whole emoji, as it removes any
// other character, a selection (and so a copy, a cut or the text typed over
// it) holds whole characters, and the view never starts on a lone half.
const char* const ENTRY_TEXT_GUARD = R"tcl(
namespace eval ::hp {}
proc ::hp::tcl_text {s} {
    encoding convertfrom utf-8 [encoding convertto utf-8 $s]
}
proc ::hp::inside_pair {s i} {
    if {$i <= 0 || $i >= [string length $s]} { return 0 }
    scan [string index $s [expr {$i - 1}]] %c high
    scan [string index $s $i] %c low
    expr {$high >= 0xD800 && $high <= 0xDBFF && $low >= 0xDC00 && $low <= 0xDFFF}
}
proc ::hp::whole_selection {raw} {
    if {![$raw selection present]} { return }
    set text [$raw get]
    set first [$raw index sel.first]
    set last [$raw index sel.last]
    set f [expr {[::hp::inside_pair $text $first] ? $first - 1 : $first}]
    set l [expr {[::hp::inside_pair $text $last] ? $last + 1 : $last}]
    if {$f != $first || $l != $last} { $raw selection range $f $l }
}
proc ::hp::view_start {raw} {
    set n [string length [$raw get]]
    expr {$n == 0 ? 0 : round([lindex [$raw xview] 0] * $n)}
}
# The entry itself moves its view when text is inserted, deleted or scrolled:
# a view that would start on the second half of a pair starts after that
# character, or before it when the end of the text is already in view.
proc ::hp::whole_view {raw} {
    set left [::hp::view_start $raw]
    if {![::hp::inside_pair [$raw get] $left]} { return }
    $raw xview [expr {$left + 1}]
    if {[::hp::inside_pair [$raw get] [::hp::view_start $raw]]} {
        $raw xview [expr {$left - 1}]
    }
}
proc ::hp::entry_command {raw sub args} {
    switch -- $sub {
        insert {
            if {[llength $args] == 2} {
                set i [$raw index [lindex $args 0]]
                if {[::hp::inside_pair [$raw get] $i]} { incr i }
                set r [$raw insert $i [::hp::tcl_text [lindex $args 1]]]
                ::hp::whole_view $raw
                return $r
            }
        }
        selection {
            set op [lindex $args 0]
            if {$op eq "from" && [llength $args] == 2} {
                set i [$raw index [lindex $args 1]]
                if {[::hp::inside_pair [$raw get] $i]} { incr i -1 }
                return [$raw selection from $i]
            }
            if {$op in {adjust to range}} {
                set r [$raw selection {*}$args]
                ::hp::whole_selection $raw
                return $r
            }
        }
        xview {
            if {[llength $args] > 0} {
                set r [$raw xview {*}$args]
                ::hp::whole_view $raw
                return $r
            }
        }
        delete {
            if {[llength $args] in {1 2}} {
                set text [$raw get]
                set first [$raw index [lindex $args 0]]
                if {[llength $args] == 2} {
                    set last [$raw index [lindex $args 1]]
                } else {
                    set last [expr {$first + 1}]
                }
                if {[::hp::inside_pair $text $first]} { incr first -1 }
                if {[::hp::inside_pair $text $last]} { incr last }
                set r [$raw delete $first $last]
                ::hp::whole_view $raw
                return $r
            }
        }
        icursor {
            if {[llength $args] == 1} {
                set i [$raw index [lindex $args 0]]
                if {[::hp::inside_pair [$raw get] $i]} {
                    # Moved leftwards it stops before the pair, else after it.
                    if {$i < [$raw index insert]} { incr i -1 } else { incr i }
                }
                return [$raw icursor $i]
            }
        }
    }
    tailcall $raw $sub {*}$args
}
# Tk hands other programs the clipboard's text in its own bytes, and Tcl's
# form of a character beyond U+FFFF (two halves of three bytes each) is no
# UTF-8 they can read: the text goes on the clipboard in the standard form.
rename ::clipboard ::hp::tk_clipboard
proc ::clipboard {args} {
    if {[lindex $args 0] eq "append" && [llength $args] >= 2} {
        lset args end [encoding convertfrom identity [encoding convertto utf-8 [lindex $args end]]]
    }
    tailcall ::hp::tk_clipboard {*}$args
}
proc ::hp::entry_gone {path args} {
    catch {interp alias {} $path {}}
}
rename ::entry ::hp::tk_entry
proc ::entry {path args} {
    set path [::hp::tk_entry $path {*}$args]
    rename $path ::hp::raw$path
    interp alias {} $path {} ::hp::entry_command ::hp::raw$path
    trace add command ::hp::raw$path delete [list ::hp::entry_gone $path]
    return $path
}
)tcl";

struct CommandData {
    TkCommandFn fn;
};

int run_command(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[])
{
    auto* data = static_cast<CommandData*>(cd);
    TkArgs args;
    args.reserve(objc > 0 ? static_cast<size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; i++)
        args.push_back(from_tcl(objv[i]));
    // Keep the callable alive even if it removes its own command.
    TkCommandFn fn = data->fn;
    fn(args);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

void delete_command(ClientData cd)
{
    delete static_cast<CommandData*>(cd);
}

} // namespace

std::unique_ptr<TkHost> TkHost::create(std::string& err)
{
    std::unique_ptr<TkHost> host(new TkHost());
    Tcl_FindExecutable(nullptr);
    host->interp_ = Tcl_CreateInterp();
    if (!host->interp_) {
        err = "cannot create the Tcl interpreter";
        return nullptr;
    }
    if (Tcl_Init(host->interp_) != TCL_OK || Tk_Init(host->interp_) != TCL_OK) {
        err = Tcl_GetStringResult(host->interp_);
        return nullptr;
    }
    // Tk answers `send` from any client the X server lets in, and runs what
    // it is sent as this user. Deleting the command also takes the
    // interpreter off the display's list of applications.
    if (Tcl_DeleteCommand(host->interp_, "send") != 0) {
        err = "cannot switch off Tk's send";
        return nullptr;
    }
    if (Tcl_Eval(host->interp_, ENTRY_TEXT_GUARD) != TCL_OK) {
        err = Tcl_GetStringResult(host->interp_);
        return nullptr;
    }
    Tcl_ResetResult(host->interp_);
    return host;
}

TkHost::~TkHost()
{
    if (interp_) {
        Tcl_DeleteInterp(interp_);
        interp_ = nullptr;
    }
}

bool TkHost::call(const TkArgs& words, std::string* result)
{
    return run(words, result, true);
}

bool TkHost::call_quiet(const TkArgs& words, std::string* result)
{
    return run(words, result, false);
}

bool TkHost::run(const TkArgs& words, std::string* result, bool report)
{
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const std::string& w : words) {
        Tcl_Obj* o = to_tcl(w);
        Tcl_IncrRefCount(o);
        objv.push_back(o);
    }
    int rc = Tcl_EvalObjv(interp_, static_cast<Tcl_Size>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* o : objv)
        Tcl_DecrRefCount(o);
    if (rc != TCL_OK && !report)
        return false;
    if (rc != TCL_OK) {
        last_error_ = from_tcl(Tcl_GetObjResult(interp_));
        errors_++;
        std::fprintf(stderr, "TkHost::call, %s failed: %s\n",
                     words.empty() ? "" : words[0].c_str(), last_error_.c_str());
        return false;
    }
    if (result)
        *result = from_tcl(Tcl_GetObjResult(interp_));
    return true;
}

std::string TkHost::eval(const TkArgs& words)
{
    std::string r;
    call(words, &r);
    return r;
}

int TkHost::eval_int(const TkArgs& words, int fallback)
{
    std::string r;
    if (!call(words, &r))
        return fallback;
    try {
        return std::stoi(r);
    } catch (...) {
        return fallback;
    }
}

std::string TkHost::command(const std::string& prefix, TkCommandFn fn)
{
    std::string name = "::hp::" + prefix + std::to_string(++counter_);
    Tcl_CreateObjCommand(interp_, name.c_str(), run_command, new CommandData{std::move(fn)},
                         delete_command);
    return name;
}

void TkHost::remove_command(const std::string& name)
{
    Tcl_DeleteCommand(interp_, name.c_str());
}

std::string TkHost::new_var(const std::string& prefix, const std::string& value)
{
    std::string name = "::hp::v_" + prefix + std::to_string(++counter_);
    set_var(name, value);
    return name;
}

void TkHost::set_var(const std::string& name, const std::string& value)
{
    Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, to_tcl(value), TCL_GLOBAL_ONLY);
}

std::string TkHost::get_var(const std::string& name)
{
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (!v)
        return {};
    return from_tcl(v);
}

bool TkHost::get_bool_var(const std::string& name)
{
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    int b = 0;
    if (!v || Tcl_GetBooleanFromObj(nullptr, v, &b) != TCL_OK)
        return false;
    return b != 0;
}

std::string TkHost::after(int ms, std::function<void()> fn)
{
    auto holder = std::make_shared<std::string>();
    std::string name = command("after", [this, fn, holder](const TkArgs&) {
        remove_command(*holder);
        fn();
    });
    *holder = name;
    return eval({"after", std::to_string(ms), name});
}

void TkHost::mainloop()
{
    quit_ = false;
    while (!quit_ && Tk_GetNumMainWindows() > 0)
        Tcl_DoOneEvent(TCL_ALL_EVENTS);
}

void TkHost::pump(int wait_ms)
{
    while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
    }
    if (wait_ms > 0) {
        Tcl_Sleep(wait_ms);
        while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
        }
    }
}
