// PulseAudio capture backend: microphones are sources, the PC's own sound is the monitor source of a
// sink. Every connection runs its own main loop on the thread that uses it, so nothing here locks.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>

#include "os/capture.h"

namespace {

// Records sound through a PulseAudio server: it lists the devices, opens one of them and hands out
// its sound in packets. A pa_link's main loop moves only while a call here turns it, so the
// callbacks run inside that call, on the caller's thread, and may fill plain local variables.
// open() connects, finds the device and settles the format, but recording begins with start().
// After that the stream is read in rounds of wait(), next_size(), get() and release(). Listing and
// probing use short-lived connections of their own.
constexpr int k_timeout_ms = 3000;

// The steady clock keeps the timeouts right when the wall clock is set.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The library may hand over null strings, from which a std::string must not be built.
std::string text(const char* s) { return s ? s : ""; }

// One connection to the server with a main loop that the owning thread turns by hand.
struct pa_link {
    pa_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;

    pa_link() = default;
    pa_link(const pa_link&) = delete;
    pa_link& operator=(const pa_link&) = delete;
    // The context works through the loop's API, so it has to go before the loop is freed. Both may
    // be null after a connect() that stopped half way.
    ~pa_link() {
        if (ctx) {
            pa_context_disconnect(ctx);
            pa_context_unref(ctx);
        }
        if (loop) pa_mainloop_free(loop);
    }

    bool ready() const { return ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY; }
    std::string why() const { return "PulseAudio: " + text(pa_strerror(ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN)); }

    // Turns the loop for at most ms, returning early when done() holds or the loop fails.
    template <class Done>
    bool turn_until(Done done, int ms) {
        // done() is tested before the time, so a condition that already holds gives true even with
        // ms at 0.
        double end = now_s() + ms / 1000.0;
        while (!done()) {
            double left = end - now_s();
            if (left <= 0) return false;
            // The timeout is in microseconds: 0.02 s left gives about 20001. The added 1 keeps a
            // tiny rest from being rounded down to 0, which would poll without sleeping.
            if (pa_mainloop_prepare(loop, int(left * 1e6) + 1) < 0) return false;
            if (pa_mainloop_poll(loop) < 0) return false;
            if (pa_mainloop_dispatch(loop) < 0) return false;
        }
        return true;
    }

    // Meant for a fresh link, because loop and ctx are overwritten. After a failure they stay set,
    // and the destructor frees them.
    bool connect(const std::string& server, int ms, std::string& reason) {
        loop = pa_mainloop_new();
        if (!loop) {
            reason = "PulseAudio: no main loop";
            return false;
        }
        ctx = pa_context_new(pa_mainloop_get_api(loop), "Morvel");
        if (!ctx) {
            reason = "PulseAudio: no context";
            return false;
        }
        // Never start a server of our own: no server means the browser and WAV roads are used instead.
        if (pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            reason = why();
            return false;
        }
        // True means the context reached a final state, good or bad, and false means time ran out
        // or the loop failed. That is why ready() is tested separately and ok only picks the
        // message.
        bool ok = turn_until(
            [&] {
                pa_context_state_t st = pa_context_get_state(ctx);
                return st == PA_CONTEXT_READY || st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
            },
            ms);
        if (!ready()) {
            reason = ok ? why() : "PulseAudio: no answer within " + std::to_string(ms / 1000) + " s";
            return false;
        }
        return true;
    }

    // Waits for an introspection call to finish.
    bool finish(pa_operation* op) {
        if (!op) return false;
        // A lost connection ends the wait too, instead of using up the whole timeout.
        bool ok =
            turn_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !ready(); }, k_timeout_ms);
        // The state is read again before the unref, since the operation may be gone after it.
        ok = ok && pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return ok;
    }
};

// What is kept of a source or a sink. monitor is filled for sinks only, and is_monitor is set for
// sources only.
struct dev_info {
    std::string name, description, monitor;
    bool is_monitor = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
};

struct dev_query {
    std::vector<dev_info> found;
    bool failed = false;
};

// Runs once for each source with eol at 0, then a last time without a device: eol is positive at
// the end of the list and negative on an error. The info belongs to the library and is gone after
// the call, so its strings are copied.
void on_source(pa_context*, const pa_source_info* i, int eol, void* user) {
    auto* q = static_cast<dev_query*>(user);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !i) return;
    dev_info d;
    d.name = text(i->name);
    d.description = text(i->description);
    // An ordinary input has no sink behind it and carries the invalid index here.
    d.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    d.spec = i->sample_spec;
    d.map = i->channel_map;
    q->found.push_back(std::move(d));
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* user) {
    auto* q = static_cast<dev_query*>(user);
    if (eol < 0) q->failed = true;
    if (eol != 0 || !i) return;
    dev_info d;
    d.name = text(i->name);
    d.description = text(i->description);
    d.monitor = text(i->monitor_source_name);
    d.spec = i->sample_spec;
    d.map = i->channel_map;
    q->found.push_back(std::move(d));
}

struct defaults {
    std::string sink, source;
};

