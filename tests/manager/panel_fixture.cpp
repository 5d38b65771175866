#include "panel_fixture.h"

#include "hp_files.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace {

class DisplayEnvironment : public ::testing::Environment {
public:
    void TearDown() override { display_.stop(); }
    XDesktop& get()
    {
        if (!started_) {
            started_ = true;
            ok_ = display_.start(true);
        }
        return display_;
    }
    bool ok() const { return ok_; }

private:
    XDesktop display_;
    bool started_ = false, ok_ = false;
};

DisplayEnvironment* g_env = static_cast<DisplayEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment()));

} // namespace

XDesktop& shared_display()
{
    return g_env->get();
}

void PanelTest::SetUp()
{
    char tmpl[] = "/tmp/hubpanel-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    base = dir + "/dist";
    appdata = dir + "/appdata";
    xdg = dir + "/xdg";
    std::filesystem::create_directories(base);
    ::setenv("APPDATA", appdata.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    shared_display();
    ASSERT_TRUE(g_env->ok()) << "Xvfb did not start";
}

void PanelTest::TearDown()
{
    panel.reset();
    host.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool PanelTest::start()
{
    std::string err;
    host = TkHost::create(err);
    if (!host) {
        ADD_FAILURE() << "Tk: " << err;
        return false;
    }
    HubPanelOptions opt;
    opt.base_dir = base;
    panel = std::make_unique<HubPanel>(*host, opt);
    if (!panel->ok())
        ADD_FAILURE() << panel->error();
    host->pump(0);
    return panel->ok();
}

std::string PanelTest::read(const std::string& path)
{
    std::string data, err;
    EXPECT_TRUE(hp_read_file(path, data, err)) << err;
    return data;
}

void PanelTest::write(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(hp_dirname(path));
    std::string err;
    ASSERT_TRUE(hp_write_file_atomic(path, data, 0600, err)) << err;
}

bool PanelTest::pump_until(const std::function<bool()>& cond, int timeout_ms)
{
    return XDesktop::wait_for([&] {
        host->pump(0);
        return cond();
    }, timeout_ms);
}

void PanelTest::when_window(const std::string& prefix, std::function<void(const std::string&)> fn,
                            std::function<bool(const std::string&)> accept)
{
    auto poll = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weak = poll;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    *poll = [this, prefix, fn, accept, weak, deadline]() {
        std::istringstream kids(host->eval({"winfo", "children", "."}));
        for (std::string w; kids >> w;) {
            if (w.rfind("." + prefix, 0) != 0)
                continue;
            if ((!accept || accept(w)) && host->eval({"winfo", "viewable", w}) == "1") {
                // Children are placed and mapped when idle: events sent to
                // a widget that is not mapped yet are dropped.
                host->call({"update"});
                fn(w);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                // Never leave a modal wait behind: close it and fail.
                ADD_FAILURE() << w << " never became viewable, or is not the window awaited";
                host->call({"destroy", w});
                return;
            }
        }
        if (auto self = weak.lock())
            host->after(20, *self);
    };
    host->after(20, *poll);
    keep_.push_back(poll);
}

void PanelTest::answer_message_box(const std::string& button)
{
    // Every message box has the same path: answers queued for a sequence of
    // boxes wait for the box that has their button, or a slow map lets one
    // answer meet the wrong box and the next box waits for ever.
    when_window("__tk__messagebox", [this, button](const std::string& w) {
        host->call({w + "." + button, "invoke"});
    }, [this, button](const std::string& w) {
        return host->eval({"winfo", "exists", w + "." + button}) == "1";
    });
}

std::string PanelTest::log_text()
{
    return host->eval({panel->status_text, "get", "1.0", "end-1c"});
}

std::string PanelTest::screenshot(const std::string& widget, const std::string& name)
{
    std::string folder = std::string(VR_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(folder);
    std::string file = folder + "/" + name + ".png";
    host->call({"update"});
    EXPECT_TRUE(host->call({"package", "require", "img::window"}));
    EXPECT_TRUE(host->call({"package", "require", "img::png"}));
    std::string image;
    EXPECT_TRUE(host->call({"image", "create", "photo", "-format", "window", "-data", widget}, &image))
        << host->last_error();
    EXPECT_TRUE(host->call({image, "write", file, "-format", "png"})) << host->last_error();
    EXPECT_GT(host->eval_int({"image", "width", image}), 0);
    host->call({"image", "delete", image});
    return file;
}

// Tk keeps fontconfig's caches for the life of the process; they are not
// this project's allocations.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
