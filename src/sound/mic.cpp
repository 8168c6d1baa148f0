// Microphone and loopback capture over a capture backend: start-up handshake, the capture loop with
// its silence fill for quiet loopback, mixing to mono, and the user's messages.
#include "sound/mic.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>

#include "sound/sound.h"

// A capture runs on its own thread: start launches it, waits for its set-up report, ends the
// capture that ran before, then lets the new one deliver. The thread opens a stream from the
// backend, checks format and rate, and loops over packets that are mixed to mono and handed to the
// callback. Two promises carry the hand-over, the report towards start and the go-ahead back,
// while the atomic flags stopping and running are shared with the capturing thread. Failures
// travel as user messages, and an empty message means that nothing failed.
static const char* k_lost = "The microphone stopped. Check it is plugged in, then press Start.";
static const char* k_no_mic = "No microphone found. Plug one in, then press Start.";

// Keeps the text to at most max_bytes - 1 bytes. When the first dropped byte is a continuation
// byte, the cut moves back to its lead byte, which goes too: with a limit of 240 and a two-byte
// character at bytes 238 and 239, n goes from 239 to 238 and the whole character is dropped.
static std::string fit(std::string s, size_t max_bytes) {
    if (s.size() < max_bytes) return s;
    size_t n = max_bytes - 1;
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) n--;  // do not cut a UTF-8 sequence
    s.resize(n);
    return s;
}

static std::string say_loopback(const morvel_capture_error& err);

std::string morvel_mic_say(const morvel_capture_error& err, bool loopback) {
    if (loopback) return say_loopback(err);
    switch (err.fault) {
        case morvel_capture_fault::none:
            return "";
        case morvel_capture_fault::no_server:
            return fit("No sound server answered (" + err.detail +
                           "), so Morvel cannot capture sound itself. The browser microphone still works.",
                       240);
        case morvel_capture_fault::no_device:
        case morvel_capture_fault::device_gone:
            return k_no_mic;
        case morvel_capture_fault::denied:
            return "Windows is blocking the microphone. Open Settings, Privacy & security, Microphone, turn on "
                   "microphone access and \"Let desktop apps access your microphone\", then press Start.";
        case morvel_capture_fault::in_use:
            return "Another program has the microphone to itself (Zoom, OBS). Close it, then press Start.";
        case morvel_capture_fault::other:
            break;
    }
    return fit("The microphone could not start (" + err.word + ", " + err.detail + ").", 160);
}

// The PC's own sound is no microphone: its failures say so, whatever the system called them.
static std::string say_loopback(const morvel_capture_error& err) {
    switch (err.fault) {
        case morvel_capture_fault::none:
        case morvel_capture_fault::no_server:
            return morvel_mic_say(err, false);
        case morvel_capture_fault::no_device:
        case morvel_capture_fault::device_gone:
            return "No speakers or headphones found on this computer.";
        default:
            break;
    }
    if (!err.meaning.empty()) return fit("This PC's sound cannot be captured: " + err.meaning + " (" + err.detail + ").", 240);
    return fit("The PC's sound could not be captured (" + err.word + ", " + err.detail + ").", 160);
}

// Expects a format that format_known accepts and room for frames floats in out. Taking the mean
// keeps full-scale channels within range: 16-bit stereo samples 16384 and 0 give 0.5 and 0, so
// 0.25.
void morvel_mic_mix(const uint8_t* data, uint32_t frames, const morvel_capture_format& f, float* out) {
    const int ch = f.channels, b = f.bytes;
    const size_t frame_bytes = size_t(ch) * size_t(b);
    for (uint32_t i = 0; i < frames; i++) {
        const uint8_t* p = data + i * frame_bytes;
        double sum = 0.0;
        for (int c = 0; c < ch; c++, p += b) {
            if (f.is_float) {
                float x;
                std::memcpy(&x, p, 4);
                sum += x;
            } else if (b == 2) {
                sum += double(int16_t(uint16_t(p[0] | p[1] << 8))) * (1.0 / 32768.0);
            } else {
                // 3 bytes go to the top of a 32-bit value, so 24-bit and 32-bit share one scale.
                uint32_t u = b == 3
                                 ? uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24
                                 : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                sum += double(int32_t(u)) * (1.0 / 2147483648.0);
            }
        }
        out[i] = float(sum / ch);
    }
}

