// morvel_live: the interpreter object (every model, the settings, the sample buffer, the terms and the
// Sirel voice queue) and the callbacks through which its loop reports.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "orsek/ears.h"
#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"
#include "whisper/listen.h"
#include "orsek/orsek.h"
#include "runtime/team.h"
#include "vad/vad.h"
#include "orsek/words.h"

struct SttsHandle;
struct vek_voice;
struct vek_codec;

// The five callbacks, in the order the interpreter reports through them. Any may be empty. They run on
// the interpreter thread, except on_sound for the Sirel voice (voice thread), and must not call back
// into the interpreter object.
struct morvel_events {
    std::function<void(const std::string& text)> on_heard;
    std::function<void(int32_t id, const std::string& translation_so_far)> on_writing;
    std::function<void(int32_t id, const std::string& heard, const std::string& translation)> on_said;
    std::function<void(int32_t id, const float* samples, uint64_t count)> on_sound;  // 24 kHz mono
    std::function<void(const std::string& line)> on_log;
};

// Where the loop reads time and sleeps. The default is the steady clock; tests put a clock of their
// own here (before run starts) to drive the loop without real waiting. Both calls must be safe from
// the interpreter and the voice thread at once.
struct morvel_clock {
    virtual ~morvel_clock() = default;
    virtual double now() = 0;            // seconds, any fixed origin
    virtual void sleep(int64_t ns) = 0;  // the loop's idle pause
};
std::shared_ptr<morvel_clock> morvel_steady_clock();

// One text waiting for the Sirel voice.
struct voice_item {
    int32_t id = 0;        // run-local sentence id
    std::string text;      // already in spoken form
    double queued_at = 0;  // seconds since the run start
    bool more = false;     // more of the same sentence follows in later items
};

// The Sirel engine handle and the texts waiting for it. `mutex` guards `items` and `speaking`; the three
// timing values are written by the voice thread and read by the interpreter thread without the lock.
struct morvel_voice_queue {
    SttsHandle* engine = nullptr;  // owned: freed with stts_free when the queue goes
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<voice_item> items;
    bool speaking = false;
    std::atomic<double> play_end_s{0.0};     // when the sound handed out so far ends playing (run seconds)
    std::atomic<double> s_per_byte{0.07};    // seconds of speech per byte of text
    std::atomic<double> first_sound_s{0.1};  // seconds from asking the engine to its first sound

    explicit morvel_voice_queue(SttsHandle* e) : engine(e) {}
    ~morvel_voice_queue();
    morvel_voice_queue(const morvel_voice_queue&) = delete;
    morvel_voice_queue& operator=(const morvel_voice_queue&) = delete;
};

// What one spoken item's sample callback works with (the user pointer of stts_speak).
struct morvel_take {
    const morvel_events* events = nullptr;
    const std::atomic<bool>* stop = nullptr;
    const std::atomic<bool>* ending = nullptr;  // the voice thread is told to end (may be null)
    std::function<double()> now_fn;             // seconds since the run start
    std::atomic<double>* play_end_ptr = nullptr;
    int32_t id = 0;
    bool before_sound = true;  // no frame louder than -50 dB yet
    std::vector<float> held;   // quiet held back
    double first_at = -1;      // when the first sample plays (run seconds)
    uint64_t sent = 0;         // samples passed to on_sound
};

// The sample callback given to stts_speak: trims leading quiet to 60 ms, holds inner quiet until sound
// follows, and returns false (asking the engine to stop) once the run's stop flag is set.
bool morvel_take_audio(const float* samples, size_t count, void* take);
// Passes samples on to on_sound and moves the play-end estimate.
void morvel_take_send(morvel_take& take, const float* samples, size_t count, double now);

// The 16 kHz sound waiting for the loop. It is read from an offset into its storage, so that letting the
// oldest samples go moves nothing; those that stay are moved to the front only once at least as many
// have gone since the last such move, and the storage stays within twice the most that may wait. Any
// number of pushes into a full buffer therefore moves each sample a bounded number of times.
struct morvel_sample_buffer {
    using value_type = float;
    using iterator = std::vector<float>::iterator;
    using const_iterator = std::vector<float>::const_iterator;

