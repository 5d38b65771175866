// What a server wrote to its own log since a given moment: the manager shows
// the last error a server logged as the cause when the server ends.
#pragma once

#include <string>
#include <vector>

// The sizes of a server's log files at one moment.
struct HpLogMark {
    std::vector<std::pair<std::string, long long>> files;  // path, size (-1: absent)
};

HpLogMark hp_log_mark(const std::vector<std::string>& paths);

// The last line written to the marked files since the mark that holds marker
// (every line when marker is empty), with what comes before the marker and
// the marker itself cut off; empty when there is none. Of consecutive marker
// lines with the same stamp before the marker, the first is taken: the cause
// comes before the lines of the callers that passed the failure on. A file
// that shrank was emptied by the log's rotation and is read whole.
std::string hp_log_last_line(const HpLogMark& mark, const std::string& marker);

// What a server prints on its standard output and error, kept in an anonymous
// file of the manager's: a server that cannot even open its log (a program
// folder it may not write, say) says why only there.
struct HpServerOutput {
    int fd = -1;
    long long forwarded = 0;  // bytes already passed on to the manager's own output
};

// Replaces out with a fresh, empty file; false with err set when none can be made.
bool hp_output_open(HpServerOutput& out, const char* name, std::string& err);
void hp_output_close(HpServerOutput& out);
// Passes on to fd what the server printed since the last call, so that the
// lines still reach the terminal the manager was started from.
void hp_output_forward(HpServerOutput& out, int fd);
// The last line with any text that the server printed; empty when none.
std::string hp_output_last_line(const HpServerOutput& out);
