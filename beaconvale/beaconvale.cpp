// Beaconvale: the ONVIF device server's stand-in. It reads onvif.cfg from its
// working folder, reports what a device server would offer with it, and stays
// up until a signal ends it. It answers no ONVIF requests.
#include <pugixml.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const CONFIG_NAME = "onvif.cfg";
const char* const LOG_NAME = "beaconvale.log";

FILE* g_log = nullptr;

// One line to standard output and to the log file in the working folder.
void log_line(const std::string& text)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    if (!g_log)
        return;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm_now{};
    ::localtime_r(&now, &tm_now);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm_now);
    std::fprintf(g_log, "%s %s\n", stamp, text.c_str());
    std::fflush(g_log);
}

std::string child_text(const pugi::xml_node& node, const char* name)
{
    return node.child(name).text().as_string();
}

void report(const pugi::xml_node& config)
{
    std::string ip = child_text(config, "server_ip");
    std::string port = child_text(config, "http_port");
    log_line("device service: http://" + ip + ":" + port + "/onvif/device_service");
    log_line("authentication: " + std::string(child_text(config, "need_auth") == "1" ? "on" : "off"));
    // The account's name only: the password stays in the file.
    pugi::xml_node user = config.child("user");
    if (user)
        log_line("user: " + child_text(user, "username"));
    pugi::xml_node info = config.child("information");
    if (info)
        log_line("device: " + child_text(info, "Manufacturer") + " " + child_text(info, "Model") +
                 ", firmware " + child_text(info, "FirmwareVersion"));
    int n = 0;
    for (pugi::xml_node profile : config.children("profile")) {
        pugi::xml_node enc = profile.child("video_encoder");
        log_line("profile " + std::to_string(++n) + ": " + child_text(enc, "encoding") + " " +
                 child_text(enc, "width") + "x" + child_text(enc, "height") + " @" +
                 child_text(enc, "framerate") + " fps, " + child_text(enc, "bitrate_limit") +
                 " kb/s, stream " + child_text(profile, "stream_uri"));
    }
    if (n == 0)
        log_line("no profile configured");
}

} // namespace

int main()
{
    // Signals are taken in order by sigwait below, never by a handler.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_set, nullptr);

    g_log = std::fopen(LOG_NAME, "ae");
    if (!g_log)
        std::fprintf(stderr, "Beaconvale: cannot open %s: %s\n", LOG_NAME, std::strerror(errno));

    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_file(CONFIG_NAME);
    if (!parsed) {
        std::string why = parsed.status == pugi::status_file_not_found
                              ? std::string("file not found")
                              : std::string(parsed.description());
        std::fprintf(stderr, "Beaconvale: cannot read %s: %s\n", CONFIG_NAME, why.c_str());
        log_line(std::string("cannot read ") + CONFIG_NAME + ": " + why);
        return 1;
    }
    pugi::xml_node config = doc.child("config");
    if (!config) {
        std::fprintf(stderr, "Beaconvale: %s has no <config> root element\n", CONFIG_NAME);
        log_line(std::string(CONFIG_NAME) + " has no <config> root element");
        return 1;
    }
    log_line("Beaconvale started with " + std::string(CONFIG_NAME));
    report(config);

    int sig = 0;
    while (sigwait(&stop_set, &sig) != 0) {
    }
    log_line(std::string("stopping on signal ") + strsignal(sig));
    if (g_log)
        std::fclose(g_log);
    return 0;
}
