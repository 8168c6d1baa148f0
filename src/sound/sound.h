// Sound input to the interpreter: the windowed-sinc resampler all roads share, the captured-sound road,
// the WAV reader and the feeder that replays a WAV file as if it were live.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Where 16 kHz mono samples go in the end (the interpreter's push).
using morvel_push_fn = std::function<void(const float* samples, int count)>;

// Sample rates that come from outside (WAV headers, devices, the browser) are taken only in this range.
constexpr double morvel_rate_min = 1000.0;
constexpr double morvel_rate_max = 384000.0;
bool morvel_rate_ok(double rate);

// Windowed-sinc resampler, 32 taps. A fresh one passes sound through unchanged until it is reset.
//
// The 32 weights of an output sample depend only on where it falls between two input samples (its
// phase), so they are worked out once per phase at the reset, normalised by their sum, and every output
// sample then costs 32 multiply-adds, whatever the ratio. Between whole-number rates the phases are
// exact: the position is kept as a whole input index plus a fraction over the ratio's denominator, so
// 44.1 kHz cycles through 160 phases and never drifts. Other ratios (a rate with a fraction, or one
// whose ratio would need more than morvel_resampler_exact_phases phases) interpolate linearly between
// the two nearest of morvel_resampler_table_phases tabulated phases.
struct morvel_resampler {
    double step = 1.0;           // input samples per output sample
    double cutoff = 1.0;         // low-pass cut-off as a fraction of the input Nyquist frequency
    double pos = 16.0;           // where the next output sample lies in history, in input samples
    std::vector<float> history;  // input samples the filter still needs

    // Sets the rates and refills the history with exactly 16 zeros. False, and nothing changed, when
    // either rate is outside the accepted range.
    bool reset(double in_rate, double out_rate);
    // Appends every output sample the input allows to out (out is not cleared).
    void push(const float* in, size_t n, std::vector<float>& out);

    // The exact ratio step = num / den when the rates are whole numbers (den 0: no exact ratio), and the
    // position's whole part and its fraction (frac / den) beside pos.
    int64_t num = 0, den = 0;
    int64_t base = 16, frac = 0;
    // Normalised weights, 32 per phase: den phases when exact, else the interpolation table's rows.
    std::vector<double> weights;
};
inline constexpr int64_t morvel_resampler_exact_phases = 2048;
inline constexpr int morvel_resampler_table_phases = 1024;

// The captured-sound road (and the browser's): one packet at a time, resampled to 16 kHz.
struct morvel_sound_in {
    double rate = 0.0;  // the rate the resampler was last reset for; 0 = not yet
    morvel_resampler resampler;
    std::vector<float> buffer;  // 16 kHz output of the last packet, reused

    // Resamples one packet into buffer. A rate above 0 that differs from the last one resets the
    // resampler; a rate of 0 or below keeps the last setting. False, with buffer empty and the state
    // unchanged, when a new rate is outside the accepted range.
    bool resample(const float* samples, size_t count, double in_rate);
    // The capture thread's on_samples: resample, then push (also when nothing came out).
    void on_samples(const float* samples, int count, double in_rate, const morvel_push_fn& push);
};

// The capture's on_stopped: listening goes off and the reason is kept for the room screen.
void morvel_mic_stopped(std::atomic<bool>& listening, std::mutex& why_mutex, std::string& why,
                        const std::string& message, FILE* out = stdout);

// A decoded WAV file: mono float samples (mean of the channels) at the file's rate.
struct morvel_wav {
    std::vector<float> samples;
    uint32_t rate = 16000;
    uint64_t promised = 0;  // frames the data chunk's length gives; more than samples when the file is cut short
};

// Decodes 16-bit, 24-bit and 32-bit float PCM; false with a reason for anything else.
bool morvel_wav_decode(const uint8_t* data, size_t size, morvel_wav& out, std::string& why);

// Time for the feeder: steady seconds, and sleeps that tests can make instant.
struct morvel_feed_clock {
    virtual ~morvel_feed_clock() = default;
    virtual double now() = 0;
    virtual void sleep_until(double t) = 0;
};
morvel_feed_clock& morvel_feed_steady_clock();

// Pushes decoded samples in 100 ms chunks at real speed, on a thread of its own.
class morvel_wav_feeder {
public:
    std::thread thread;

    void start(std::vector<float> samples, double rate, size_t start_at, morvel_push_fn push,
               const std::atomic<bool>& stop, morvel_feed_clock& clock = morvel_feed_steady_clock());
    void join();
    ~morvel_wav_feeder();

    // The feeder's body: chunk n goes out at t0 + 100 (n + 1) ms; returns at the end or on stop.
    static void run(const std::vector<float>& samples, double rate, size_t start_at, const morvel_push_fn& push,
                    const std::atomic<bool>& stop, morvel_feed_clock& clock);
};

// The largest WAV file replayed: it is read whole.
inline constexpr uint64_t morvel_wav_max_bytes = uint64_t(1) << 30;

// Reads and decodes a WAV file to replay; false with the reason (no such file, not a regular file,
// larger than morvel_wav_max_bytes, a read error, or the decoder's reason).
bool morvel_wav_load(const std::string& path, morvel_wav& wav, std::string& why);

// The can't-read line of a WAV replay, with its reason.
std::string morvel_wav_cant_read(const std::string& path, const std::string& why);

// Start-up's WAV replay: reads the file, prints what it plays and starts the feeder. On failure it
// prints the can't-read message, sets stop and returns false. A negative start time counts from 0
// (the line names the start time that was given).
bool morvel_wav_play(const std::string& path, double from, morvel_push_fn push, std::atomic<bool>& stop,
                     morvel_wav_feeder& feeder, FILE* out = stdout,
                     morvel_feed_clock& clock = morvel_feed_steady_clock());
// The same with a file already read.
void morvel_wav_play(const std::string& path, morvel_wav wav, double from, morvel_push_fn push, std::atomic<bool>& stop,
                     morvel_wav_feeder& feeder, FILE* out = stdout,
                     morvel_feed_clock& clock = morvel_feed_steady_clock());
