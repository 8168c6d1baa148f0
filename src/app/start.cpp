// The captured-sound road and the WAV replay over the sound code; the web API's handlers over
// start-up's state.
#include "app/start.h"

#include "app/install.h"
#include "app/shell.h"
#include "os/window.h"
#include "sound/sound.h"
#include "web/web_api.h"

// Wires the sound code and the web API to start-up's state behind two classes whose state sits in
// heap-held impl structs. Captured packets pass through the capture road, and a WAV replay through
// the feeder, and both end in the same push function. The web side fills one context for the
// loading time and one for the running program, mostly with pointers to the app's fields and the
// process-wide flags, so those must outlive the handlers.
struct morvel_sound_roads::impl {
    std::function<void(const float*, int)> push;
    morvel_sound_in capture;  // touched only by the capture thread, and reset only while none runs
    morvel_wav_feeder feeder;
};

morvel_sound_roads::morvel_sound_roads(std::function<void(const float*, int)> push) : p(new impl) {
    p->push = std::move(push);
}

// Waits for a running replay before the impl goes, since the feeder lives in it; unless stop is
// set, this can last until the replay ends by itself.
morvel_sound_roads::~morvel_sound_roads() { join_wav(); }

// The callback holds a bare pointer to the impl, so capture must have ended before this object is
// destroyed.
morvel_samples_fn morvel_sound_roads::on_samples() {
    impl* s = p.get();
    return [s](const float* samples, int count, double rate) { s->capture.on_samples(samples, count, rate, s->push); };
}

// Keeps references to all three arguments, which must therefore outlive the callback.
morvel_stopped_fn morvel_sound_roads::on_mic_stopped(std::atomic<bool>& listening, std::mutex& why_mutex,
                                                     std::string& why) {
    return [&listening, &why_mutex, &why](const std::string& message) {
        morvel_mic_stopped(listening, why_mutex, why, message);
    };
}

double& morvel_sound_roads::capture_rate() { return p->capture.rate; }

bool morvel_sound_roads::play_wav(const std::string& path, double from, std::atomic<bool>& stop) {
    return morvel_wav_play(path, from, p->push, stop, p->feeder);
}

void morvel_sound_roads::play_wav(const std::string& path, morvel_wav wav, double from, std::atomic<bool>& stop) {
    morvel_wav_play(path, std::move(wav), from, p->push, stop, p->feeder);
}

void morvel_sound_roads::join_wav() { p->feeder.join(); }

struct morvel_web_handlers::impl {
    morvel_web_loading_context loading;
    morvel_web_context api;
};

morvel_web_handlers::morvel_web_handlers() : p(new impl) {
    p->loading.win_bye = &g_win_bye;
    p->loading.now = morvel_now;
}

// Defined here because unique_ptr needs the complete impl to delete it, and the header only
// declares it.
morvel_web_handlers::~morvel_web_handlers() = default;

morvel_handler morvel_web_handlers::loading() { return morvel_web_loading_handler(p->loading); }

morvel_gate morvel_web_handlers::loading_gate() { return morvel_web_loading_gate_of(p->loading); }

morvel_gate morvel_web_handlers::api_gate() { return morvel_web_api_gate_of(p->api); }

morvel_handler morvel_web_handlers::api(morvel_app& app, morvel_sound_roads& sound) {
    morvel_web_context& c = p->api;
    c.live = morvel_web_bind_live(*app.live);
    c.mic = &app.mic;
    c.mic_mutex = &app.mic_mutex;
    c.mic_why_mutex = &app.mic_why_mutex;
    c.mic_why = &app.mic_why;
    // Points into the sound roads' impl, so a rate set to 0 through it reaches the capture
    // resampler itself.
    c.mic_rate = &sound.capture_rate();
    c.on_samples = sound.on_samples();
    c.on_mic_stopped = sound.on_mic_stopped(app.live->listening, app.mic_why_mutex, app.mic_why);
    c.english_wanted = &app.english_wanted;
    c.run_stop = &app.run_stop;
    c.terms_path = app.terms_path;
    c.settings_dir = app.settings_dir;
    c.transcripts = app.transcript.folder;
    c.transcript_error = [&app] { return app.transcript.error(); };
    c.open_folder = app.open_folder ? app.open_folder : [](const std::string& folder) { morvel_open_folder(folder); };
    c.server = &app.server;
    // c refers to the context in the impl, not to a local, so the fallback stays valid after this
    // returns and reads the port when called: a later set_port still counts.
    c.allow_phones =
        app.allow_phones ? app.allow_phones : [&c](std::string& why) { return morvel_allow_phones(c.port, why); };
    c.addresses = app.addresses;
    c.reopen_all = app.reopen_all;
    c.updates_on = app.updates_on;
    c.wav = app.wav;
    c.version = app.version;
    c.update.mutex = &g_update.mutex;
    c.update.stage = &g_update.stage;
    c.update.new_version = &g_update.new_version;
    c.update.why = &g_update.why;
    c.update.check_now = &g_update.check_now;
    c.win_bye = &g_win_bye;
    c.win_seen = &g_win_seen;
    c.restart = &g_restart;
    c.stop = &g_stop;
    c.log = &app.log_sink;
    c.now = morvel_now;
    return morvel_web_api_handler(c);
}

void morvel_web_handlers::set_port(int port) {
    p->loading.port = port;
    p->api.port = port;
}
