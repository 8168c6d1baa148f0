// The scripted stts_* engine of the interpreter's tests.
#include "fakes/fake_stts.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "runtime/per_thread.h"
#include "stts.h"

// Delivers scripted sound through the stts_* calls. A handle keeps its own voice, seed and last
// error, while one script shared by all handles holds the test's settings and the record of what
// was asked. stts_speak copies its settings under the script's mutex, calls the listener without
// it, and locks again to count the outcome. A failed stts_new has no handle to carry its reason,
// so that text is kept per thread.
struct SttsHandle {
    std::string folder;
    std::string voice = "default";
    uint64_t seed = 0;
    std::string error;
    std::string voices_list;
};

namespace {
// As the engine's: the text lives with the thread, not in its thread_local storage.
struct NewError {
    std::string text;
};
std::string& last_new_error() { return vek_per_thread<NewError>().text; }
}  // namespace

void fake_stts_script::reset() {
    std::lock_guard lock(mutex);
    fail_new = false;
    new_error = "the fake engine was told to fail";
    voices = {"default", "anna"};
    chunks.clear();
    make = nullptr;
    fail_text.clear();
    fail_reason = "the fake engine failed on purpose";
    chunk_sleep_ms = 0;
    // Also releases a speak that is waiting before its last chunk.
    held = false;
    first_audio_ms = 40;
    texts.clear();
    seeds.clear();
    stopped_by_callback = 0;
    speaks_done = 0;
}

fake_stts_script& fake_stts() {
    static fake_stts_script s;
    return s;
}

std::vector<float> fake_quiet(size_t n, float amplitude) {
    std::vector<float> v(n);
    // 0.7 radians a sample is about 2.7 kHz at 24 kHz, against about 500 Hz for the 0.13 in
    // fake_loud; the default amplitude of 0 gives pure zeros.
    for (size_t i = 0; i < n; ++i) v[i] = amplitude * float(std::sin(double(i) * 0.7));
    return v;
}

std::vector<float> fake_loud(size_t n, float amplitude) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amplitude * float(std::sin(double(i) * 0.13));
    return v;
}

extern "C" {

SttsHandle* stts_new(const char* folder, uint32_t unit, const char* language) {
    fake_stts_script& s = fake_stts();
    std::lock_guard lock(s.mutex);
    // A unit other than the CPU or a null language fails as well, with the same scripted reason.
    if (s.fail_new || unit != STTS_UNIT_CPU || !language) {
        last_new_error() = s.new_error;
        return nullptr;
    }
    auto* h = new SttsHandle;
    h->folder = folder ? folder : "";
    return h;
}

void stts_free(SttsHandle* h) { delete h; }

const char* stts_last_error(const SttsHandle* h) {
    // A null handle asks why this thread's last failed stts_new failed; a later success does not
    // clear that text.
    if (!h) {
        const std::string& e = last_new_error();
        return e.empty() ? nullptr : e.c_str();
    }
    return h->error.empty() ? nullptr : h->error.c_str();
}

bool stts_set_voice(SttsHandle* h, const char* voice) {
    fake_stts_script& s = fake_stts();
    std::lock_guard lock(s.mutex);
    for (const std::string& v : s.voices)
        if (v == voice) {
            h->voice = v;
            return true;
        }
    // The handle keeps the voice it had.
    h->error = std::string("no voice named ") + voice;
    return false;
}

bool stts_set_language(SttsHandle*, const char*) { return true; }
bool stts_set_temperature(SttsHandle*, float) { return true; }
void stts_set_seed(SttsHandle* h, uint64_t seed) { h->seed = seed; }

bool stts_speak(SttsHandle* h, const char* text, SttsAudioCallback callback, void* user, SttsStats* stats) {
    fake_stts_script& s = fake_stts();
    std::vector<std::vector<float>> chunks;
    int sleep_ms;
    double first_ms;
    {
        std::lock_guard lock(s.mutex);
        s.texts.push_back(text);
        s.seeds.push_back(h->seed);
        // A failing text is still recorded and counted as done, but the callback is not called for
        // it.
        if (!s.fail_text.empty() && s.fail_text == text) {
            h->error = s.fail_reason;
            ++s.speaks_done;
            return false;
        }
        // make runs with the mutex held, so it must not lock the script or call back into
        // functions that do.
        chunks = s.make ? s.make(text) : s.chunks;
        sleep_ms = s.chunk_sleep_ms;
        first_ms = s.first_audio_ms;
    }
    uint64_t made = 0;
    bool stopped = false;
    // With three chunks and held set, two are delivered, then the callback gets null and 0 samples
    // about once a millisecond. If it says stop there, only the wait ends: the last chunk is still
    // offered, and that answer decides whether the speak counts as stopped.
    for (size_t i = 0; i < chunks.size(); ++i) {
        const std::vector<float>& c = chunks[i];
        // A held speak stops before its last chunk until the test lets it go (or the listener says stop).
        while (i + 1 == chunks.size() && s.held.load() && callback(nullptr, 0, user))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Added before the callback answers, so a refused chunk is included in the sample count.
        made += c.size();
        if (!callback(c.data(), c.size(), user)) {
            stopped = true;
            break;
        }
        if (sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    }
    if (stats) {
        stats->frames = uint32_t(chunks.size());
        stats->samples = made;
        // Scripted, not measured: the default 40 reports a total of 80 whatever the real pauses
        // were.
        stats->first_audio_ms = first_ms;
        stats->total_ms = first_ms * 2;
    }
    std::lock_guard lock(s.mutex);
    if (stopped) ++s.stopped_by_callback;
    ++s.speaks_done;
    // Being stopped by the listener still counts as success.
    return true;
}

// Each name ends in a zero byte, and the literal's own terminator closes the list. The list is
// fixed and does not follow the script's voices.
const char* stts_voices(const SttsHandle*) { return "default\0anna\0"; }
const char* stts_languages(const SttsHandle*) { return "en\0"; }
}