// Without server info both names stay empty, and find() turns an empty name down at once.
void on_server(pa_context*, const pa_server_info* i, void* user) {
    auto* d = static_cast<defaults*>(user);
    if (!i) return;
    d->sink = text(i->default_sink_name);
    d->source = text(i->default_source_name);
}

// Looks one device up by name; false when it is not there.
bool find(pa_link& link, const std::string& name, bool sink, dev_info& out) {
    // An empty name means no particular device was asked for; the false sends open() on to the
    // server's default.
    if (name.empty()) return false;
    dev_query q;
    pa_operation* op = sink ? pa_context_get_sink_info_by_name(link.ctx, name.c_str(), on_sink, &q)
                            : pa_context_get_source_info_by_name(link.ctx, name.c_str(), on_source, &q);
    if (!link.finish(op) || q.found.empty()) return false;
    out = q.found.front();
    return true;
}

class pulse_stream : public morvel_capture_stream {
public:
    pa_link link;
    std::string source;
    bool loopback = false;
    pa_sample_spec spec{};
    pa_channel_map map{};
    pa_stream* s = nullptr;
    size_t frame_bytes = 1;
    // True from a get() that received a fragment until release(), which must drop that fragment
    // exactly once.
    bool peeked = false;
    std::vector<uint8_t> carry, joined;  // bytes of a frame split between two fragments

    // This body runs before the members are destroyed, so the stream is let go while link still
    // has its context and loop.
    ~pulse_stream() override {
        if (s) {
            pa_stream_disconnect(s);
            pa_stream_unref(s);
        }
    }

    bool good() const { return link.ready() && s && pa_stream_get_state(s) == PA_STREAM_READY; }

    size_t readable() const {
        size_t r = pa_stream_readable_size(s);
        // The library reports an error as size_t(-1), which would otherwise look like a huge
        // amount of data.
        return r == size_t(-1) ? 0 : r;
    }

    bool start(morvel_capture_error& err) override {
        s = pa_stream_new(link.ctx, "Morvel capture", &spec, &map);
        if (!s) {
            err = {morvel_capture_fault::other, "start", link.why()};
            return false;
        }
        pa_buffer_attr attr;
        // All bits set is the library's mark for "let the server choose"; only fragsize gets a
        // value of its own below. At 48000 Hz, stereo, 16 bits, 20 ms come to 48000 * 4 * 0.02 =
        // 3840 bytes.
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = uint32_t(pa_usec_to_bytes(20000, &spec));  // packets of about 20 ms
        // A device that goes away must end the capture, not move it silently to another device.
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) {
            err = {morvel_capture_fault::other, "start", link.why()};
            return false;
        }
        // The result is not needed: after a timeout the stream is still not ready, and good()
        // below catches that together with a refusal.
        link.turn_until(
            [&] {
                pa_stream_state_t st = pa_stream_get_state(s);
                return st != PA_STREAM_CREATING && st != PA_STREAM_UNCONNECTED;
            },
            k_timeout_ms);
        if (!good()) {
            int e = pa_context_errno(link.ctx);
            // "No such entity" means the source vanished between the lookup in open() and this
            // connect.
            err = {e == PA_ERR_NOENTITY ? morvel_capture_fault::device_gone : morvel_capture_fault::other, "run",
                   link.why()};
            return false;
        }
        return true;
    }

    void wait(int ms) override {
        // A microphone wakes the caller as soon as one whole frame is there. With loopback the
        // data is not looked at, so the wait lasts the full ms unless the stream fails.
        link.turn_until([&] { return !good() || (!loopback && readable() + carry.size() >= frame_bytes); }, ms);
    }

    bool next_size(uint32_t& frames) override {
        pa_mainloop_iterate(link.loop, 0, nullptr);  // take in what has arrived, without blocking
        if (!good()) return false;
        // Counts whole frames over everything waiting, with the carried bytes: 10 readable and 2
        // carried at 4 bytes a frame make 3. get() hands over one fragment at a time, so it may
        // return fewer.
        frames = uint32_t((readable() + carry.size()) / frame_bytes);
        return true;
    }

    // Hands over one fragment. True with 0 frames means there is nothing to use yet, and false
    // means the stream has failed. The data stays valid until release(), so the caller must be
    // done with it by then.
    bool get(const uint8_t*& data, uint32_t& frames, bool& silent) override {
        const void* d = nullptr;
        size_t n = 0;
        data = nullptr;
        frames = 0;
        silent = false;
        peeked = false;
        if (!good() || pa_stream_peek(s, &d, &n) < 0) return false;
        // Nothing was buffered, so peeked stays false: the library allows a drop only after a peek
        // that gave something.
        if (n == 0) return true;
        peeked = true;
        // No pointer but a length: the hole has to be dropped like data, or the next peek would
        // return it again.
        if (!d) {  // a hole in the stream: silence
            frames = uint32_t(n / frame_bytes);
            silent = true;
            return true;
        }
        auto* bytes = static_cast<const uint8_t*>(d);
        // The usual case needs no copy: data points into the library's own buffer, which release()
        // gives back.
        if (carry.empty() && n % frame_bytes == 0) {
            data = bytes;
            frames = uint32_t(n / frame_bytes);
            return true;
        }
        // Splits off the last incomplete frame for the next call. With 4-byte frames, 1 carried
        // byte and 9 new ones make 10: 8 go out as 2 frames and 2 are carried on. The data lies in
        // joined, not in carry, so refilling carry doesn't disturb it.
        joined.assign(carry.begin(), carry.end());
        joined.insert(joined.end(), bytes, bytes + n);
        size_t whole = joined.size() / frame_bytes * frame_bytes;
        carry.assign(joined.begin() + whole, joined.end());
        data = joined.data();
        frames = uint32_t(whole / frame_bytes);
        return true;
    }

    void release() override {
        if (peeked) pa_stream_drop(s);
        peeked = false;
    }
};

