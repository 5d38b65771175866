// Starting values of the settings form, read from both master copies.
#include "hubpanel.h"

namespace {

// Fails with an error naming the element both when parent is null and when it has no such child. A
// chain of calls can therefore pass a pointer that an earlier lookup left null. On failure out is
// left as it was.
bool child_text(const XmlElement* parent, const char* name, std::string& out, std::string& err)
{
    const XmlElement* e = parent ? xml_tree_find(*parent, name) : nullptr;
    if (!e) {
        err = std::string("element ") + name + " missing";
        return false;
    }
    out = e->text;
    return true;
}

// profile must not be null. The four values are read in the order width, height, bitrate_limit,
// framerate, and the && chain stops at the first one missing. Outputs read before that one keep
// their new values, while err names the missing element.
bool read_stream(const XmlElement* profile, std::string& w, std::string& h, std::string& b,
                 std::string& f, std::string& err)
{
    const XmlElement* enc = xml_tree_find(*profile, "video_encoder");
    if (!enc) {
        err = "element video_encoder missing";
        return false;
    }
    return child_text(enc, "width", w, err) && child_text(enc, "height", h, err) &&
           child_text(enc, "bitrate_limit", b, err) && child_text(enc, "framerate", f, err);
}

} // namespace

// Only the ONVIF file supplies form values. The streaming server's file is checked for its
// elements, but only rtsp_port is kept from it.
void HubPanel::load_settings()
{
    std::string err;
    XmlElement onvif;
    bool ok = xml_tree_load(onvif_cfg, onvif, err);
    if (ok) {
        std::vector<const XmlElement*> profiles = xml_tree_findall(std::as_const(onvif), "profile");
        if (profiles.empty()) {
            err = "element profile missing";
            ok = false;
        }
        // With no profiles, ok is already false, so the && skips profiles[0] and never indexes the
        // empty vector.
        ok = ok && read_stream(profiles[0], onvif_width, onvif_height, onvif_bitrate,
                               onvif_framerate, err);
        // A file with a single profile still loads. The second stream then takes the same values
        // the failure branch below uses, for example 640x360 at 512 and 15.
        if (ok && profiles.size() >= 2) {
            ok = read_stream(profiles[1], onvif_width2, onvif_height2, onvif_bitrate2,
                             onvif_framerate2, err);
        } else if (ok) {
            onvif_width2 = "640";
            onvif_height2 = "360";
            onvif_bitrate2 = "512";
            onvif_framerate2 = "15";
        }
        const XmlElement* user = ok ? xml_tree_find(std::as_const(onvif), "user") : nullptr;
        if (ok && !user) {
            err = "element user missing";
            ok = false;
        }
        std::string need_auth;
        ok = ok && child_text(user, "username", onvif_username, err) &&
             child_text(user, "password", onvif_password, err) &&
             child_text(&onvif, "http_port", onvif_port, err) &&
             child_text(&onvif, "need_auth", need_auth, err);
        // Only the exact text "1" turns authentication on; any other text leaves it off.
        if (ok)
            onvif_need_auth = need_auth == "1";
    }
    // Any failure replaces every ONVIF field with defaults, including fields already read. The
    // form therefore never mixes file values with defaults.
    if (!ok) {
        print_line("Error loading onvif.cfg: " + err);
        onvif_width = "1280";
        onvif_height = "720";
        onvif_bitrate = "2048";
        onvif_framerate = "25";
        onvif_width2 = "640";
        onvif_height2 = "360";
        onvif_bitrate2 = "512";
        onvif_framerate2 = "15";
        onvif_username = "admin";
        onvif_password = "";
        onvif_port = "8000";
        onvif_need_auth = false;
    }

    XmlElement rtsp;
    std::string port, unused;
    ok = xml_tree_load(rtsp_cfg, rtsp, err);
    if (ok) {
        const XmlElement* user = xml_tree_find(std::as_const(rtsp), "user");
        const XmlElement* output = xml_tree_find(std::as_const(rtsp), "output");
        const XmlElement* video = output ? xml_tree_find(*output, "video") : nullptr;
        // user or video may be null here; child_text then fails with "element username missing" or
        // "element codec missing".
        ok = child_text(user, "username", unused, err) && child_text(user, "password", unused, err) &&
             child_text(&rtsp, "rtsp_port", port, err) && child_text(&rtsp, "need_auth", unused, err) &&
             child_text(video, "codec", unused, err);
    }
    if (ok) {
        rtsp_port = port;
    } else {
        print_line("Error loading vidrelay.cfg: " + err);
        rtsp_port = "554";
    }
}
