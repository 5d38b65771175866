/*
 * Wraps a PulseAudio threaded main loop and its context into three services: listing capture and
 * render endpoints, record streams that push captured bytes to a callback, and playback streams
 * that hold a writer until the server has room. Most public calls lock the loop, start a server
 * operation and then block in wait_bounded, which the loop thread's callbacks wake through
 * signal_loop; a timer event ends each wait after PULSE_WAIT_MS unless the caller passes its own
 * bound. A connection's failures are reported by conn_lost only after the opener has set up, so a
 * refused open is logged by the opener alone and a later loss is logged once. close_stream clears
 * a stream's callbacks and frees it before its connection, so no callback reaches the record or
 * play object once it is deleted.
 */
#include "pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "sys_log.h"

namespace {

// A threaded main loop with its connected context; every member but lost
// is used with the loop locked.
struct pulse_conn {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *ctx = nullptr;
    // Set by on_timeout when the current wait's timer fires; read after a failed wait to log
    // "timed out" rather than the server's error text.
    bool timed_out = false;
    // Set once the connection or its stream worked; a failure after that is
    // the sound server going away, not a refused open.
    bool up = false;
    std::string what;  // the stream, for the log
    // Atomic because pulse_record_failed and pulse_play_failed read it without the loop lock; the
    // exchange in conn_lost lets only the first loss be logged.
    std::atomic<bool> lost{false};
};

// Wakes every thread blocked in pa_threaded_mainloop_wait; the 0 means the loop thread does not
// wait for the woken thread to accept.
void signal_loop(pa_threaded_mainloop *loop)
{
    pa_threaded_mainloop_signal(loop, 0);
}

// Called on the loop's thread when the context or the stream has failed:
// the first report of a working connection is logged, every later one of
// the same connection is the same loss.
void conn_lost(pulse_conn *c, const char *why)
{
    // While up is false the opener is still waiting and logs the failure itself, so nothing is
    // logged here.
    if (c->up && !c->lost.exchange(true)) {
        log_print(VLOG_ERROR, "%s, the sound server connection of the %s failed: %s\r\n", "pulse_audio",
                  c->what.c_str(), why);
    }
}

// Runs on the loop thread on every context state change; the signal wakes whichever wait is in
// progress so it rechecks its condition, including conn_open's wait for READY or a failed state.
void on_context_state(pa_context *ctx, void *user)
{
    auto *c = static_cast<pulse_conn *>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) {
        conn_lost(c, pa_strerror(pa_context_errno(ctx)));
    }
    signal_loop(c->loop);
}

// A stream that failed or was ended by the server (its device removed).
void check_stream(pulse_conn *c, pa_stream *s)
{
    pa_stream_state_t st = pa_stream_get_state(s);
    // A terminated stream counts as lost too, since no more bytes come from it either way.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
        conn_lost(c, st == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(c->ctx)) : "the stream was ended");
    }
}

// The timer callback of wait_bounded: marks the wait as expired and wakes the waiter.
void on_timeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *user)
{
    auto *c = static_cast<pulse_conn *>(user);
    c->timed_out = true;
    signal_loop(c->loop);
}

// Waits with the loop locked until done() holds or wait_ms passed; true
// when done.
bool wait_bounded(pulse_conn *c, const std::function<bool()> &done, int wait_ms = PULSE_WAIT_MS)
{
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(c->loop);
    struct timeval tv;
    // The deadline is absolute: the current time of day plus wait_ms converted to microseconds,
    // e.g. 3000 ms adds 3,000,000 µs.
    pa_timeval_add(pa_gettimeofday(&tv), (pa_usec_t)wait_ms * 1000);
    // Cleared before the timer is armed so a flag left by an earlier wait cannot end this one at
    // once.
    c->timed_out = false;
    pa_time_event *te = api->time_new(api, &tv, on_timeout, c);
    while (!done() && !c->timed_out) {
        pa_threaded_mainloop_wait(c->loop);
    }
    // The timer is freed on both outcomes so it cannot fire into a later wait.
    if (te != nullptr) {
        api->time_free(te);
    }
    // Checked again so a condition met just as the timer fired still counts as done.
    return done();
}

