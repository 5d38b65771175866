#include "pulse_audio.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <functional>

#include "sys_log.h"

namespace {

// A threaded main loop with its connected context; every member is used
// with the loop locked.
struct pulse_conn {
    pa_threaded_mainloop *loop = nullptr;
    pa_context *ctx = nullptr;
    bool timed_out = false;
};

void signal_loop(pa_threaded_mainloop *loop)
{
    pa_threaded_mainloop_signal(loop, 0);
}

void on_context_state(pa_context *, void *user)
{
    signal_loop(static_cast<pulse_conn *>(user)->loop);
}

void on_timeout(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *user)
{
    auto *c = static_cast<pulse_conn *>(user);
    c->timed_out = true;
    signal_loop(c->loop);
}

// Waits with the loop locked until done() holds or PULSE_WAIT_MS passed;
// true when done.
bool wait_bounded(pulse_conn *c, const std::function<bool()> &done)
{
    pa_mainloop_api *api = pa_threaded_mainloop_get_api(c->loop);
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), (pa_usec_t)PULSE_WAIT_MS * 1000);
    c->timed_out = false;
    pa_time_event *te = api->time_new(api, &tv, on_timeout, c);
    while (!done() && !c->timed_out) {
        pa_threaded_mainloop_wait(c->loop);
    }
    if (te != nullptr) {
        api->time_free(te);
    }
    return done();
}

void conn_close(pulse_conn *c)
{
    if (c->loop == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(c->loop);
    if (c->ctx != nullptr) {
        pa_context_set_state_callback(c->ctx, nullptr, nullptr);
        pa_context_disconnect(c->ctx);
        pa_context_unref(c->ctx);
        c->ctx = nullptr;
    }
    pa_threaded_mainloop_unlock(c->loop);
    pa_threaded_mainloop_stop(c->loop);
    pa_threaded_mainloop_free(c->loop);
    c->loop = nullptr;
}

// Connects to the default server; on success the loop runs and is unlocked.
bool conn_open(pulse_conn *c, const char *fn)
{
    c->loop = pa_threaded_mainloop_new();
    if (c->loop == nullptr) {
        log_print(VLOG_ERROR, "%s, pa_threaded_mainloop_new failed\r\n", fn);
        return false;
    }
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(c->loop), "Vidrelay");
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
    pa_context_set_state_callback(c->ctx, on_context_state, c);
    bool ok = pa_context_connect(c->ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    if (ok) {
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

// Runs one query and waits for its end; the callbacks fill *state.
struct list_state {
    pulse_conn *conn;
    std::vector<pulse_endpoint> *out;
    bool done;
};

void on_source(pa_context *, const pa_source_info *i, int eol, void *user)
{
    auto *st = static_cast<list_state *>(user);
    if (eol != 0) {
        st->done = true;
        signal_loop(st->conn->loop);
        return;
    }
    // Monitors of sinks are the render endpoints' side, not microphones.
    if (i->monitor_of_sink == PA_INVALID_INDEX) {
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
    if (i->monitor_source_name != nullptr) {
        st->out->push_back({i->monitor_source_name, i->description != nullptr ? i->description : i->name});
    }
}

bool run_query(pulse_conn *c, list_state *st, pa_operation *op)
{
    if (op == nullptr) {
        return false;
    }
    bool ok = wait_bounded(c, [st] { return st->done; });
    if (!ok) {
        pa_operation_cancel(op);
    }
    pa_operation_unref(op);
    return ok;
}

}  // namespace

int pulse_list_endpoints(std::vector<pulse_endpoint> *capture, std::vector<pulse_endpoint> *render)
{
    const char *fn = "pulse_list_endpoints";
    capture->clear();
    render->clear();
    pulse_conn c;
    if (!conn_open(&c, fn)) {
        return 0;
    }
    pa_threaded_mainloop_lock(c.loop);
    list_state sources{&c, capture, false};
    bool ok = run_query(&c, &sources, pa_context_get_source_info_list(c.ctx, on_source, &sources));
    list_state sinks{&c, render, false};
    ok = ok && run_query(&c, &sinks, pa_context_get_sink_info_list(c.ctx, on_sink, &sinks));
    pa_threaded_mainloop_unlock(c.loop);
    if (!ok) {
        log_print(VLOG_ERROR, "%s, the sound server did not answer\r\n", fn);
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
    r->spec = i->sample_spec;
}

void on_stream_state(pa_stream *, void *user)
{
    signal_loop(static_cast<pulse_record *>(user)->conn.loop);
}

void on_stream_read(pa_stream *s, size_t, void *user)
{
    auto *r = static_cast<pulse_record *>(user);
    const void *data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &n) < 0) {
            return;
        }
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
    if (r->conn.loop != nullptr) {
        pa_threaded_mainloop_lock(r->conn.loop);
        if (r->stream != nullptr) {
            pa_stream_set_state_callback(r->stream, nullptr, nullptr);
            pa_stream_set_read_callback(r->stream, nullptr, nullptr);
            pa_stream_disconnect(r->stream);
            pa_stream_unref(r->stream);
            r->stream = nullptr;
        }
        r->cb = nullptr;
        pa_threaded_mainloop_unlock(r->conn.loop);
    }
    conn_close(&r->conn);
    delete r;
}

}  // namespace

pulse_record *pulse_record_open(const char *source, int fragment_ms, pulse_record_format *format)
{
    const char *fn = "pulse_record_open";
    auto *r = new pulse_record;
    if (!conn_open(&r->conn, fn)) {
        delete r;
        return nullptr;
    }
    pulse_conn *c = &r->conn;
    pa_threaded_mainloop_lock(c->loop);
    pa_operation *op = pa_context_get_source_info_by_name(c->ctx, source, on_source_spec, r);
    bool ok = op != nullptr && wait_bounded(c, [r] { return r->info_done; }) && r->info_found;
    if (op != nullptr) {
        if (!r->info_done) {
            pa_operation_cancel(op);
        }
        pa_operation_unref(op);
    }
    if (!ok) {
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
    memset(&attr, 0xff, sizeof(attr));
    attr.fragsize = (uint32_t)pa_usec_to_bytes((pa_usec_t)fragment_ms * 1000, &spec);
    ok = pa_stream_connect_record(r->stream, source, &attr,
                                  (pa_stream_flags_t)(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED)) >= 0 &&
         wait_bounded(c, [r] {
             pa_stream_state_t s = pa_stream_get_state(r->stream);
             return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
         }) &&
         pa_stream_get_state(r->stream) == PA_STREAM_READY;
    pa_threaded_mainloop_unlock(c->loop);
    if (!ok) {
        log_print(VLOG_ERROR, "%s, record stream on %s failed: %s\r\n", fn, source,
                  c->timed_out ? "timed out" : pa_strerror(pa_context_errno(c->ctx)));
        record_free(r);
        return nullptr;
    }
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
    pa_operation *op = pa_stream_cork(r->stream, 0, nullptr, nullptr);
    if (op != nullptr) {
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(r->conn.loop);
    return op != nullptr ? 1 : 0;
}

void pulse_record_close(pulse_record *r)
{
    if (r != nullptr) {
        record_free(r);
    }
}