    size_t size() const { return store.size() - head; }
    bool empty() const { return store.size() == head; }
    size_t capacity() const { return store.capacity(); }
    iterator begin() { return store.begin() + ptrdiff_t(head); }
    iterator end() { return store.end(); }
    const_iterator begin() const { return store.begin() + ptrdiff_t(head); }
    const_iterator end() const { return store.end(); }
    void clear() {
        store.clear();
        head = 0;
    }
    // The oldest n samples go (n at most size()).
    void drop_front(size_t n);
    // Appends n samples; `most` is the most that will ever wait at once (the cap), which bounds the storage.
    void append(const float* data, size_t n, size_t most);
    // Hands the storage to `out` and takes out's (cleared) in exchange: out's first `skip` samples (the
    // returned count) went before and are not part of what waited; the caller removes them.
    size_t swap_out(std::vector<float>& out);

private:
    std::vector<float> store;
    size_t head = 0;  // samples at the front of `store` that went
};

// Frees what the own-voice pointers hold (defined with the own-voice code).
struct morvel_voice_free {
    void operator()(vek_voice* v) const;
};
struct morvel_codec_free {
    void operator()(vek_codec* c) const;
};

// The environment variable through which the Sirel engine takes its worker-pool size, and a one-time
// setter (to one thread). `load` calls it before it starts any thread; a program that has threads of
// its own before `load` (a loading page's server) calls it first thing in main.
inline constexpr const char* morvel_voice_pool_env = "STTS_THREADS";
void morvel_voice_pool_once();

// What a stop has not kept yet, kept up to date by the interpreter loop for the one line said when the
// program is ended before the stop has finished (a second Ctrl-C). Lock-free: a signal handler reads it.
struct morvel_unkept {
    std::atomic<int32_t> sentences{0};        // heard and not yet said (the one being built included)
    std::atomic<int64_t> cut_samples{0};      // taken and not yet heard: pieces cut, the speech under way
    std::atomic<int64_t> waiting_samples{0};  // pushed and not yet taken by the loop
};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);

struct alignas(64) morvel_live {
    // ---- settings written by the program shell ----
    int32_t whisper_threads = 0;
    bool whisper_cpp = false;
    bool whisper_gpu = false;
    bool whisper_context = false;
    double ears_back = 0.0;
    double whisper_speed_factor = 0.35;
    int32_t gemma_grows = 24;
    bool gemma_ask_once = false;
    int32_t gemma_chunk = 32;
    bool gemma_slides = true;
    bool gemma_ahead = true;
    bool gemma_ahead_heard = true;
    std::atomic<bool> listening{true};
    std::atomic<bool> voice_on{true};
    bool pairs = true;
    bool forget_hear = false;
    bool forget_tr = false;
    std::function<bool()> voice_wanted;  // empty means yes
    std::atomic<bool> english_heard{false};
    std::atomic<float> level_db{-120.0f};
    std::atomic<int32_t> heard_count{0};
    std::atomic<int32_t> said_count{0};
    bool self_sizing = false;
    bool lend = true;
    int32_t processors = 0;  // the processors the process may use; 0: ask the system (tests set a few)
    // When a run is stopped, what was heard is still finished: translated while that takes at most this
    // many seconds, else said as heard, with no translation.
    double stop_finish_s = 3.0;
    // The most sound, in seconds, that waits to be taken by the loop or, once cut, to be heard. Sound that
    // comes faster than it is taken (posts in bursts, a loop held up, no run at all) pushes the oldest out.
    double waiting_cap_s = 30.0;
    // Samples of sound pushed out so, in all (the shell may show it).
    std::atomic<uint64_t> dropped_samples{0};
    // What a stop has not kept yet (the loop's, and the sound waiting to be taken), and the seconds of
    // sound not yet heard from it: sound waiting while nobody listens is never heard.
    morvel_unkept unkept;
    double unheard_s() const {
        const int64_t waiting = listening.load() ? unkept.waiting_samples.load() : 0;
        return double(unkept.cut_samples.load() + waiting) / 16000;
    }

