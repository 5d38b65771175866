// A HubPanel on a private Xvfb display, with its program folder, per-user
// folder, autostart folder and runtime folder in a fresh temp folder.
#pragma once

#include "hubpanel.h"
#include "tk_host.h"
#include "xdesktop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

XDesktop& shared_display();

class PanelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the manager; false when the start-up failed.
    bool start();
    std::string read(const std::string& path);
    void write(const std::string& path, const std::string& data);
    // Runs the event loop until cond holds (generous deadline).
    bool pump_until(const std::function<bool()>& cond, int timeout_ms = 20000);
    // Calls fn with the path of the first top-level child of "." whose name
    // starts with prefix, as soon as it is mapped, from inside the event loop.
    void when_window(const std::string& prefix, std::function<void(const std::string&)> fn,
                     std::function<bool(const std::string&)> accept = nullptr);
    // Answers the next Tk message box with the button name given.
    void answer_message_box(const std::string& button);
    std::string log_text();
    // Saves a PNG of a widget under the build tree's screenshots folder.
    std::string screenshot(const std::string& widget, const std::string& name);

    std::string dir, base, appdata, xdg;
    std::unique_ptr<TkHost> host;
    std::unique_ptr<HubPanel> panel;

private:
    std::vector<std::shared_ptr<std::function<void()>>> keep_;
};
