// Sound input: resampler, captured-sound road, WAV reader and real-time WAV feeder.
#include "sound/sound.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>

#include "os/clock.h"
#include "os/files.h"
#include "os/paths.h"

// Brings sound to 16000 Hz mono and hands it to a push callback, over two roads. Captured packets
// go through morvel_sound_in, which resamples and pushes them on the calling thread. A WAV file is
// loaded, decoded to mono and given to a feeder thread, which resamples it in tenths of a second
// and paces them by a clock. Each road has its own resampler, whose history carries over from one
// chunk to the next and is dropped by a reset. The rate check guards both roads and also refuses a
// value that is not a number.
bool morvel_rate_ok(double rate) { return rate >= morvel_rate_min && rate <= morvel_rate_max; }

// ---------------------------------------------------------------------------------------------------
// Resampler

namespace {

// The filter's weight for an input sample t input samples before the output position: a sinc at the
// cut-off under a raised-cosine window 34 samples wide.
double tap_weight(double t, double cutoff) {
    constexpr double pi = std::numbers::pi;
    const double win = 0.5 + 0.5 * std::cos(pi * t / 17.0);
    const double a = cutoff * t;
    // At t = 0 the sinc is 0 / 0, so its limit 1 is used; this happens with f = 0 at tap 15.
    return std::fabs(a) < 1e-9 ? win : std::sin(pi * a) / (pi * a) * win;
}

// The 32 weights of an output sample at fraction f past an input sample (taps 15 before it to 16
// after it), divided by their sum so that a constant comes out unchanged.
void phase_weights(double f, double cutoff, double* w) {
    double sum = 0.0;
    for (int k = 0; k < 32; k++) {
        w[k] = tap_weight(f + 15.0 - double(k), cutoff);
        sum += w[k];
    }
    for (int k = 0; k < 32; k++) w[k] /= sum;
}

double dot32(const float* h, const double* w) {
    double acc = 0.0;
    for (int k = 0; k < 32; k++) acc += double(h[k]) * w[k];
    return acc;
}

// A rate as a whole number, or 0 when it has a fraction.
int64_t whole(double rate) { return rate == std::floor(rate) ? int64_t(rate) : 0; }

}  // namespace

bool morvel_resampler::reset(double in_rate, double out_rate) {
    if (!morvel_rate_ok(in_rate) || !morvel_rate_ok(out_rate)) return false;
    step = in_rate / out_rate;
    double r = out_rate / in_rate;
    // The cut-off is a share of the input's half rate. Going down, it must lie below the output's
    // half rate, or higher tones would fold back: 48000 to 16000 gives 0.95 / 3, about 0.317.
    cutoff = r < 1.0 ? 0.95 * r : 0.95;
    // Sixteen zeros stand for the past, so position 16 is the first real sample and its taps begin
    // at index 1.
    history.assign(16, 0.0f);
    pos = 16.0;
    base = 16;
    frac = 0;
    num = den = 0;
    const int64_t a = whole(in_rate), b = whole(out_rate);
    // The ratio in lowest terms sets how many fractions can occur: 44100 to 16000 gives num 441
    // and den 160, so 160 rows would cover each position exactly. Ratios that need more rows than
    // the limit, and rates with a fraction, use the interpolated table.
    if (a > 0 && b > 0 && b / std::gcd(a, b) <= morvel_resampler_exact_phases) {
        num = a / std::gcd(a, b);
        den = b / std::gcd(a, b);
    }
    // Exact phases k / den, or the table's rows k / table_phases (one more row: fraction 1).
    const int64_t rows = den ? den : morvel_resampler_table_phases + 1;
    const double per = den ? double(den) : double(morvel_resampler_table_phases);
    weights.assign(size_t(rows) * 32, 0.0);
    if (step != 1.0)
        for (int64_t k = 0; k < rows; k++) phase_weights(double(k) / per, cutoff, weights.data() + k * 32);
    return true;
}

