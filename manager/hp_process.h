// Child processes of the manager: the two servers. Each is started with no
// arguments in a working folder of its own, in a session of its own (no
// controlling terminal), with none of the manager's descriptors beyond the
// standard three. Every child is reaped: a killed one at once, an ended one
// by the poll that reports it.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

// Starts program (a full path) in work_dir without waiting for it; the pid in
// pid. Its standard output and error go to output_fd when given, else where
// the manager's go. False with err set when the process cannot be created.
bool hp_process_start(const std::string& program, const std::string& work_dir, pid_t& pid,
                      std::string& err, int output_fd = -1);

// Asks without waiting whether the child has ended. On true, ended tells it;
// an ended child is reaped and its exit code given as the system reports it:
// the exit status, or 128 + the signal number for a child ended by a signal.
bool hp_process_poll(pid_t pid, bool& ended, unsigned& exit_code, std::string& err);

// Ends the child at once (SIGKILL, no orderly shut-down) and reaps it. A child
// that had already ended on its own is no error.
bool hp_process_kill(pid_t pid, std::string& err);

// One process for good: its pid with its start time in clock ticks after
// boot, so that a pid the system hands out again never passes for it.
struct HpProcessId {
    pid_t pid = 0;
    unsigned long long start = 0;
};

// The start time of a live process (not a zombie); false when there is none.
bool hp_process_start_time(pid_t pid, unsigned long long& start);
// True when id is still the live process of this user that runs program
// (the program itself, or a script of that path run by its interpreter).
bool hp_process_matches(const HpProcessId& id, const std::string& program);
// Ends a process that is not our child (SIGKILL) and waits up to wait_ms for
// it to be gone; true when it is gone.
bool hp_process_end_foreign(pid_t pid, int wait_ms);
// True when pid holds a listening TCP socket (IPv4 or IPv6) on every port of
// ports.
bool hp_process_listens(pid_t pid, const std::vector<int>& ports);
// This boot's identity: process ids and start times mean nothing across boots.
std::string hp_boot_id();