void conn_close(pulse_conn *c)
{
    // Returns at once when there is no loop, so the opener's failure path and close_stream can
    // both call it.
    if (c->loop == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(c->loop);
    if (c->ctx != nullptr) {
        // The state callback is removed before the disconnect, whose own state change would
        // otherwise reach on_context_state and be logged as a loss.
        pa_context_set_state_callback(c->ctx, nullptr, nullptr);
        pa_context_disconnect(c->ctx);
        pa_context_unref(c->ctx);
        c->ctx = nullptr;
    }
    pa_threaded_mainloop_unlock(c->loop);
    // Stopped only after unlocking, as the threaded main loop cannot be stopped by a thread that
    // holds its lock.
    pa_threaded_mainloop_stop(c->loop);
    pa_threaded_mainloop_free(c->loop);
    c->loop = nullptr;
}

// Connects to the default server; on success the loop runs and is unlocked.
bool conn_open(pulse_conn *c, const char *fn, std::string what)
{
    c->what = std::move(what);
    c->loop = pa_threaded_mainloop_new();
    if (c->loop == nullptr) {
        log_print(VLOG_ERROR, "%s, pa_threaded_mainloop_new failed\r\n", fn);
        return false;
    }
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Vidrelay");
    // Short-circuit: when the context could not be made the loop is never started, so it is freed
    // without a stop.
    if (c->ctx == nullptr || pa_threaded_mainloop_start(c->loop) < 0) {
        log_print(VLOG_ERROR, "%s, pa_context_new failed\r\n", fn);
        if (c->ctx != nullptr) {
            pa_context_unref(c->ctx);
            c->ctx = nullptr;
        }
        pa_threaded_mainloop_free(c->loop);
        c->loop = nullptr;
        return false;
    }
    pa_threaded_mainloop_lock(c->loop);
    // Installed before connecting so no state change of the connection attempt is missed by the
    // wait below.
    pa_context_set_state_callback(c->ctx, on_context_state, c);
    // NOAUTOSPAWN: only a server that is already running is used; none is started.
    bool ok = pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    if (ok) {
        // The wait ends on READY or on any failed state; the check after it tells the two apart.
        ok = wait_bounded(c, [c] {
                 pa_context_state_t s = pa_context_get_state(c->ctx);
                 return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
             }) &&
             pa_context_get_state(c->ctx) == PA_CONTEXT_READY;
    }
    pa_threaded_mainloop_unlock(c->loop);
    if (!ok) {
        log_print(VLOG_ERROR, "%s, cannot connect to the sound server: %s\r\n", fn,
                  c->timed_out ? "timed out" : pa_strerror(pa_context_errno(c->ctx)));
        conn_close(c);
    }
    return ok;
}

// Waits, loop locked, until the stream is ready or has failed; true when
// ready.
bool wait_stream_ready(pulse_conn *c, pa_stream *s)
{
    return wait_bounded(c, [s] {
               pa_stream_state_t st = pa_stream_get_state(s);
               return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
           }) &&
           pa_stream_get_state(s) == PA_STREAM_READY;
}

// Disconnects and frees the stream (no callback of it runs afterwards), then
// the connection.
void close_stream(pulse_conn *c, pa_stream **s)
{
    // Callbacks are cleared under the lock before the disconnect, so none of them runs against the
    // object that is freed right after, and the disconnect is not reported as a loss.
    if (c->loop != nullptr) {
        pa_threaded_mainloop_lock(c->loop);
        if (*s != nullptr) {
            pa_stream_set_state_callback(*s, nullptr, nullptr);
            pa_stream_set_read_callback(*s, nullptr, nullptr);
            pa_stream_set_write_callback(*s, nullptr, nullptr);
            pa_stream_disconnect(*s);
            pa_stream_unref(*s);
            *s = nullptr;
        }
        pa_threaded_mainloop_unlock(c->loop);
    }
    conn_close(c);
}

// Runs one query and waits for its end; the callbacks fill *state.
struct list_state {
    // The callbacks' state for one list query; it lives on the caller's stack.
    pulse_conn *conn;
    std::vector<pulse_endpoint> *out;
    bool done;
};

void on_source(pa_context *, const pa_source_info *i, int eol, void *user)
{
    auto *st = static_cast<list_state *>(user);
    // Any nonzero eol ends the list, so an error answer also ends the wait instead of leaving it
    // to time out.
    if (eol != 0) {
        st->done = true;
        signal_loop(st->conn->loop);
        return;
    }
    // Monitors of sinks are the render endpoints' side, not microphones.
    if (i->monitor_of_sink == PA_INVALID_INDEX) {
        // A source without a description is listed under its name.
        st->out->push_back({i->name, i->description != nullptr ? i->description : i->name});
    }
}

void on_sink(pa_context *, const pa_sink_info *i, int eol, void *user)
{
    auto *st = static_cast<list_state *>(user);
    if (eol != 0) {
        st->done = true;
        signal_loop(st->conn->loop);
        return;
    }
    // A sink with no monitor source is skipped, since render endpoints are recorded only through
    // that monitor.
    if (i->monitor_source_name != nullptr) {
        st->out->push_back({i->monitor_source_name, i->description != nullptr ? i->description : i->name});
    }
}

bool run_query(pulse_conn *c, list_state *st, pa_operation *op)
{
    // A null operation means the request was never sent, so there is nothing to wait for.
    if (op == nullptr) {
        return false;
    }
    bool ok = wait_bounded(c, [st] { return st->done; });
    if (!ok) {
        // Cancelled on timeout so a late answer cannot write into list_state after the caller's
        // stack frame is gone.
        pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return ok;
}

}  // namespace

int pulse_list_endpoints(std::vector<pulse_endpoint> *capture, std::vector<pulse_endpoint> *render)
{
    const char *fn = "pulse_list_endpoints";
    // Cleared first, so a return of 0 always leaves both lists empty.
    capture->clear();
    render->clear();
    pulse_conn c;
    if (!conn_open(&c, fn, "query")) {
        return 0;
    }
    pa_threaded_mainloop_lock(c.loop);
    list_state sources{&c, capture, false};
    bool ok = run_query(&c, &sources, pa_context_get_source_info_list(c.ctx, on_source, &sources));
    list_state sinks{&c, render, false};
    // The sink query runs only when the source query answered.
    ok = ok && run_query(&c, &sinks, pa_context_get_sink_info_list(c.ctx, on_sink, &sinks));
    pa_threaded_mainloop_unlock(c.loop);
    if (!ok) {
        log_print(VLOG_ERROR, "%s, the sound server did not answer\r\n", fn);
        // Partial results of a query that did not finish are thrown away.
        capture->clear();
        render->clear();
    }
    conn_close(&c);
    return ok ? 1 : 0;
}

struct pulse_record {
    pulse_conn conn;
    pa_stream *stream = nullptr;
    pulse_record_cb cb = nullptr;
    void *user = nullptr;
    // Zeros handed out for holes in the record buffer; grows to the longest hole seen and is
    // reused.
    std::vector<uint8_t> silence;
    // Source facts from the info query.
    bool info_done = false;
    bool info_found = false;
    pa_sample_spec spec{};
};

namespace {

void on_source_spec(pa_context *, const pa_source_info *i, int eol, void *user)
{
    auto *r = static_cast<pulse_record *>(user);
    if (eol != 0) {
        r->info_done = true;
        signal_loop(r->conn.loop);
        return;
    }
    r->info_found = true;
    // A lookup by name answers with at most one entry; its sample spec becomes the stream's rate
    // and channel count.
    r->spec = i->sample_spec;
}

void on_stream_state(pa_stream *s, void *user)
{
    auto *r = static_cast<pulse_record *>(user);
    check_stream(&r->conn, s);
    signal_loop(r->conn.loop);
}

void on_stream_read(pa_stream *s, size_t, void *user)
{
    auto *r = static_cast<pulse_record *>(user);
    const void *data = nullptr;
    size_t n = 0;
    // Drains every fragment now buffered; each peek must be followed by a drop before the next
    // one.
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &n) < 0) {
            return;
        }
        // Zero bytes means the buffer is empty, and no drop is made for it.
        if (n == 0) {
            return;  // nothing buffered
        }
        if (r->cb != nullptr) {
            if (data != nullptr) {
                r->cb(static_cast<const uint8_t *>(data), n, r->user);
            } else {
                // A hole in the record buffer: silence of that length keeps
                // the receivers' clocks in step.
                if (r->silence.size() < n) {
                    // Only grows, so a hole of 1920 bytes after one of 3840 reuses the buffer
                    // without reallocating.
                    r->silence.assign(n, 0);
                }
                r->cb(r->silence.data(), n, r->user);
            }
        }
        pa_stream_drop(s);
    }
}

