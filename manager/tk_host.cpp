#include "tk_host.h"

#include <cstdio>
#include <tcl.h>
#include <tk.h>

#ifndef TCL_SIZE_MAX
typedef int Tcl_Size;
#endif

namespace {

struct CommandData {
    TkCommandFn fn;
};

int run_command(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[])
{
    auto* data = static_cast<CommandData*>(cd);
    TkArgs args;
    args.reserve(objc > 0 ? static_cast<size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; i++) {
        Tcl_Size len = 0;
        const char* s = Tcl_GetStringFromObj(objv[i], &len);
        args.emplace_back(s, static_cast<size_t>(len));
    }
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
        Tcl_Obj* o = Tcl_NewStringObj(w.data(), static_cast<Tcl_Size>(w.size()));
        Tcl_IncrRefCount(o);
        objv.push_back(o);
    }
    int rc = Tcl_EvalObjv(interp_, static_cast<Tcl_Size>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj* o : objv)
        Tcl_DecrRefCount(o);
    if (rc != TCL_OK && !report)
        return false;
    if (rc != TCL_OK) {
        last_error_ = Tcl_GetStringResult(interp_);
        errors_++;
        std::fprintf(stderr, "TkHost::call, %s failed: %s\n",
                     words.empty() ? "" : words[0].c_str(), last_error_.c_str());
        return false;
    }
    if (result)
        *result = Tcl_GetStringResult(interp_);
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
    Tcl_Obj* v = Tcl_NewStringObj(value.data(), static_cast<Tcl_Size>(value.size()));
    Tcl_SetVar2Ex(interp_, name.c_str(), nullptr, v, TCL_GLOBAL_ONLY);
}

std::string TkHost::get_var(const std::string& name)
{
    Tcl_Obj* v = Tcl_GetVar2Ex(interp_, name.c_str(), nullptr, TCL_GLOBAL_ONLY);
    if (!v)
        return {};
    Tcl_Size len = 0;
    const char* s = Tcl_GetStringFromObj(v, &len);
    return std::string(s, static_cast<size_t>(len));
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
