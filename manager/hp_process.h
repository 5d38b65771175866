// Child processes of the manager: the two servers. Each is started with no
// arguments in a working folder of its own, in a session of its own (no
// controlling terminal), with none of the manager's descriptors beyond the
// standard three. Every child is reaped: a killed one at once, an ended one
// by the poll that reports it.
#pragma once

#include <string>
#include <sys/types.h>

// Starts program (a full path) in work_dir without waiting for it; the pid in
// pid. False with err set when the process cannot be created.
bool hp_process_start(const std::string& program, const std::string& work_dir, pid_t& pid,
                      std::string& err);

// Asks without waiting whether the child has ended. On true, ended tells it;
// an ended child is reaped and its exit code given as the system reports it:
// the exit status, or 128 + the signal number for a child ended by a signal.
bool hp_process_poll(pid_t pid, bool& ended, unsigned& exit_code, std::string& err);

// Ends the child at once (SIGKILL, no orderly shut-down) and reaps it. A child
// that had already ended on its own is no error.
bool hp_process_kill(pid_t pid, std::string& err);
