/* The Sirel voice engine's flat function interface: plain values, NUL-terminated UTF-8 strings, raw
   pointers and one callback cross it; every failure is a null handle or false plus a last-error text. */
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SttsHandle SttsHandle;

typedef struct SttsStats {
    uint32_t frames;
    uint64_t samples;
    double first_audio_ms;
    double total_ms;
} SttsStats;

typedef bool (*SttsAudioCallback)(const float* samples, size_t count, void* user);

enum { STTS_UNIT_CPU = 0 };

SttsHandle* stts_new(const char* model_folder, uint32_t compute_unit, const char* language);
void stts_free(SttsHandle* handle);
const char* stts_last_error(const SttsHandle* handle);
bool stts_set_voice(SttsHandle* handle, const char* voice);
bool stts_set_language(SttsHandle* handle, const char* language);
bool stts_set_temperature(SttsHandle* handle, float temperature);
void stts_set_seed(SttsHandle* handle, uint64_t seed);
bool stts_speak(SttsHandle* handle, const char* text, SttsAudioCallback callback, void* user, SttsStats* stats);
const char* stts_voices(const SttsHandle* handle);
const char* stts_languages(const SttsHandle* handle);

#ifdef __cplusplus
}
#endif
