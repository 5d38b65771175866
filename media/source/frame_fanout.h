// The media_frame_cb registrations of a shared source (proxy, pusher): kept
// without duplicates, guarded by a lock that is held while frames are
// delivered, so that removing a registration waits for a delivery to it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "client_event.h"

class MediaFrameFanout {
public:
    void add(media_frame_cb fn, void *user);
    void del(media_frame_cb fn, void *user);
    // Hands the frame to every registration; with a prefix (the stream's
    // parameter sets before a key frame) the two go out as one frame.
    void deliver(uint8_t *data, int len, int type, int nb_samples, const uint8_t *prefix = nullptr,
                 int prefix_len = 0, const MEDIA_TIME *time = nullptr);

private:
    struct Callback {
        media_frame_cb fn;
        void *user;
    };
    std::mutex mutex;
    std::vector<Callback> callbacks;
};
