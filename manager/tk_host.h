// The manager's own thin layer over the Tcl/Tk C API. Tk commands are called
// with their arguments as separate words (Tcl_EvalObjv), so text typed by the
// operator or read from files is never parsed as a script.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Tcl_Interp;

using TkArgs = std::vector<std::string>;
// A C++ callable exposed as a Tcl command; args are the words after the name.
using TkCommandFn = std::function<void(const TkArgs& args)>;

class TkHost {
public:
    // Creates the interpreter and the Tk root window "."; null with err set
    // when Tk cannot start (no display).
    static std::unique_ptr<TkHost> create(std::string& err);
    ~TkHost();
    TkHost(const TkHost&) = delete;
    TkHost& operator=(const TkHost&) = delete;

    Tcl_Interp* interp() const { return interp_; }

    // Runs one command; the result text goes to result when given. On failure
    // the error is kept: last_error() and a counter that builders check.
    bool call(const TkArgs& words, std::string* result = nullptr);
    // The same for a step whose failure the caller handles itself.
    bool call_quiet(const TkArgs& words, std::string* result = nullptr);
    std::string eval(const TkArgs& words);  // result text, empty on failure
    int eval_int(const TkArgs& words, int fallback = 0);
    const std::string& last_error() const { return last_error_; }
    int error_count() const { return errors_; }

    // Registers fn under a fresh name (prefix + counter) and returns the name.
    std::string command(const std::string& prefix, TkCommandFn fn);
    void remove_command(const std::string& name);

    // Global Tcl variables bound to widgets.
    std::string new_var(const std::string& prefix, const std::string& value);
    void set_var(const std::string& name, const std::string& value);
    std::string get_var(const std::string& name);
    bool get_bool_var(const std::string& name);

    // One-shot Tk timer running fn on the event loop; returns the "after" id.
    std::string after(int ms, std::function<void()> fn);

    // Runs the event loop until quit() or until no Tk main window is left.
    void mainloop();
    void quit() { quit_ = true; }
    // Processes pending events, waiting at most wait_ms for one.
    void pump(int wait_ms = 10);

private:
    TkHost() = default;
    bool run(const TkArgs& words, std::string* result, bool report);
    Tcl_Interp* interp_ = nullptr;
    std::string last_error_;
    int errors_ = 0;
    unsigned long counter_ = 0;
    bool quit_ = false;
};
