// Stand-in for Whisper hearing until its recogniser lands: loading fails with a plain reason.
#include "whisper/listen.h"

bool vek_listen::load(const std::string& path, int32_t n_threads) {
    threads = n_threads;
    error = "Whisper hearing is not part of this build yet (" + path + ")";
    return false;
}

bool vek_listen::load_vad(const std::string&) {
    error = "Whisper's speech check is not part of this build yet";
    return false;
}

vek_heard vek_listen::hear_as(const float*, int32_t, const char*, const std::string&, double) { return {}; }

vek_heard vek_listen::hear_on(const float*, int32_t, int32_t, const std::vector<int32_t>&, const char*, double) {
    vek_heard h;
    h.heard_twice = false;
    return h;
}
