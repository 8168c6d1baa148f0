// The interpreter object: construction, loading of its models and voices, taking sound, the terms,
// and the processor count.
#include "live/live.h"
#include "runtime/kit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "os/clock.h"
#include "os/cpus.h"
#include "stts.h"
#include "live/terms.h"

namespace {

struct steady_clock_source final : morvel_clock {
    double now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
    void sleep(int64_t ns) override {
        // The whole pause, also after an interruption, on the system's precise timer.
        os_sleep_ns(ns);
    }
};

// Puts a model object back into its just-constructed state, so that a failed or replaced load never
// leaves half-built tables behind for the next attempt.
template <class T>
void renew(T& object) {
    std::destroy_at(&object);
    std::construct_at(&object);
}

}  // namespace

std::shared_ptr<morvel_clock> morvel_steady_clock() {
    static const std::shared_ptr<morvel_clock> clock = std::make_shared<steady_clock_source>();
    return clock;
}

morvel_voice_queue::~morvel_voice_queue() {
    if (engine) stts_free(engine);
    engine = nullptr;
}

void morvel_voice_pool_once() {
    // Once per process and, when called as documented, before any other thread can read the
    // environment. Always one thread, whatever the user set: the voice shares the processors with the
    // interpreter's workers.
    static std::once_flag once;
    std::call_once(once, [] { os_env_set(morvel_voice_pool_env, "1"); });
}

morvel_live::morvel_live() = default;

morvel_live::~morvel_live() {
    // The voice queue (and the engine it owns) goes first; the members then go in reverse order, the
    // worker team last but one.
    voice_queue.reset();
}

bool morvel_live::load(const std::string& orsek_path_in, const std::string& mm_path_in, int32_t threads_in,
                       const std::string& voice_folder, const std::string& voice_name, bool want_orsek) {
    // The engine reads its pool size when it opens; set it before this call starts any thread.
    if (!voice_folder.empty()) morvel_voice_pool_once();

    // A second call (after a failure) keeps the team it started the first time.
    if (!team_started) {
        team.start(std::max(threads_in, 1));
        team_started = true;
    }

    orsek_path = orsek_path_in;
    mm_path = mm_path_in;
    threads = threads_in;

    // Voices opened by a failed earlier call are dropped, never reused.
    voice.reset();
    codec.reset();
    voice_queue.reset();

    if (want_orsek || voice_folder.empty()) {
        if (!load_orsek()) return false;
    }

    if (voice_folder.empty()) {
        if (!load_own_voice()) {
            voice.reset();
            codec.reset();
            error = "Orsek's own voice could not load";
            return false;
        }
        return true;
    }

    SttsHandle* engine = stts_new(voice_folder.c_str(), STTS_UNIT_CPU, "en");
    if (!engine) {
        const char* why = stts_last_error(nullptr);
        error = "the voice could not load from " + voice_folder + ": " + (why && *why ? why : "no reason given");
        return false;
    }
    if (!voice_name.empty() && !stts_set_voice(engine, voice_name.c_str())) {
        const char* why = stts_last_error(engine);
        error = "the voice " + voice_name + " is not in " + voice_folder + ": " +
                (why && *why ? std::string(why) : std::string("no reason given"));
        stts_free(engine);
        return false;
    }
    voice_queue = std::make_unique<morvel_voice_queue>(engine);
    return true;
}

bool morvel_live::load_orsek() {
    if (orsek_loaded && loaded_orsek_path == orsek_path && loaded_mm_path == mm_path) return true;

    // Whatever an earlier attempt (or other files) left is rebuilt from nothing.
    orsek_loaded = false;
    renew(ears);
    renew(words);
    renew(orsek);

    // A failure names the file and the loader's reason.
    auto naming = [](const std::string& path, const std::string& reason) {
        if (reason.empty()) return path;
        return reason.find(path) != std::string::npos ? reason : path + ": " + reason;
    };
    std::string why;
    if (!orsek.load(orsek_path, threads, 4096, &team)) {
        why = naming(orsek_path, orsek.error.empty() ? vek_file_reason(orsek.file) : orsek.error);
    } else if (!words.load(orsek.file)) {
        why = naming(orsek_path, words.error);
    } else if (!ears.load(mm_path.c_str(), threads, &team, orsek.n_embd)) {
        why = naming(mm_path, ears.error);
    }
    if (!why.empty()) {
        renew(ears);
        renew(words);
        renew(orsek);
        error = "Orsek could not load (" + why + ")";
        return false;
    }
    orsek_loaded = true;
    loaded_orsek_path = orsek_path;
    loaded_mm_path = mm_path;
    return true;
}

bool morvel_live::load_gemma(const std::string& path) {
    gemma_loaded = false;
    renew(gemma_words);
    renew(gemma);
    bool ok = gemma.load(path, team.members(), 4096, &team);
    ok = ok && gemma.file && gemma_words.load(*gemma.file);
    if (!ok) {
        // The model's or the word list's own reason, kept before both are emptied.
        std::string why = !gemma.error.empty() ? gemma.error : gemma_words.error;
        if (why.empty() && !gemma.file) why = "no model file";
        renew(gemma_words);
        renew(gemma);
        error = "Gemma could not load from " + path + (why.empty() ? "" : ": " + why);
        return false;
    }
    gemma_loaded = true;
    return true;
}

