// The scripted Whisper ear (see fake_whisper.h), linked by the interpreter's tests in place of Whisper.
#include "fakes/fake_whisper.h"

#include "vad/vad.h"
#include "runtime/team.h"
#include "whisper/listen.h"
#include "whisper/whisper_own.h"

// Answers every hearing with the same text, language and ids, without reading the sound. hear_as
// and hear_on each fill a call record and pass it to heard_after, which stores it in the shared
// script and charges scripted time to the test's clock.
fake_whisper_script& fake_whisper() {
    static fake_whisper_script s;
    return s;
}

void fake_whisper_script::reset() {
    std::lock_guard l(mutex);
    speed = 0.2;
    spend = nullptr;
    calls.clear();
}

namespace {

vek_heard heard_after(int samples, fake_whisper_script::call c) {
    // Copied under the lock and called after it is released, so spend may use the script itself
    // without deadlock.
    std::function<void(double)> spend;
    double speed;
    {
        std::lock_guard l(fake_whisper().mutex);
        fake_whisper().calls.push_back(std::move(c));
        spend = fake_whisper().spend;
        speed = fake_whisper().speed;
    }
    // At 16000 samples a second, 32000 samples at speed 0.2 spend 0.4 seconds.
    if (spend) spend(speed * samples / 16000.0);
    vek_heard h;
    h.text = "말";
    h.lang = "ko";
    h.ids = {5, 6};
    return h;
}

}  // namespace

vek_listen::vek_listen() = default;
vek_listen::~vek_listen() = default;

bool vek_listen::load(const std::string& path, int32_t n_threads) {
    threads = n_threads;
    if (path.rfind("fake:", 0) == 0) return true;
    // A damaged file: the recogniser's reason names a table, not the file.
    if (path.rfind("damaged:", 0) == 0) {
        error = "encoder.positional_embedding holds 64000 values, 76800 expected";
        return false;
    }
    error = "Whisper hearing is not part of this build yet (" + path + ")";
    return false;
}

bool vek_listen::load_vad(const std::string&) {
    error = "no speech check in the fake ear";
    return false;
}

vek_heard vek_listen::hear_as(const float*, int32_t n, const char* lang, const std::string& prompt, double) {
    fake_whisper_script::call c;
    c.samples = n;
    // lang must not be null, since a string is assigned from it.
    c.lang = lang;
    c.prompt = prompt;
    return heard_after(n, c);
}

vek_heard vek_listen::hear_on(const float*, int32_t n, int32_t start, const std::vector<int32_t>& earlier,
                              const char* lang, double) {
    fake_whisper_script::call c;
    c.on = true;
    c.samples = n;
    c.start = start;
    // Only the number of earlier ids is kept, not the ids.
    c.earlier = int(earlier.size());
    c.lang = lang;
    return heard_after(n, c);
}