class pulse_backend : public morvel_capture_backend {
public:
    std::string server;
    explicit pulse_backend(std::string s) : server(std::move(s)) {}

    bool available() override {
        pa_link link;
        std::string why;
        // A shorter limit than elsewhere, so that probing a server that doesn't answer takes about
        // one second.
        return link.connect(server, 1000, why);
    }

    bool list(std::vector<morvel_capture_device>& inputs, std::vector<morvel_capture_device>& outputs) override {
        pa_link link;
        std::string why;
        if (!link.connect(server, k_timeout_ms, why)) return false;
        dev_query sources, sinks;
        if (!link.finish(pa_context_get_source_info_list(link.ctx, on_source, &sources))) return false;
        // Both queries must succeed before the caller's lists are touched, so a failure leaves
        // them as they were.
        if (!link.finish(pa_context_get_sink_info_list(link.ctx, on_sink, &sinks))) return false;
        for (auto& d : sources.found)
            if (!d.is_monitor) inputs.push_back({d.name, d.description.empty() ? d.name : d.description});
        for (auto& d : sinks.found) outputs.push_back({d.name, d.description.empty() ? d.name : d.description});
        return true;
    }

    std::unique_ptr<morvel_capture_stream> open(const std::string& id, bool loopback, std::string& name,
                                                morvel_capture_format& format, morvel_capture_error& err) override {
        auto st = std::make_unique<pulse_stream>();
        st->loopback = loopback;
        std::string why;
        if (!st->link.connect(server, k_timeout_ms, why)) {
            err = {morvel_capture_fault::no_server, "audio devices", why};
            return nullptr;
        }
        defaults def;
        if (!st->link.finish(pa_context_get_server_info(st->link.ctx, on_server, &def))) {
            err = {morvel_capture_fault::other, "audio devices", st->link.why()};
            return nullptr;
        }
        dev_info dev;
        // An id that is empty or no longer known falls back to the server's default sink or
        // source. name then tells the caller which device was really opened.
        if (!find(st->link, id, loopback, dev) && !find(st->link, loopback ? def.sink : def.source, loopback, dev)) {
            err = {morvel_capture_fault::no_device, "open", "no device"};
            return nullptr;
        }
        name = dev.description.empty() ? dev.name : dev.description;
        // A sink can't be recorded itself, so for loopback the stream is connected to the sink's
        // monitor source.
        st->source = loopback ? dev.monitor : dev.name;

        // The device's own format when we read it, else floats converted by the server.
        st->spec = dev.spec;
        st->map = dev.map;
        format.channels = dev.spec.channels;
        format.rate = dev.spec.rate;
        switch (dev.spec.format) {
            case PA_SAMPLE_S16LE:
                format.is_float = false, format.bytes = 2;
                break;
            case PA_SAMPLE_S24LE:
                format.is_float = false, format.bytes = 3;
                break;
            case PA_SAMPLE_S32LE:
                format.is_float = false, format.bytes = 4;
                break;
            default:
                // Only the sample type changes; rate and channels stay the device's own. The
                // switch has to set format and spec alike, since the caller reads the bytes by
                // format while the server sends them by spec.
                st->spec.format = PA_SAMPLE_FLOAT32LE;
                format.is_float = true, format.bytes = 4;
                break;
        }
        // A stream can't be made with a map whose channel count differs from the spec's, so a
        // standard layout takes its place.
        if (!pa_channel_map_valid(&st->map) || st->map.channels != st->spec.channels)
            pa_channel_map_init_auto(&st->map, st->spec.channels, PA_CHANNEL_MAP_DEFAULT);
        if (!pa_sample_spec_valid(&st->spec)) {
            err = {morvel_capture_fault::other, "format", "PulseAudio: the device's sample format is not valid"};
            return nullptr;
        }
        // Taken from the final spec, after a possible change to floats: stereo at 24 bits gives 6
        // bytes, stereo floats give 8. The split into frames in next_size() and get() rests on it.
        st->frame_bytes = pa_frame_size(&st->spec);
        return st;
    }
};

}  // namespace

// Nothing is connected here, so this succeeds without a server too; an empty name later means the
// library's default server.
std::shared_ptr<morvel_capture_backend> morvel_capture_pulse(const std::string& server) {
    return std::make_shared<pulse_backend>(server);
}

std::shared_ptr<morvel_capture_backend> morvel_capture_system() { return morvel_capture_pulse(); }