bool morvel_live::load_whisper(const std::string& path, const std::string& vad_path) {
    whisper = std::make_unique<vek_listen>();
    whisper_loaded = false;
    whisper->in_house = !(whisper_cpp || whisper_gpu);
    whisper->gpu = whisper_gpu;
    if (whisper_gpu) whisper->flash_attention = false;
    int32_t n = whisper_threads;
    if (n <= 0) {
        n = team.active();
        if (whisper->in_house) whisper->team = &team;
    }
    whisper_threads_used = n;
    whisper_loaded = whisper->load(path, n);
    if (!whisper_loaded) {
        // The reason names the file when the hearer's own text does not (a damaged table, say).
        const std::string& why = whisper->error;
        error = "Whisper could not load: " + (why.find(path) == std::string::npos ? path + ": " + why : why);
        whisper.reset();
        return false;
    }
    if (!vad_path.empty() && !whisper->load_vad(vad_path))
        std::fprintf(stderr, "whisper: %s; its own silence check is used\n", whisper->error.c_str());
    return true;
}

float morvel_push_level(const float* data, uint64_t n) {
    float level = -120.0f;
    for (uint64_t f = 0; f + 320 <= n; f += 320) {
        double m = 0;
        for (int i = 0; i < 320; ++i) m += double(data[f + i]) * double(data[f + i]);
        m /= 320.0;
        level = std::max(level, float(10.0 * std::log10(m + 1e-12)));
    }
    return level;
}

uint64_t morvel_live::waiting_cap() const {
    const double s = waiting_cap_s * 16000;
    return s >= 1e15 ? uint64_t(1e15) : std::max<uint64_t>(320, uint64_t(std::max(0.0, s)));
}

void morvel_sample_buffer::drop_front(size_t n) {
    head += std::min(n, size());
    if (head == store.size()) clear();
}

void morvel_sample_buffer::append(const float* data, size_t n, size_t most) {
    if (store.size() + n > store.capacity()) {
        // Those that stay move to the front when at least as many went before them (each move is paid
        // for by the samples that went); otherwise the storage grows, to at most twice `most`. Once it is
        // that large, a full buffer always has more gone than kept when it runs out of room.
        const size_t kept = size();
        if (head > 0 && head >= kept) {
            std::copy(store.begin() + ptrdiff_t(head), store.end(), store.begin());
            store.resize(kept);
            head = 0;
        }
        if (store.size() + n > store.capacity()) {
            std::vector<float> grown;
            grown.reserve(std::max(kept + n, std::min(2 * store.capacity(), 2 * most)));
            grown.assign(begin(), end());
            store.swap(grown);
            head = 0;
        }
    }
    store.insert(store.end(), data, data + n);
}

size_t morvel_sample_buffer::swap_out(std::vector<float>& out) {
    out.clear();
    out.swap(store);
    return std::exchange(head, 0);
}

void morvel_live::push(const float* data, uint64_t n) {
    level_db.exchange(morvel_push_level(data, n));
    const uint64_t cap = waiting_cap();
    std::lock_guard lock(audio_mutex);
    // The oldest go first: a live interpreter that has fallen behind catches up with the present.
    uint64_t drop = 0;
    if (n >= cap) {
        drop = samples.size() + (n - cap);
        samples.clear();
        data += n - cap;
        n = cap;
    } else if (samples.size() + n > cap) {
        drop = samples.size() + n - cap;
        samples.drop_front(size_t(drop));
    }
    samples.append(data, size_t(n), size_t(cap));
    unkept.waiting_samples.store(int64_t(samples.size()));
    if (drop) {
        samples_dropped += drop;
        dropped_samples += drop;
    }
}

uint64_t morvel_live::take_samples(std::vector<float>& out) {
    size_t went;
    uint64_t dropped;
    {
        std::lock_guard lock(audio_mutex);
        went = samples.swap_out(out);
        dropped = std::exchange(samples_dropped, 0);
        unkept.waiting_samples.store(0);
    }
    // Outside the lock: the samples that went before the loop took the rest.
    if (went) out.erase(out.begin(), out.begin() + ptrdiff_t(went));
    return dropped;
}

void morvel_live::set_terms(const std::string& text) {
    std::vector<morvel_term> parsed = morvel_parse_terms(text);
    std::lock_guard lock(audio_mutex);
    terms = std::move(parsed);
    terms_source = text;
}

std::string morvel_live::terms_text() {
    std::lock_guard lock(audio_mutex);
    return terms_source;
}

int32_t morvel_processors() {
    int n = os_affinity_count();
    if (n > 0) return n;
    return int32_t(std::max(1u, std::thread::hardware_concurrency()));
}