// The mixer depends on this check: it divides by the channel count, copies 4 bytes for a float
// sample, and reads integers that are not 2 or 3 bytes wide as 4.
static bool format_known(const morvel_capture_format& f) {
    if (f.channels < 1) return false;
    return f.is_float ? f.bytes == 4 : (f.bytes >= 2 && f.bytes <= 4);
}

static std::string describe(const morvel_capture_format& f) {
    char s[96];
    std::snprintf(s, sizeof s, "%d %s bytes per sample, %d channels", f.bytes, f.is_float ? "float" : "integer",
                  f.channels);
    return s;
}

static double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

morvel_mic::morvel_mic() : morvel_mic(morvel_capture_system()) {}

morvel_mic::morvel_mic(std::shared_ptr<morvel_capture_backend> b) : backend(std::move(b)), clock(steady_seconds) {}

morvel_mic::~morvel_mic() { stop(); }

bool morvel_mic::available() { return backend && backend->available(); }

std::vector<morvel_mic_device> morvel_mic::list() {
    std::vector<morvel_mic_device> all;
    std::vector<morvel_capture_device> inputs, outputs;
    if (!backend || !backend->list(inputs, outputs)) return all;
    for (auto& d : inputs) all.push_back({d.id, d.name});
    for (auto& d : outputs) all.push_back({"out:" + d.id, "PC sound: " + d.name});
    return all;
}

// The flag has to be set before the join, since the capture loop ends on it. A callback must not
// call this, as callbacks run on the capture thread and a thread cannot join itself. The flag
// stays set until the next successful start clears it.
void morvel_mic::stop() {
    stopping.store(true);
    if (thread.joinable()) thread.join();
    running.store(false);
}

