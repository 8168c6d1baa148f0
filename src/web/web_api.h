// The web service's two request handlers: the loading-time one that serves the loading page while the
// models load, and the API one that serves the pages, the worklet, QR codes, the browser microphone's
// sound and the room screen's JSON and text API.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sound/mic.h"
#include "web/server.h"
#include "sound/sound.h"

struct morvel_log_sink;

// The served files, embedded at build time from src/web/ ("phone.html", "screen.html", "loading.html",
// "worklet.js"); empty when there is no such file.
std::string_view morvel_web_file(std::string_view name);

// A mutex that lets its waiters in in the order they asked for it (std::mutex promises no order): work
// done under it in turn (posted sound, saved terms) is done in the order it was asked for.
class morvel_fair_mutex {
public:
    void lock() {
        std::unique_lock lk(mutex);
        const unsigned long long ticket = next++;
        turn.wait(lk, [&] { return serving == ticket; });
    }
    void unlock() {
        {
            std::lock_guard lk(mutex);
            ++serving;
        }
        turn.notify_all();
    }
    // How many threads wait for their turn behind the one that has it (tests use it to know one is queued).
    unsigned long long waiting() {
        std::lock_guard lk(mutex);
        return next > serving ? next - serving - 1 : 0;
    }

private:
    std::mutex mutex;
    std::condition_variable turn;
    unsigned long long next = 0, serving = 0;
};

// What the API handler uses of the interpreter. morvel_web_bind_live fills it from a morvel_live (or from
// any object with the same members, such as a test's stand-in).
struct morvel_web_interp {
    std::atomic<bool>* listening = nullptr;
    std::atomic<bool>* voice_on = nullptr;
    std::function<double()> level;                                 // input level in dB
    std::function<int()> pieces;                                   // heard pieces so far
    std::function<int()> sentences;                                // sentences said so far
    std::function<void(const float* samples, size_t count)> push;  // 16 kHz mono
    std::function<void(const std::string& text)> set_terms;
    std::function<std::string()> terms_text;
};

template <class Live>
morvel_web_interp morvel_web_bind_live(Live& live) {
    morvel_web_interp w;
    w.listening = &live.listening;
    w.voice_on = &live.voice_on;
    w.level = [&live] { return double(live.level_db.load()); };
    w.pieces = [&live] { return int(live.heard_count.load()); };
    w.sentences = [&live] { return int(live.said_count.load()); };
    w.push = [&live](const float* s, size_t n) { live.push(s, n); };
    w.set_terms = [&live](const std::string& t) { live.set_terms(t); };
    w.terms_text = [&live] { return live.terms_text(); };
    return w;
}

// The update thread's shared status as the API reads it and asks for a check: the stage (0 no check
// yet, 1 checking, 2 downloading, 3 ready for a restart, 4 newest, 5 trouble), the texts under the
// mutex, and the check-now flag. All null: the program has no update thread ("update" is null).
struct morvel_web_update {
    std::mutex* mutex = nullptr;
    std::atomic<int>* stage = nullptr;
    std::string* new_version = nullptr;
    std::string* why = nullptr;
    std::atomic<bool>* check_now = nullptr;
};

// Everything the API handler reads and changes. Start-up owns it (and what its pointers point at) for
// as long as the server runs; the handler keeps no state elsewhere. Every pointer must be set before
// the server starts, except where a default is named.
struct morvel_web_context {
    morvel_web_interp live;

    // The computer's microphone; started and stopped only under mic_mutex.
    morvel_mic* mic = nullptr;
    std::mutex* mic_mutex = nullptr;
    std::mutex* mic_why_mutex = nullptr;
    std::string* mic_why = nullptr;  // why the capture last stopped by itself
    double* mic_rate = nullptr;      // the capture road's input rate (morvel_sound_in::rate); 0 = set afresh
    morvel_samples_fn on_samples;
    morvel_stopped_fn on_mic_stopped;

    // The browser microphone's road (POST "/mic"): its resampler, guarded by web_mic_mutex, which a
    // post holds while its sound is resampled and pushed, so that posts reach the interpreter whole and
    // in the order they asked for the turn.
    morvel_fair_mutex web_mic_mutex;
    morvel_sound_in web_mic;

    std::atomic<bool>* english_wanted = nullptr;  // the direction asked for (English heard = true)
    std::atomic<bool>* run_stop = nullptr;        // ends the current interpreter run

