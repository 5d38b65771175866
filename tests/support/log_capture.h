// Sends the process log to a file of a private temp folder at the most
// verbose level for the life of the object, so a test can look for a line.
#pragma once

#include "sys_log.h"
#include "test_tmpdir.h"

#include <fstream>
#include <sstream>
#include <string>

class LogCapture {
public:
    LogCapture()
    {
        log_set_numbered(0);
        log_init(dir_.file("capture.log").c_str());
        log_set_level(VLOG_TRACE);
    }
    ~LogCapture()
    {
        log_close();
        log_set_level(VLOG_ERROR);
        log_set_numbered(1);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const
    {
        std::ifstream in(dir_.file("capture.log"), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool has(const std::string &needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir dir_;
};