namespace {

struct capture_job {
    morvel_mic* mic;
    std::string id;
    morvel_samples_fn on_samples;
    morvel_stopped_fn on_stopped;
    std::promise<std::pair<std::string, std::string>> report;  // why the set-up failed ("" = it runs), the name
    std::future<bool> go;  // the capture may deliver (false: it is not wanted after all)
};

// The set-up touches nothing of the mic's own: a capture that is already running goes on meanwhile, and
// keeps going when this one cannot start.
void capture(capture_job job) {
    morvel_mic& mic = *job.mic;
    bool loopback = job.id.rfind("out:", 0) == 0;
    std::string id = loopback ? job.id.substr(4) : job.id;
    auto fail = [&](const morvel_capture_error& e) { job.report.set_value({morvel_mic_say(e, loopback), ""}); };

    morvel_capture_format fmt;
    morvel_capture_error err;
    std::string name;
    std::unique_ptr<morvel_capture_stream> stream =
        mic.backend ? mic.backend->open(id, loopback, name, fmt, err) : nullptr;
    if (!stream) {
        // Without this, a null backend or an open that gives no reason would produce an empty
        // message, which start would read as success.
        if (err.fault == morvel_capture_fault::none) err = {morvel_capture_fault::no_server, "audio devices", "none"};
        fail(err);
        return;
    }
    if (!format_known(fmt)) {
        fail({morvel_capture_fault::other, "an unknown sound format", describe(fmt)});
        return;
    }
    if (!morvel_rate_ok(fmt.rate)) {
        char hz[32];
        std::snprintf(hz, sizeof hz, "%.0f Hz", fmt.rate);
        fail({morvel_capture_fault::other, "an unsupported sample rate", hz});
        return;
    }
    if (!stream->start(err)) {
        fail(err);
        return;
    }
    double last = mic.clock();  // the silence of a quiet loopback counts from the device's start
    bool silent = false;
    job.report.set_value({"", name});
    // Blocks until start has ended the earlier capture, so two captures do not deliver at once.
    // Neither stopping nor running may be used before this point, as both still belong to the
    // earlier capture.
    if (!job.go.get()) return;

    std::string stop_message;
    std::vector<float> mono;
    while (!mic.stopping.load() && stop_message.empty()) {
        if (!loopback) {
            stream->wait(200);
        } else {
            stream->wait(10);
            uint32_t waiting = 0;
            if (stream->next_size(waiting) && waiting == 0) {
                // A quiet output sends nothing: make the silence up from the clock so that the
                // interpreter's sample clock keeps moving.
                double now = mic.clock();
                // Quiet has to last over 0.1 s before silence is made up, so a short pause between
                // packets adds nothing. After that, silent keeps each pass topping up: at 48000 Hz
                // a first gap of 0.12 s gives about 5760 zeros, and a pass 10 ms later about 480.
                if (silent || now - last > 0.1) {
                    double gap = now - last;
                    uint64_t n;
                    if (gap > morvel_mic_fill_cap) {
                        n = uint64_t(morvel_mic_fill_cap * fmt.rate);
                        // The rest of a long gap is dropped: 5 s at 48000 Hz gives 48000 zeros,
                        // and moving last to now keeps the other 4 s from coming out in later
                        // passes.
                        last = now;
                    } else {
                        n = gap > 0 ? uint64_t(gap * fmt.rate) : 0;
                        last += double(n) / fmt.rate;  // the fraction left over goes into the next run
                    }
                    if (n > 0) {
                        mono.assign(n, 0.0f);
                        if (job.on_samples) job.on_samples(mono.data(), int(n), fmt.rate);
                    }
                    silent = true;
                }
                continue;
            }
            last = mic.clock();
            silent = false;
        }
        for (;;) {
            uint32_t frames = 0;
            if (!stream->next_size(frames)) {
                stop_message = k_lost;
                break;
            }
            // Stopping is checked for each packet too, so a source that keeps packets ready cannot
            // hold up stop.
            if (frames == 0 || mic.stopping.load()) break;
            const uint8_t* data = nullptr;
            bool quiet = false;
            if (!stream->get(data, frames, quiet)) {
                stop_message = k_lost;
                break;
            }
            // Starting from zeros means that a quiet packet, or one without data, still goes out
            // as silence of its full length.
            mono.assign(frames, 0.0f);
            if (!quiet && frames != 0 && data) morvel_mic_mix(data, frames, fmt, mono.data());
            stream->release();
            if (frames != 0 && job.on_samples) job.on_samples(mono.data(), int(frames), fmt.rate);
        }
    }
    stream.reset();
    // The reason is handed on before the capture shows as stopped, so whoever sees it stopped also finds
    // why (the screen's poll reads the running flag first, then the reason).
    if (mic.running.load() && !mic.stopping.load() && !stop_message.empty() && job.on_stopped)
        job.on_stopped(stop_message);
    mic.running.store(false);
}

}  // namespace

bool morvel_mic::start(const std::string& id, morvel_samples_fn on_samples, morvel_stopped_fn on_stopped) {
    return start(id, std::move(on_samples), std::move(on_stopped), {});
}

bool morvel_mic::start(const std::string& id, morvel_samples_fn on_samples, morvel_stopped_fn on_stopped,
                       const std::function<void()>& between) {
    capture_job job{this, id, std::move(on_samples), std::move(on_stopped), {}, {}};
    auto reported = job.report.get_future();
    std::promise<bool> go;
    job.go = go.get_future();
    std::thread next(capture, std::move(job));
    auto [why, device] = reported.get();
    if (!why.empty()) {
        // The thread must be joined even though its work is over, as destroying a joinable
        // std::thread ends the program. The earlier capture, its name and running are left as they
        // were.
        next.join();
        error = why;
        return false;
    }
    // Both captures share this flag: it ends the old one, and must be cleared again before the
    // go-ahead, or the new loop would end before its first packet.
    stopping.store(true);
    if (thread.joinable()) thread.join();
    running.store(false);
    stopping.store(false);
    error.clear();
    name = device;
    if (between) between();
    // Must come after the old thread's join, because that thread clears running as its last act,
    // and before the go-ahead, because a new capture that ends at once would otherwise have its
    // false overwritten.
    running.store(true);
    thread = std::move(next);
    go.set_value(true);
    return true;
}