pa_sample_format_t choose_format(pa_sample_format_t f, int *code)
{
    // The server converts to the chosen format: 8-bit, A-law, mu-law and 16-bit sources of either
    // byte order come as S16LE, 32-bit integer as S32LE, and every other format (float, 24-bit) as
    // FLOAT32LE; code tells the caller which.
    switch (f) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
        *code = PULSE_FMT_S16;
        return PA_SAMPLE_S16LE;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
        *code = PULSE_FMT_S32;
        return PA_SAMPLE_S32LE;
    default:
        *code = PULSE_FMT_FLOAT;
        return PA_SAMPLE_FLOAT32LE;
    }
}

void record_free(pulse_record *r)
{
    close_stream(&r->conn, &r->stream);
    delete r;
}

}  // namespace

pulse_record *pulse_record_open(const char *source, int fragment_ms, pulse_record_format *format)
{
    const char *fn = "pulse_record_open";
    auto *r = new pulse_record;
    if (!conn_open(&r->conn, fn, std::string("record stream on ") + source)) {
        delete r;
        return nullptr;
    }
    pulse_conn *c = &r->conn;
    pa_threaded_mainloop_lock(c->loop);
    pa_operation *op = pa_context_get_source_info_by_name(c->ctx, source, on_source_spec, r);
    // Succeeds only when the request was sent, answered within the bound and named an existing
    // source.
    bool ok = op != nullptr && wait_bounded(c, [r] { return r->info_done; }) && r->info_found;
    if (op != nullptr) {
        // Cancelled only while still pending, since r is freed on failure and a late answer must
        // not reach it.
        if (!r->info_done) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
    }
    if (!ok) {
        // Unlocked before record_free, which takes the lock itself and then stops the loop.
        pa_threaded_mainloop_unlock(c->loop);
        log_print(VLOG_ERROR, "%s, no source %s\r\n", fn, source);
        record_free(r);
        return nullptr;
    }
    pa_sample_spec spec = r->spec;
    int code = 0;
    spec.format = choose_format(spec.format, &code);
    r->stream = pa_stream_new(c->ctx, "Vidrelay capture", &spec, nullptr);
    if (r->stream == nullptr) {
        pa_threaded_mainloop_unlock(c->loop);
        log_print(VLOG_ERROR, "%s, pa_stream_new failed\r\n", fn);
        record_free(r);
        return nullptr;
    }
    pa_stream_set_state_callback(r->stream, on_stream_state, r);
    pa_stream_set_read_callback(r->stream, on_stream_read, r);
    // Short fragments: the server's default (about 2 s) makes audio late and
    // bursty.
    pa_buffer_attr attr;
    // Every field is set to (uint32_t)-1, the server's default, before only fragsize is chosen;
    // e.g. 20 ms of 48000 Hz stereo S16 gives 20 × 48 × 4 = 3840 bytes.
    memset(&attr, 0xff, sizeof(attr));
    attr.fragsize = (uint32_t)pa_usec_to_bytes((pa_usec_t)fragment_ms * 1000, &spec);
    // ADJUST_LATENCY makes the server size its own buffering from fragsize; START_CORKED keeps the
    // stream paused, so no read callback runs before pulse_record_start has set cb.
    ok = pa_stream_connect_record(r->stream, source, &attr,
                                  (pa_stream_flags_t)(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED)) >= 0 &&
         wait_stream_ready(c, r->stream);
    pa_threaded_mainloop_unlock(c->loop);
    if (!ok) {
        log_print(VLOG_ERROR, "%s, record stream on %s failed: %s\r\n", fn, source,
                  c->timed_out ? "timed out" : pa_strerror(pa_context_errno(c->ctx)));
        record_free(r);
        return nullptr;
    }
    pa_threaded_mainloop_lock(c->loop);
    // up is set only once the open succeeded; check_stream then reports a loss that happened while
    // conn_lost was still ignoring it.
    c->up = true;
    check_stream(c, r->stream);  // a loss before this point was not seen
    pa_threaded_mainloop_unlock(c->loop);
    format->rate = (int)spec.rate;
    format->channels = (int)spec.channels;
    format->format = code;
    return r;
}