void morvel_resampler::push(const float* in, size_t n, std::vector<float>& out) {
    if (step == 1.0) {
        out.insert(out.end(), in, in + n);
        return;
    }
    history.insert(history.end(), in, in + n);
    const int64_t have = int64_t(history.size());
    if (den) {
        // An output sample needs the 16 input samples after its position.
        const int64_t whole_step = num / den, frac_step = num % den;
        int64_t b = base, f = frac;
        while (b + 16 < have) {
            out.push_back(float(dot32(history.data() + (b - 15), weights.data() + f * 32)));
            b += whole_step;
            f += frac_step;
            // Both terms are below den, so one subtraction is enough. For 441 / 160 the steps are
            // 2 and 121: two outputs on from b = 16 and f = 0, f reaches 242 and becomes 82, and b
            // is 16 + 4 + 1 = 21.
            if (f >= den) {
                f -= den;
                b++;
            }
        }
        base = b;
        frac = f;
    } else {
        constexpr double rows = morvel_resampler_table_phases;
        while (pos + 16.0 < double(have)) {
            const int64_t b = int64_t(pos);
            const double x = (pos - double(b)) * rows;
            // The clamp keeps r + 1 on the table's extra last row even if rounding brings x up to
            // the row count.
            const int64_t r = std::min(int64_t(x), int64_t(rows) - 1);
            const double u = x - double(r);
            const float* h = history.data() + (b - 15);
            const double lo = dot32(h, weights.data() + r * 32), hi = dot32(h, weights.data() + (r + 1) * 32);
            // Blends the results of the two nearest rows: x = 10.25 gives r = 10 and u = 0.25, so
            // three quarters of row 10 and one quarter of row 11.
            out.push_back(float(lo + u * (hi - lo)));
            pos += step;
        }
        base = int64_t(pos);
    }
    // Only the samples the next output still needs are kept.
    const int64_t k = base - 16;
    if (k > 0) {
        history.erase(history.begin(), history.begin() + k);
        base -= k;
        // pos moves with the cut so that it names the same sample; with exact phases it is derived
        // anew from base and frac below, so no rounding builds up.
        if (!den) pos -= double(k);
    }
    if (den) pos = double(base) + double(frac) / double(den);
}

// ---------------------------------------------------------------------------------------------------
// Captured-sound road

bool morvel_sound_in::resample(const float* samples, size_t count, double in_rate) {
    buffer.clear();
    // Reset happens on a change of rate alone, since it drops the history and would leave a break
    // at each packet. A rate of zero or less keeps the current one, and a refused rate is not
    // stored, so it is tried again with the next packet.
    if (in_rate > 0.0 && in_rate != rate) {
        if (!resampler.reset(in_rate, 16000.0)) return false;
        rate = in_rate;
    }
    resampler.push(samples, count, buffer);
    return true;
}

void morvel_sound_in::on_samples(const float* samples, int count, double in_rate, const morvel_push_fn& push) {
    if (!resample(samples, count > 0 ? size_t(count) : 0, in_rate)) return;
    if (push) push(buffer.data(), int(buffer.size()));
}

void morvel_mic_stopped(std::atomic<bool>& listening, std::mutex& why_mutex, std::string& why,
                        const std::string& message, FILE* out) {
    listening.store(false);
    std::lock_guard<std::mutex> lock(why_mutex);
    why = message;
    std::fprintf(out, "  the microphone stopped: %s\n", message.c_str());
    std::fflush(out);
}

// ---------------------------------------------------------------------------------------------------
// WAV reader

static uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
static uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static bool decode_data(const uint8_t* body, uint64_t length, uint64_t left, uint32_t tag, uint32_t channels,
                        uint32_t bits, morvel_wav& out, std::string& why) {
    uint64_t frame_bytes = uint64_t(channels) * bits / 8;
    if (frame_bytes == 0) {
        why =
            "a frame of " + std::to_string(channels) + " channels of " + std::to_string(bits) + " bits holds no bytes";
        return false;
    }
    // A cut file gives what it holds, in whole frames: a length of 4000 with 1002 bytes left and
    // 4-byte frames gives 250 frames, against 1000 promised.
    uint64_t frames = std::min(length, left) / frame_bytes;
    out.promised = length / frame_bytes;
    int kind = tag == 1 && bits == 16 ? 16 : tag == 3 && bits == 32 ? 32 : tag == 1 && bits == 24 ? 24 : 0;
    // An unsupported format is refused only when there are frames to decode; an empty data chunk
    // succeeds with no samples.
    if (kind == 0 && frames > 0) {
        why = "format " + std::to_string(tag) + " with " + std::to_string(bits) +
              " bits is not 16-bit, 24-bit or float PCM";
        return false;
    }
    out.samples.assign(size_t(frames), 0.0f);
    for (uint64_t f = 0; f < frames; f++) {
        const uint8_t* p = body + f * frame_bytes;
        double sum = 0.0;
        for (uint32_t c = 0; c < channels; c++) {
            if (kind == 16) {
                sum += double(int16_t(le16(p))) * (1.0 / 32768.0);
                p += 2;
            } else if (kind == 24) {
                // The three bytes go to the top of a 32-bit value; the arithmetic shift sign-extends them.
                int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
                sum += double(s) * (1.0 / 8388608.0);
                p += 3;
            } else {
                float x;
                std::memcpy(&x, p, 4);
                if (std::isfinite(x)) sum += x;  // a damaged float file must not poison the interpreter
                p += 4;
            }
        }
        out.samples[f] = float(sum / channels);
    }
    return true;
}

