/*
 * Keeps a list of frame callbacks, each a function and user pointer, and hands every delivered
 * frame to all of them under one mutex. add ignores a pair already present and del removes the
 * match.
 */
#include "frame_fanout.h"

#include <cstdlib>
#include <cstring>

void MediaFrameFanout::add(media_frame_cb fn, void *user)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const Callback &c : callbacks) {
        if (c.fn == fn && c.user == user) {
            return;
        }
    }
    callbacks.push_back({fn, user});
}

void MediaFrameFanout::del(media_frame_cb fn, void *user)
{
    // Taking the lock waits for a delivery that is running.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
        if (it->fn == fn && it->user == user) {
            callbacks.erase(it);
            return;
        }
    }
}

void MediaFrameFanout::deliver(uint8_t *data, int len, int type, int nb_samples, const uint8_t *prefix,
                               int prefix_len, const MEDIA_TIME *time)
{
    uint8_t *joined = nullptr;
    if (prefix != nullptr && prefix_len > 0) {
        // When the allocation fails the frame goes out without its prefix.
        joined = static_cast<uint8_t *>(malloc((size_t)prefix_len + (size_t)len));
        if (joined != nullptr) {
            memcpy(joined, prefix, (size_t)prefix_len);
            memcpy(joined + prefix_len, data, (size_t)len);
            data = joined;
            len += prefix_len;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Callback &c : callbacks) {
            if (c.fn != nullptr) {
                // Callbacks run with the mutex held and must not call add or del here: std::mutex
                // is not recursive.
                c.fn(data, len, type, nb_samples, time, c.user);
            }
        }
    }
    free(joined);
}