int pulse_record_start(pulse_record *r, pulse_record_cb cb, void *user)
{
    if (r == nullptr) {
        return 0;
    }
    pa_threaded_mainloop_lock(r->conn.loop);
    r->cb = cb;
    r->user = user;
    // The uncork is requested without waiting for its answer, so 1 means the request was sent.
    pa_operation *op = pa_stream_cork(r->stream, 0, nullptr, nullptr);
    if (op != nullptr) {
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(r->conn.loop);
    return op != nullptr ? 1 : 0;
}

int pulse_record_failed(pulse_record *r)
{
    // Reads only the atomic flag, so it needs no loop lock.
    return r != nullptr && r->conn.lost.load() ? 1 : 0;
}

void pulse_record_close(pulse_record *r)
{
    if (r != nullptr) {
        record_free(r);
    }
}

struct pulse_play {
    pulse_conn conn;
    pa_stream *stream = nullptr;
    pa_sample_spec spec{};
    // Atomic so pulse_play_interrupt can set it from any thread before taking the lock.
    std::atomic<bool> interrupted{false};
    // Answers of the volume operations.
    bool op_done = false;
    bool op_ok = false;
    pa_cvolume volume{};
};

namespace {

void on_play_state(pa_stream *s, void *user)
{
    auto *p = static_cast<pulse_play *>(user);
    check_stream(&p->conn, s);
    signal_loop(p->conn.loop);
}

// Only wakes a pulse_play_write waiting for room; the writer reads the free size itself.
void on_play_writable(pa_stream *, size_t, void *user)
{
    signal_loop(static_cast<pulse_play *>(user)->conn.loop);
}

void on_play_success(pa_context *, int success, void *user)
{
    auto *p = static_cast<pulse_play *>(user);
    p->op_ok = success != 0;
    p->op_done = true;
    signal_loop(p->conn.loop);
}

void on_sink_input(pa_context *, const pa_sink_input_info *i, int eol, void *user)
{
    auto *p = static_cast<pulse_play *>(user);
    if (eol != 0) {
        p->op_done = true;
        signal_loop(p->conn.loop);
        return;
    }
    // The volume of the one sink input asked for; op_ok marks that an entry arrived before the end
    // of the list.
    p->volume = i->volume;
    p->op_ok = true;
}

// Runs one operation whose callback sets op_done; loop locked. True when it
// answered in time and succeeded.
bool play_run_op(pulse_play *p, pa_operation *op)
{
    if (op == nullptr) {
        return false;
    }
    bool done = wait_bounded(&p->conn, [p] { return p->op_done; });
    if (!done) {
        // Cancelled on timeout so the operation does not stay pending on the server.
        pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return done && p->op_ok;
}

void play_free(pulse_play *p)
{
    close_stream(&p->conn, &p->stream);
    delete p;
}

bool stream_ready(pa_stream *s)
{
    return pa_stream_get_state(s) == PA_STREAM_READY;
}

}  // namespace

pulse_play *pulse_play_open(int rate, int channels, uint32_t buffer_bytes, uint32_t start_bytes)
{
    const char *fn = "pulse_play_open";
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = rate > 0 ? (uint32_t)rate : 0;
    // Out-of-range values become 0, which pa_sample_spec_valid rejects, e.g. 0 or 40 channels, or
    // a negative rate.
    spec.channels = channels > 0 && channels <= (int)PA_CHANNELS_MAX ? (uint8_t)channels : 0;
    if (!pa_sample_spec_valid(&spec)) {
        log_print(VLOG_ERROR, "%s, unusable format: %d Hz, %d channels\r\n", fn, rate, channels);
        return nullptr;
    }
    auto *p = new pulse_play;
    p->spec = spec;
    if (!conn_open(&p->conn, fn, "playback stream")) {
        delete p;
        return nullptr;
    }
    pulse_conn *c = &p->conn;
    pa_threaded_mainloop_lock(c->loop);
    p->stream = pa_stream_new(c->ctx, "Vidrelay playback", &spec, nullptr);
    if (p->stream == nullptr) {
        pa_threaded_mainloop_unlock(c->loop);
        log_print(VLOG_ERROR, "%s, pa_stream_new failed\r\n", fn);
        play_free(p);
        return nullptr;
    }
    pa_stream_set_state_callback(p->stream, on_play_state, p);
    pa_stream_set_write_callback(p->stream, on_play_writable, p);
    // A short buffer ahead of the sound card, so that the writer is held to
    // the pace of the audio.
    pa_buffer_attr attr;
    memset(&attr, 0xff, sizeof(attr));
    // tlength is the fill the server aims for, prebuf the level at which playback starts or
    // restarts after running dry, and maxlength twice the target, e.g. 19200 bytes queued ahead
    // with room for 38400.
    attr.tlength = buffer_bytes;
    attr.prebuf = start_bytes;
    attr.maxlength = buffer_bytes * 2;
    // The buffer as asked (no latency adjustment, which shrinks it and can
    // leave the start level out of reach of whole-segment writes).
    bool ok = pa_stream_connect_playback(p->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) >= 0 &&
              wait_stream_ready(c, p->stream);
    pa_threaded_mainloop_unlock(c->loop);
    if (!ok) {
        log_print(VLOG_ERROR, "%s, playback stream failed: %s\r\n", fn,
                  c->timed_out ? "timed out" : pa_strerror(pa_context_errno(c->ctx)));
        play_free(p);
        return nullptr;
    }
    pa_threaded_mainloop_lock(c->loop);
    c->up = true;
    check_stream(c, p->stream);
    pa_threaded_mainloop_unlock(c->loop);
    return p;
}

int pulse_play_write(pulse_play *p, const uint8_t *data, size_t len, int timeout_ms)
{
    if (p == nullptr || data == nullptr || len == 0) {
        return 0;
    }
    pulse_conn *c = &p->conn;
    pa_threaded_mainloop_lock(c->loop);
    // The condition also holds on interrupt or a stream that is no longer ready, so the wait ends
    // at once; the check after it tells these apart from room.
    bool room = wait_bounded(
        c,
        [p, len] {
            if (p->interrupted.load() || !stream_ready(p->stream)) {
                return true;
            }
            size_t n = pa_stream_writable_size(p->stream);
            // (size_t)-1 is the library's error value; otherwise the whole block must fit, e.g.
            // 3000 writable bytes keep a 3840-byte write waiting.
            return n != (size_t)-1 && n >= len;
        },
        timeout_ms);
    // Rechecked because the wait may have ended for an interrupt, a lost stream or the timeout
    // rather than room; the bytes are appended after those already queued.
    bool ok = room && !p->interrupted.load() && stream_ready(p->stream) &&
              pa_stream_write(p->stream, data, len, nullptr, 0, PA_SEEK_RELATIVE) >= 0;
    pa_threaded_mainloop_unlock(c->loop);
    return ok ? 1 : 0;
}

void pulse_play_interrupt(pulse_play *p)
{
    if (p == nullptr) {
        return;
    }
    // Set before the lock is taken, and the signal sent with it held, so a writer either sees the
    // flag at its next check or is already waiting and is woken.
    p->interrupted.store(true);
    pa_threaded_mainloop_lock(p->conn.loop);
    signal_loop(p->conn.loop);
    pa_threaded_mainloop_unlock(p->conn.loop);
}

int pulse_play_set_volume(pulse_play *p, int centibel)
{
    if (p == nullptr) {
        return 0;
    }
    // Hundredths of a decibel to a software volume: -600 becomes -6.0 dB, any value of 0 or more
    // becomes 0 dB, and PULSE_VOLUME_MUTE or less mutes.
    pa_volume_t v = centibel <= PULSE_VOLUME_MUTE ? PA_VOLUME_MUTED
                                                  : pa_sw_volume_from_dB(centibel >= 0 ? 0.0 : centibel / 100.0);
    pa_cvolume cv;
    // The same volume on every channel of the stream.
    pa_cvolume_set(&cv, p->spec.channels, v);
    pa_threaded_mainloop_lock(p->conn.loop);
    p->op_done = false;
    p->op_ok = false;
    // The volume is set on the stream's sink input, which exists only while the stream is ready.
    bool ok = stream_ready(p->stream) &&
              play_run_op(p, pa_context_set_sink_input_volume(p->conn.ctx, pa_stream_get_index(p->stream), &cv,
                                                              on_play_success, p));
    pa_threaded_mainloop_unlock(p->conn.loop);
    return ok ? 1 : 0;
}

int pulse_play_get_volume(pulse_play *p, int *centibel)
{
    if (p == nullptr || centibel == nullptr) {
        return 0;
    }
    pa_threaded_mainloop_lock(p->conn.loop);
    p->op_done = false;
    p->op_ok = false;
    bool ok = stream_ready(p->stream) &&
              play_run_op(p, pa_context_get_sink_input_info(p->conn.ctx, pa_stream_get_index(p->stream),
                                                            on_sink_input, p));
    // The loudest channel stands for the stream's volume.
    pa_volume_t v = ok ? pa_cvolume_max(&p->volume) : PA_VOLUME_MUTED;
    pa_threaded_mainloop_unlock(p->conn.loop);
    if (!ok) {
        return 0;
    }
    if (v <= PA_VOLUME_MUTED) {
        *centibel = PULSE_VOLUME_MUTE;
    } else {
        // e.g. -6.02 dB gives -602; values above 0 are held at 0 and values at or below
        // PULSE_VOLUME_MUTE at that level.
        double cb = pa_sw_volume_to_dB(v) * 100.0;
        *centibel = cb >= 0 ? 0 : cb <= PULSE_VOLUME_MUTE ? PULSE_VOLUME_MUTE : (int)lround(cb);
    }
    return 1;
}

int pulse_play_failed(pulse_play *p)
{
    return p != nullptr && p->conn.lost.load() ? 1 : 0;
}

void pulse_play_close(pulse_play *p)
{
    if (p != nullptr) {
        play_free(p);
    }
}