// Walks the chunks until sound data is decoded. A data chunk ahead of the format chunk is passed
// over, because channels is still 0. The samples of an earlier call are cleared first, so a
// failure leaves none behind.
bool morvel_wav_decode(const uint8_t* d, size_t size, morvel_wav& out, std::string& why) {
    out.samples.clear();
    if (size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) {
        why = "not a RIFF WAVE file";
        return false;
    }
    uint32_t rate = 16000, bits = 0, channels = 0, tag = 0;
    uint64_t off = 12;
    while (off + 8 <= size) {
        const uint8_t* c = d + off;
        uint64_t length = le32(c + 4);
        // The loop's test keeps the subtraction from going below zero, and 64-bit offsets let a
        // length near 4 GiB run past the end without wrapping.
        uint64_t body = off + 8, left = size - body;
        if (std::memcmp(c, "fmt ", 4) == 0 && length >= 16) {
            // An extensible format (0xFFFE) keeps its real tag at bytes 24 and 25, so 26 bytes
            // must be there before it is read; a plain format needs 16.
            uint64_t need = length >= 26 ? 26 : 16;
            if (left < 16 || (le16(d + body) == 0xFFFE && left < need)) {
                why = "the format chunk is cut short";
                return false;
            }
            const uint8_t* f = d + body;
            tag = le16(f);
            channels = le16(f + 2);
            rate = le32(f + 4);
            bits = le16(f + 14);
            if (tag == 0xFFFE && length >= 26) tag = le16(f + 24);
        } else if (std::memcmp(c, "data", 4) == 0 && channels != 0) {
            if (!morvel_rate_ok(rate)) {
                why = "the sample rate " + std::to_string(rate) + " Hz is outside 1000 to 384000 Hz";
                return false;
            }
            if (!decode_data(d + body, length, left, tag, channels, bits, out, why)) return false;
            out.rate = rate;
            return true;
        }
        // Chunks are padded to an even length: one of 5 bytes takes 6.
        off = body + length + (length & 1);
    }
    why = "no sound data";
    return false;
}

// ---------------------------------------------------------------------------------------------------
// WAV feeder

namespace {
struct steady_clock_impl : morvel_feed_clock {
    std::chrono::steady_clock::time_point zero = std::chrono::steady_clock::now();
    double now() override { return std::chrono::duration<double>(std::chrono::steady_clock::now() - zero).count(); }
    void sleep_until(double t) override {
        // The system's precise sleep (a waitable timer on Windows, where a plain sleep rounds to the
        // timer tick); it takes the whole pause also when a signal cuts it short.
        const double left = t - now();
        if (left > 0) os_sleep_ns(int64_t(left * 1e9));
    }
};
}  // namespace

morvel_feed_clock& morvel_feed_steady_clock() {
    static steady_clock_impl clock;
    return clock;
}

void morvel_wav_feeder::run(const std::vector<float>& samples, double rate, size_t start_at, const morvel_push_fn& push,
                            const std::atomic<bool>& stop, morvel_feed_clock& clock) {
    double t0 = clock.now();
    size_t chunk = size_t(rate) / 10;
    if (chunk == 0) return;  // rates are checked when the file is read; this only guards the loop
    morvel_resampler resampler;
    resampler.reset(rate, 16000.0);
    std::vector<float> out;
    size_t position = start_at;
    double deadline = 0.1;
    int n = 1;
    while (position < samples.size()) {
        // The flag is read once per chunk, so a stop takes effect after at most the current pause
        // and push.
        if (stop.load()) return;
        // The wait comes before the push, so a chunk is due when a live source would have finished
        // recording it, the first after 0.1 s.
        clock.sleep_until(t0 + deadline);
        size_t take = std::min(chunk, samples.size() - position);
        out.clear();
        resampler.push(samples.data() + position, take, out);
        if (!out.empty() && push) push(out.data(), int(out.size()));
        position += chunk;
        // Deadlines count from t0 so one late wake-up is made up at the next.
        deadline = 0.1 * ++n;
    }
}

