// LD_PRELOAD shim for the desktop tests: a private line from the test to the
// manager's Tk interpreter, over two pipe ends the test hands down
// (VR_TK_PROBE_FDS="<script fd>,<answer fd>"). The test sends one base64
// script per line and reads "code base64(result)" back; the scripts only
// look (paths, places, options), the test acts through X input alone.
//
// Only the process started by the test holds the pipes, so nothing else on
// the display can reach the interpreter this way; the shim and its
// variables are taken out of the environment, so the servers the manager
// starts neither load it nor inherit the pipes.
#include <dlfcn.h>
#include <fcntl.h>
#include <tcl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

namespace {

int g_script_fd = -1;
int g_answer_fd = -1;

__attribute__((constructor)) void take_environment()
{
    const char* fds = std::getenv("VR_TK_PROBE_FDS");
    if (fds == nullptr || std::sscanf(fds, "%d,%d", &g_script_fd, &g_answer_fd) != 2) {
        g_script_fd = g_answer_fd = -1;
    } else {
        for (int fd : {g_script_fd, g_answer_fd})
            fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
    unsetenv("VR_TK_PROBE_FDS");
    unsetenv("LD_PRELOAD");
}

const char* const ANSWER = R"(
proc ::vrprobe::answer {in out} {
    if {[gets $in line] < 0} {
        if {[eof $in]} { close $in }
        return
    }
    set script [encoding convertfrom utf-8 [binary decode base64 $line]]
    set code [catch {uplevel #0 $script} res]
    puts $out "$code [binary encode base64 [encoding convertto utf-8 $res]]"
    flush $out
}
fconfigure $::vrprobe::in -translation lf -encoding binary
fconfigure $::vrprobe::out -translation lf -encoding binary
fileevent $::vrprobe::in readable [list ::vrprobe::answer $::vrprobe::in $::vrprobe::out]
)";

void attach(Tcl_Interp* interp)
{
    if (g_script_fd < 0)
        return;
    Tcl_Channel in = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(g_script_fd)),
                                         TCL_READABLE);
    Tcl_Channel out = Tcl_MakeFileChannel(reinterpret_cast<ClientData>(static_cast<intptr_t>(g_answer_fd)),
                                          TCL_WRITABLE);
    g_script_fd = g_answer_fd = -1;
    Tcl_RegisterChannel(interp, in);
    Tcl_RegisterChannel(interp, out);
    Tcl_Eval(interp, "namespace eval ::vrprobe {}");
    Tcl_SetVar2(interp, "::vrprobe::in", nullptr, Tcl_GetChannelName(in), TCL_GLOBAL_ONLY);
    Tcl_SetVar2(interp, "::vrprobe::out", nullptr, Tcl_GetChannelName(out), TCL_GLOBAL_ONLY);
    if (Tcl_Eval(interp, ANSWER) != TCL_OK)
        std::fprintf(stderr, "tk probe: %s\n", Tcl_GetStringResult(interp));
    Tcl_ResetResult(interp);
}

} // namespace

extern "C" int Tk_Init(Tcl_Interp* interp)
{
    using fn = int (*)(Tcl_Interp*);
    // The manager's library and its Tk are loaded after the shim, in a
    // scope of their own: Tk is found by its file.
    static fn real = [] {
        void* tk = dlopen("libtk8.6.so", RTLD_NOW | RTLD_NOLOAD);
        return reinterpret_cast<fn>(tk ? dlsym(tk, "Tk_Init") : dlsym(RTLD_NEXT, "Tk_Init"));
    }();
    int rc = real(interp);
    if (rc == TCL_OK)
        attach(interp);
    return rc;
}