    // Terms file: terms_path (empty when none was found) changes on a save; guarded by terms_mutex, which
    // a save holds while it applies the terms and writes them, so the file holds what applies.
    morvel_fair_mutex terms_mutex;
    std::string terms_path;
    std::string settings_dir;  // where a terms file found nowhere is saved; made by the first save

    std::string transcripts;                                     // transcript folder, "" when none
    std::function<std::string()> transcript_error;               // why transcripts fail now, "" when they work
    std::function<void(const std::string& folder)> open_folder;  // shows a folder on the PC

    morvel_server* server = nullptr;
    std::atomic<int> port{8080};  // the port the server listens on (the Host and Origin checks use it)
    std::function<bool(std::string& why)> allow_phones;   // the firewall job; false with a reason
    std::function<bool(std::string& why)> reopen_all;     // default: server->reopen(false, why)
    std::function<std::vector<std::string>()> addresses;  // default: morvel_addresses

    bool updates_on = true;  // false with --no-update
    std::string wav;         // the --wav path, "" when none
    std::string version;     // the bundle's version, "" when none
    morvel_web_update update;

    std::atomic<double>* win_bye = nullptr;   // steady seconds of the app window's last goodbye
    std::atomic<double>* win_seen = nullptr;  // steady seconds of the app window's last poll
    std::atomic<bool>* restart = nullptr;     // start again after stopping
    std::atomic<bool>* stop = nullptr;        // the process-wide stop flag

    morvel_log_sink* log = nullptr;  // for "/api/log"
    std::function<double()> now;     // steady seconds; default: the steady clock
    std::FILE* out = stdout;         // where the microphone and phones news are printed
};

struct morvel_web_loading_context {
    std::atomic<int> port{8080};
    std::atomic<double>* win_bye = nullptr;
    std::function<double()> now;  // default: the steady clock
};

// The handlers. Both are safe to call from many connection threads at once.
morvel_reply morvel_web_api(morvel_web_context& ctx, const morvel_request& rq);
morvel_reply morvel_web_loading(morvel_web_loading_context& ctx, const morvel_request& rq);

// Their gates (morvel_gate): a route kept to the PC is refused (403) from the request line and headers
// alone, and a body over the route's cap is refused (413) before it is read. Status 0: read on.
morvel_reply morvel_web_api_gate(const morvel_web_context& ctx, const morvel_request& head, unsigned long long length);
morvel_reply morvel_web_loading_gate(const morvel_web_loading_context& ctx, const morvel_request& head,
                                     unsigned long long length);

// The most body bytes each route takes: the browser microphone's sound (seconds of it, when the page
// catches up after a stall), the terms file, and a little for any other route (which reads none).
inline constexpr unsigned long long morvel_web_mic_body_cap = 4ull << 20;
inline constexpr unsigned long long morvel_web_terms_body_cap = 1ull << 20;
inline constexpr unsigned long long morvel_web_other_body_cap = 4096;

inline morvel_handler morvel_web_api_handler(morvel_web_context& ctx) {
    return [&ctx](const morvel_request& rq) { return morvel_web_api(ctx, rq); };
}
inline morvel_handler morvel_web_loading_handler(morvel_web_loading_context& ctx) {
    return [&ctx](const morvel_request& rq) { return morvel_web_loading(ctx, rq); };
}
inline morvel_gate morvel_web_api_gate_of(const morvel_web_context& ctx) {
    return [&ctx](const morvel_request& rq, unsigned long long n) { return morvel_web_api_gate(ctx, rq, n); };
}
inline morvel_gate morvel_web_loading_gate_of(const morvel_web_loading_context& ctx) {
    return [&ctx](const morvel_request& rq, unsigned long long n) { return morvel_web_loading_gate(ctx, rq, n); };
}

// The guards in front of every route that acts or reveals more than the talk.
// From the PC itself, asked for by one of our own names: a 127.x peer whose Host is localhost,
// 127.0.0.1 or [::1] with our port (the port may be left out at 80). A rebound DNS name fails here.
bool morvel_web_from_pc(const morvel_request& rq, int port);
// No Origin, or the origin of a page we serve on the PC (http:// + one of the names above).
bool morvel_web_own_origin(const morvel_request& rq, int port);

// Writes text to path through a new file of its own beside it, written to the disk and renamed over the
// old one (os_place_bytes); false with a reason, the old file untouched: another program holding the file
// (try again once it lets go) is told apart from a refusal that stands (a read-only file).
bool morvel_web_save(const std::string& path, const std::string& text, std::string& why);