    // ---- models ----
    vek_team team;
    vek_orsek orsek;
    vek_words words;
    bool orsek_loaded = false;
    std::string orsek_path;
    std::string mm_path;
    int32_t threads = 0;
    vek_gemma4 gemma;
    vek_gemma_words gemma_words;
    bool gemma_loaded = false;
    std::unique_ptr<vek_listen> whisper;
    bool whisper_loaded = false;
    int32_t whisper_threads_used = 0;
    vek_ears ears;
    std::unique_ptr<vek_voice, morvel_voice_free> voice;  // Orsek's own voice: code generator
    std::unique_ptr<vek_codec, morvel_codec_free> codec;  // and codec decoder
    vek_vad vad;
    std::unique_ptr<morvel_voice_queue> voice_queue;  // only when the Sirel voice opened
    std::string error;

    std::mutex audio_mutex;        // guards samples, samples_dropped, terms, terms_source
    morvel_sample_buffer samples;  // 16 kHz mono, not yet taken by the loop; at most waiting_cap_s of it
    uint64_t samples_dropped = 0;  // pushed out of samples since the loop last took them (they came before)
    std::vector<std::pair<std::string, std::string>> terms;
    std::string terms_source;

    // Other names the program shell knows these by.
    std::atomic<float>& level = level_db;
    std::atomic<int32_t>& pieces = heard_count;
    std::atomic<int32_t>& sentences = said_count;
    bool& ears_gpu = whisper_gpu;

    // Time source of the loop and the voice thread (steady clock unless a test sets its own).
    std::shared_ptr<morvel_clock> clock_source = morvel_steady_clock();

    morvel_live();
    ~morvel_live();
    morvel_live(const morvel_live&) = delete;
    morvel_live& operator=(const morvel_live&) = delete;

    // Starts the worker team (once per object), keeps the paths, loads Orsek when wanted or when no
    // voice folder is given, then opens Orsek's own voice (no folder) or the Sirel voice. False with
    // `error` set. May be called again after a failure, e.g. with the shipped files.
    bool load(const std::string& orsek_path, const std::string& mm_path, int32_t threads,
              const std::string& voice_folder, const std::string& voice_name, bool want_orsek);
    bool load_orsek();
    bool load_gemma(const std::string& path);
    bool load_whisper(const std::string& path, const std::string& vad_path);

    // 16 kHz mono samples from any thread. When more than waiting_cap_s would wait, the oldest go.
    void push(const float* data, uint64_t n);
    // The loop's side: moves every waiting sample into out (replacing what it held) and returns how many
    // were pushed out before them since the last take.
    uint64_t take_samples(std::vector<float>& out);
    // waiting_cap_s in samples (at least one 20 ms frame).
    uint64_t waiting_cap() const;

    // The interpreter loop; returns once `stop` is seen set (or at once when it cannot start).
    // False when the run refused to start (nothing it needs is loaded).
    bool run(const morvel_events& events, const std::atomic<bool>& stop);

    void set_terms(const std::string& text);
    std::string terms_text();

private:
    bool team_started = false;
    std::string loaded_orsek_path, loaded_mm_path;  // the files Orsek's loaded objects came from
    bool load_own_voice();                          // vek_voice::load and vek_codec::load on mm_path (own-voice code)
};

// The number of processors this process may use.
int32_t morvel_processors();

// The speech-detector-free loudness of one push: the loudest whole 320-sample frame in dB, -120 when
// there is none.
float morvel_push_level(const float* data, uint64_t n);

// Pauses between runs of the interpreter that refuse to start: 0.5 s, doubling to at most 8 s, and one
// log line until a run starts again.
struct morvel_restart_backoff {
    double next_s = 0.5;
    bool said = false;
    // A run refused to start: the pause before the next try; `say` is true only the first time.
    double refused(bool& say) {
        say = !said;
        said = true;
        const double pause = next_s;
        next_s = next_s * 2 < 8.0 ? next_s * 2 : 8.0;
        return pause;
    }
    // A run started: the next refusal is logged again and waits the shortest pause.
    void started() {
        next_s = 0.5;
        said = false;
    }
};