void morvel_wav_feeder::start(std::vector<float> samples, double rate, size_t start_at, morvel_push_fn push,
                              const std::atomic<bool>& stop, morvel_feed_clock& clock) {
    // An earlier feed must be over before its thread object is assigned anew. join does not raise
    // stop, so unless the caller has done so, this waits until that sound has played out.
    join();
    // stop and clock are held by reference and must outlive the thread, while the samples and push
    // move into it.
    thread = std::thread([samples = std::move(samples), rate, start_at, push = std::move(push), &stop, &clock] {
        run(samples, rate, start_at, push, stop, clock);
    });
}

void morvel_wav_feeder::join() {
    if (thread.joinable()) thread.join();
}

morvel_wav_feeder::~morvel_wav_feeder() { join(); }

bool morvel_wav_load(const std::string& path, morvel_wav& wav, std::string& why) {
    // Only a regular file of bounded size is read whole: a device or a pipe could never end.
    const os_entry entry = os_entry_of(path, true);
    if (entry.kind == os_entry::none) {
        why = "no such file";
        return false;
    }
    if (entry.kind != os_entry::file) {
        why = "not a regular file";
        return false;
    }
    uint64_t size = 0;
    if (!os_file_size(path, size)) {
        why = "cannot read the file's size";
        return false;
    }
    if (size > morvel_wav_max_bytes) {
        why = "larger than " + std::to_string(morvel_wav_max_bytes >> 20) + " MB";
        return false;
    }
    int open_error = 0;
    FILE* f = os_open_file(path, open_error);  // refuses what became a pipe or a device since the check
    if (!f) {
        why = "cannot open the file: " + os_file_error(open_error);
        return false;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(size));
    uint8_t block[65536];
    size_t n;
    // The file can grow after its size was checked, so reading ends once the limit is passed, by
    // at most one block, and the size is checked again.
    while ((n = std::fread(block, 1, sizeof block, f)) > 0 && bytes.size() <= morvel_wav_max_bytes)
        bytes.insert(bytes.end(), block, block + n);
    // fread returns 0 both at the end and on an error, so the error flag tells them apart; it has
    // to be read before the file is closed.
    const bool read_ok = !std::ferror(f);
    std::fclose(f);
    if (!read_ok) {
        why = "a read error";
        return false;
    }
    if (bytes.size() > morvel_wav_max_bytes) {
        why = "larger than " + std::to_string(morvel_wav_max_bytes >> 20) + " MB";
        return false;
    }
    return morvel_wav_decode(bytes.data(), bytes.size(), wav, why);
}

std::string morvel_wav_cant_read(const std::string& path, const std::string& why) {
    return "Can't read " + os_native_path(path) + " (16-bit, 24-bit or float WAV).\n  " + why;
}

bool morvel_wav_play(const std::string& path, double from, morvel_push_fn push, std::atomic<bool>& stop,
                     morvel_wav_feeder& feeder, FILE* out, morvel_feed_clock& clock) {
    morvel_wav wav;
    std::string why;
    if (!morvel_wav_load(path, wav, why)) {
        std::fprintf(out, "%s\n", morvel_wav_cant_read(path, why).c_str());
        std::fflush(out);
        stop.store(true);
        return false;
    }
    morvel_wav_play(path, std::move(wav), from, std::move(push), stop, feeder, out, clock);
    return true;
}

void morvel_wav_play(const std::string& path, morvel_wav wav, double from, morvel_push_fn push, std::atomic<bool>& stop,
                     morvel_wav_feeder& feeder, FILE* out, morvel_feed_clock& clock) {
    const double given = from;
    if (!(from > 0.0)) from = 0.0;  // negative or not a number: from the beginning
    size_t frames = wav.samples.size();
    // The limit is applied as a double, because casting a value too large for size_t is undefined.
    // A start past the end becomes the frame count and plays nothing; 1.5 s at 16000 Hz gives
    // 24000.
    double first = std::min(double(frames), std::floor(double(wav.rate) * from));
    size_t start_at = size_t(first);
    std::fprintf(out, "Playing %s from %.1f s (%.1f s) in as if live.\n", os_native_path(path).c_str(), given,
                 double(frames - start_at) / wav.rate);
    if (wav.promised > frames)
        std::fprintf(out, "  Its sound is cut short: the file holds %.1f s of the %.1f s its header gives.\n",
                     double(frames) / wav.rate, double(wav.promised) / wav.rate);
    std::fflush(out);
    feeder.start(std::move(wav.samples), wav.rate, start_at, std::move(push), stop, clock);
}
