/* The flat interface from C, through its public header only: opening and its per-thread error, the
   voice and language blocks, the setters and their refusals, speaking (also stopped by the callback),
   null arguments, and errors that outlive later successes.
   Usage: test_stts_ffi FOLDER (a maker's tiny Sirel folder with the extra voice "orlend"). */
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "stts.h"

static int failures = 0;
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static int same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

static void* other_thread(void* arg) {
    (void)arg;
    return (void*)stts_last_error(NULL);
}

struct tally {
    int calls;
    size_t samples;
    int stop_at; /* answer false on this call (1-based); 0: never */
};

static bool take(const float* samples, size_t count, void* user) {
    struct tally* t = (struct tally*)user;
    t->calls++;
    t->samples += count;
    for (size_t i = 0; i < count; ++i)
        if (!isfinite(samples[i])) return false;
    return t->stop_at == 0 || t->calls < t->stop_at;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: test_stts_ffi FOLDER\n");
        return 2;
    }
    const char* folder = argv[1];

    /* Opening: the unit is checked first; the error is the thread's, and a second one replaces it. */
    CHECK(stts_last_error(NULL) == NULL);
    CHECK(stts_new(folder, 1, "en") == NULL);
    CHECK(same(stts_last_error(NULL), "compute unit 1 is Apple only; use STTS_UNIT_CPU"));
    pthread_t t;
    void* seen = (void*)1;
    pthread_create(&t, NULL, other_thread, NULL);
    pthread_join(t, &seen);
    CHECK(seen == NULL);
    CHECK(stts_new("/no/such/folder", STTS_UNIT_CPU, "en") == NULL);
    CHECK(stts_last_error(NULL) && strstr(stts_last_error(NULL), "/no/such/folder") != NULL &&
          strstr(stts_last_error(NULL), "config.json") != NULL);
    CHECK(stts_new(folder, STTS_UNIT_CPU, NULL) == NULL);
    CHECK(same(stts_last_error(NULL), "the language is null"));

    SttsHandle* h = stts_new(folder, STTS_UNIT_CPU, "en");
    CHECK(h != NULL);
    if (!h) {
        fprintf(stderr, "cannot open %s: %s\n", folder, stts_last_error(NULL));
        return 1;
    }
    CHECK(stts_last_error(h) == NULL);

    /* The blocks: names each ended by a 0 byte, one more 0 byte at the end. */
    static const char voices[] = "alto\0bass\0default\0orlend\0";
    CHECK(memcmp(stts_voices(h), voices, sizeof voices) == 0);
    static const char langs[] = "en\0";
    CHECK(memcmp(stts_languages(h), langs, sizeof langs) == 0);

    /* Voices are matched byte for byte. */
    CHECK(stts_set_voice(h, "orlend"));
    CHECK(!stts_set_voice(h, "Orlend"));
    CHECK(same(stts_last_error(h), "no voice named \"Orlend\""));
    CHECK(!stts_set_voice(h, "a\tb"));
    CHECK(same(stts_last_error(h), "no voice named \"a\\tb\""));

    /* Languages. */
    CHECK(stts_set_language(h, "  OFF "));
    CHECK(!stts_set_language(h, "xx"));
    CHECK(stts_last_error(h) && strlen(stts_last_error(h)) > 0);
    CHECK(stts_set_language(h, "en"));

    /* Temperatures: 0, -0 and 2.5 pass; -1, NaN and infinity are refused. */
    CHECK(stts_set_temperature(h, 0.0f));
    CHECK(stts_set_temperature(h, -0.0f));
    CHECK(stts_set_temperature(h, 2.5f));
    CHECK(!stts_set_temperature(h, -1.0f));
    CHECK(same(stts_last_error(h), "temperature must be finite and >= 0, got -1"));
    CHECK(!stts_set_temperature(h, NAN));
    CHECK(same(stts_last_error(h), "temperature must be finite and >= 0, got NaN"));
    CHECK(!stts_set_temperature(h, INFINITY));
    CHECK(same(stts_last_error(h), "temperature must be finite and >= 0, got inf"));
    CHECK(stts_set_temperature(h, 0.3f));

    /* Speaking. */
    SttsStats stats;
    memset(&stats, 0xAB, sizeof stats);
    const SttsStats untouched = stats;
    struct tally all = {0, 0, 0};
    CHECK(!stts_speak(h, "", take, &all, &stats));
    CHECK(same(stts_last_error(h), "nothing to synthesize: the text is empty"));
    CHECK(memcmp(&stats, &untouched, sizeof stats) == 0);
    CHECK(!stts_set_voice(h, "nobody"));
    stts_set_seed(h, 5);
    CHECK(stts_speak(h, "Good morning. How are you today?", take, &all, &stats));
    CHECK(all.calls > 0 && all.samples == stats.samples);
    CHECK(stats.frames == (uint32_t)((stats.samples + 1919) / 1920));
    CHECK(stats.first_audio_ms > 0 && stats.first_audio_ms <= stats.total_ms);
    CHECK(same(stts_last_error(h), "no voice named \"nobody\"")); /* successes never clear it */

    /* The same seed speaks the same; a callback answering false at once stops after that chunk. */
    struct tally again = {0, 0, 0};
    CHECK(stts_speak(h, "Good morning. How are you today?", take, &again, &stats));
    CHECK(again.samples == all.samples);
    struct tally once = {0, 0, 1};
    CHECK(stts_speak(h, "Good morning. How are you today? It is a fine day.", take, &once, &stats));
    CHECK(once.calls == 1 && stats.samples == once.samples);

    /* Null arguments are refused with a reason, never followed. */
    CHECK(!stts_speak(h, "Hi.", take, &all, NULL));
    CHECK(same(stts_last_error(h), "the statistics pointer is null"));
    CHECK(!stts_speak(h, NULL, take, &all, &stats));
    CHECK(!stts_set_voice(NULL, "alto"));
    CHECK(same(stts_last_error(NULL), "the handle is null"));
    CHECK(!stts_speak(NULL, "Hi.", take, &all, &stats));
    stts_set_seed(NULL, 1);
    stts_free(NULL);

    stts_free(h);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    else printf("flat interface: all checks passed\n");
    return failures ? 1 : 0;
}
