// Stand-in for the Sirel voice engine until it lands: opening fails with a plain reason kept per thread,
// so the program reports it and the interpreter can use Orsek's own voice (--old-voice).
#include "stts.h"

#include <string>

namespace {
thread_local std::string last_error;
}

extern "C" {

SttsHandle* stts_new(const char*, uint32_t compute_unit, const char*) {
    if (compute_unit != STTS_UNIT_CPU)
        last_error = "compute unit " + std::to_string(compute_unit) + " is Apple only; use STTS_UNIT_CPU";
    else
        last_error = "the Sirel voice engine is not part of this build yet";
    return nullptr;
}

void stts_free(SttsHandle*) {}

const char* stts_last_error(const SttsHandle* handle) {
    if (handle) return nullptr;
    return last_error.empty() ? nullptr : last_error.c_str();
}

bool stts_set_voice(SttsHandle*, const char*) { return false; }
bool stts_set_language(SttsHandle*, const char*) { return false; }
bool stts_set_temperature(SttsHandle*, float) { return false; }
void stts_set_seed(SttsHandle*, uint64_t) {}
bool stts_speak(SttsHandle*, const char*, SttsAudioCallback, void*, SttsStats*) { return false; }
const char* stts_voices(const SttsHandle*) { return "\0"; }
const char* stts_languages(const SttsHandle*) { return "\0"; }
}
