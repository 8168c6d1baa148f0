// The audio finishing chain against a plain double-precision reference of its modules, its invariance
// under chunking, its worked numbers; the 16-bit conversion table; loudness normalisation re-measured
// (with our own meter, which test_loudness_reference checks against libebur128).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "comp/comp.h"
#include "error.h"
#include "loudness/loudness.h"
#include "utils.h"
#include "wav/wav.h"

namespace {

using namespace stts;

// The generator is seeded, so a call with the same arguments repeats the same samples within one
// build. std::normal_distribution is not specified bit for bit across standard libraries, so the
// tests compare two results computed from one vector and store no expected samples.
std::vector<float> noise(size_t n, uint32_t seed, float scale) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The compressor and limiter as written, in double precision.
std::vector<double> compressor_reference(const std::vector<float>& in, double rate, double threshold, double ratio,
                                         double attack_ms, double release_ms, double lookahead_ms, bool rms) {
    // One-pole smoothing coefficient: at 24 kHz, 5 ms is 120 samples, giving exp(-1/120), about
    // 0.9917. A time of zero or less gives 0, which makes the envelope equal the level at once.
    auto coef = [&](double ms) { return ms > 0 ? std::exp(-1.0 / (rate * ms * 0.001)) : 0.0; };
    // Clamped at 0 before the cast, because converting a negative double to an unsigned type is
    // undefined. For 24000 Hz and 1 ms, d is 24.
    const size_t d = size_t(std::max(0.0, std::round(rate * lookahead_ms * 0.001)));
    // The slope is the gain change in dB per dB over the threshold. At 4:1 it is -0.75, so a level
    // 20 dB over is turned down by 15 dB and ends 5 dB over.
    const double r = std::max(ratio, 1.0), slope = 1.0 / r - 1.0, a = coef(attack_ms), rel = coef(release_ms);
    double env = 0;
    std::vector<double> out, delay(d, 0.0);
    size_t pos = 0;
    for (float xf : in) {
        const double x = xf, level = rms ? x * x : std::fabs(x);
        // A rising level uses the attack coefficient and a falling one the release. The
        // coefficient is the share of the old distance that remains: from env 0 to level 1 with
        // 0.9, env becomes 0.1.
        env = level + (level > env ? a : rel) * (env - level);
        // In RMS mode env smooths squares, so the root is taken before the conversion to dB. The
        // 1e-20 keeps log10 finite on silence, at -400 dB.
        const double db = 20 * std::log10((rms ? std::sqrt(std::max(env, 0.0)) : env) + 1e-20);
        const double g = db > threshold ? std::pow(10.0, 0.05 * slope * (db - threshold)) : 1.0;
        double taken = x;
        if (d) {
            // The slot is read before it is overwritten, so what comes out is the sample from d
            // steps ago. The gain was computed from the undelayed x, which is how the reduction
            // can begin before a loud sample comes out.
            taken = delay[pos];
            delay[pos] = x;
            pos = (pos + 1) % d;
        }
        out.push_back(taken * g);
    }
    return out;
}

std::vector<double> limiter_reference(const std::vector<double>& in, double rate, double lookahead_ms, double ceiling_db,
                                      double release_ms) {
    const size_t n = size_t(std::max(0.0, std::round(rate * lookahead_ms * 0.001)));
    // The sign of the ceiling is dropped, so 3 and -3 both mean -3 dBFS, a factor of about 0.708.
    const double ceiling = std::pow(10.0, -std::fabs(ceiling_db) * 0.05);
    const double rel = release_ms > 0 ? std::exp(-1.0 / (rate * release_ms * 0.001)) : 0.0;
    std::vector<double> window(n, 0.0), out;
    size_t pos = 0;
    double gain = 1.0;
    for (double x : in) {
        double taken = x, peak = std::fabs(x);
        if (n) {
            taken = window[pos];
            // The new sample goes in before the scan, so the peak below already covers it while
            // the output is still n samples behind.
            window[pos] = x;
            pos = (pos + 1) % n;
            peak = 0;
            for (double v : window) peak = std::max(peak, std::fabs(v));
        }
        const double target = peak > ceiling ? ceiling / peak : 1.0;
        // The gain falls to a lower target in one step but climbs back gradually. With a ceiling
        // of 0.5 and rel 0.9, a peak of 1.0 sets 0.5, and quiet samples after it give 0.55, then
        // 0.595.
        gain = target < gain ? target : target + rel * (gain - target);
        out.push_back(taken * gain);
    }
    return out;
}

ModuleConfig compressor(float threshold, float ratio, float attack, float release, float lookahead, Detector d) {
    return ModuleConfig{CompressorConfig{threshold, ratio, attack, release, lookahead, d}};
}

TEST(SttsFinishing, ModulesAgainstTheReference) {
    const std::vector<float> in = noise(4000, 1, 0.4f);
    for (Detector d : {Detector::Peak, Detector::Rms}) {
        Chain c = Chain::from_modules(24000, {compressor(-20, 4, 5, 50, 1, d), ModuleConfig{LimiterConfig{2, -3, 30}},
                                              ModuleConfig{GainConfig{6}}});
        // Latencies add along the chain: 1 ms and 2 ms at 24 kHz are 24 and 48 samples, and the
        // gain module adds none.
        EXPECT_EQ(c.latency(), 24u + 48u);
        std::vector<float> got = in;
        c.process(got);
        const std::vector<double> want = limiter_reference(
            compressor_reference(in, 24000, -20, 4, 5, 50, 1, d == Detector::Rms), 24000, 2, -3, 30);
        // The reference has no gain stage, so the final 6 dB are applied here as 10^(6/20) =
        // 10^0.3.
        for (size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(got[i], want[i] * std::pow(10.0, 0.3), 1e-4) << i;
        // Exact zeros are expected, because the delay lines start out filled with zeros and a zero
        // stays zero under any finite gain.
        for (size_t i = 0; i < 72; ++i) ASSERT_EQ(got[i], 0.0f) << i;  // the look-ahead's zeros
        // Reset gives a fresh chain.
        c.reset();
        // The same input must give bit-identical output, so reset has to clear the delay lines,
        // their positions, the envelope and the limiter's gain.
        std::vector<float> again = in;
        c.process(again);
        EXPECT_EQ(again, got);
    }
}

TEST(SttsFinishing, ChunkingChangesNothing) {
    const std::vector<float> in = noise(6000, 2, 0.6f);
    const std::vector<ModuleConfig> modules = {compressor(-18, 3, 2, 40, 1.5f, Detector::Rms), ModuleConfig{GainConfig{-2}},
                                               ModuleConfig{LimiterConfig{3, 1, 100}}};
    Chain whole = Chain::from_modules(24000, modules);
    std::vector<float> once = in;
    whole.process(once);
    std::mt19937 rng(3);
    for (int trial = 0; trial < 5; ++trial) {
        // Each trial needs its own chain, since the modules carry state from one call to the next.
        // The cutting generator lives outside the loop, so the trials continue its sequence and do
        // not restart it.
        Chain pieces = Chain::from_modules(24000, modules);
        std::vector<float> chunked = in;
        size_t at = 0;
        while (at < chunked.size()) {
            // The size can be 0 to 699, capped by what is left, so subspan stays in range. A size
            // of 0 leaves the position as it was and the loop draws again.
            const size_t n = std::min<size_t>(rng() % 700, chunked.size() - at);  // empty chunks too
            pieces.process(std::span(chunked).subspan(at, n));
            at += n;
        }
        // The comparison is exact: state has to pass over a chunk border without even a rounding
        // difference.
        EXPECT_EQ(chunked, once) << trial;
    }
}

TEST(SttsFinishing, WorkedNumbers) {
    // The empty chain: unchanged, no latency.
    Chain empty = Chain::from_modules(24000, {});
    std::vector<float> v = {0.5f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    empty.process(v);
    // The elements are checked one by one because NaN compares unequal to itself, so comparing
    // whole vectors would fail even on unchanged data.
    EXPECT_EQ(v[1], -2.0f);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_EQ(empty.latency(), 0u);
    // A ratio under 1 (or NaN) is 1: the sound only delayed, 24 samples for 1 ms at 24 kHz.
    for (float ratio : {0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        Compressor c(24000, -60, ratio, 1, 1, 1, Detector::Peak);
        EXPECT_EQ(c.latency(), 24u);
        std::vector<float> in = noise(100, 4, 0.5f), out = in;
        c.process(out);
        for (size_t i = 0; i < 24; ++i) EXPECT_EQ(out[i], 0.0f);
        // The threshold of -60 dB puts nearly all of this noise above it, so only a slope of
        // exactly 0 leaves the samples equal bit for bit.
        for (size_t i = 24; i < 100; ++i) EXPECT_EQ(out[i], in[i - 24]);
    }
    // Attack and release of 0 (or negative): the envelope jumps; full scale over -20 dB at 2:1 is -10 dB.
    Compressor jump(24000, -20, 2, 0, -5, 0, Detector::Peak);
    std::vector<float> ones = {1.0f, 0.1f};
    jump.process(ones);
    EXPECT_NEAR(ones[0], std::pow(10.0, -0.5), 1e-6);
    // The second sample shows the release of -5 acting as 0: the envelope drops from 1.0 straight
    // to 0.1, and nothing of the first peak lingers in the gain.
    EXPECT_NEAR(ones[1], 0.1, 1e-7);  // -20 dB: at the threshold, no reduction
    // Ceilings 1 and -1 alike: -1 dBFS.
    Limiter up(24000, 0, 1, 50), down(24000, 0, -1, 50);
    std::vector<float> a = {1.0f, 0.2f, 0.95f}, b = a;
    up.process(a);
    down.process(b);
    EXPECT_EQ(a, b);
    EXPECT_NEAR(a[0], 0.8912509f, 1e-7);
    // Ceiling 0.5 without look-ahead: 1.0 comes out at 0.5, then the gain releases toward 1.
    Limiter half(std::size_t{0}, 0.5f, 0.9f);
    // This constructor takes samples, a linear ceiling and a ready release coefficient. The size_t
    // argument is what selects it over the one taking a rate and times.
    std::vector<float> pulse = {1.0f, 0.1f, 0.1f};
    half.process(pulse);
    EXPECT_FLOAT_EQ(pulse[0], 0.5f);
    EXPECT_FLOAT_EQ(pulse[1], 0.1f * (1.0f + 0.9f * (0.5f - 1.0f)));
    // The gain continues from 0.55, the value after the second sample, and reaches 0.595, so 0.1
    // comes out as 0.0595.
    EXPECT_FLOAT_EQ(pulse[2], 0.1f * (1.0f + 0.9f * (0.55f - 1.0f)));
    // The ready-made chain: a gain, then a 3 ms limiter at -1 dBFS.
    const Chain ready = Chain::gain_compressor_limiter(6, 24000);
    ASSERT_EQ(ready.modules().size(), 2u);
    EXPECT_FLOAT_EQ(std::get<Gain>(ready.modules()[0]).factor, std::pow(10.0f, 0.3f));
    EXPECT_EQ(ready.latency(), 72u);
    // Look-ahead lengths round half away from zero; negative ones are none.
    EXPECT_EQ(lookahead_samples(1000, 2.5f), 3u);
    EXPECT_EQ(lookahead_samples(24000, -1), 0u);
    EXPECT_EQ(time_coefficient(24000, 0), 0.0f);
}

TEST(SttsFinishing, SixteenBitSamples) {
    // The expected values follow from clamping to -1..1, scaling by 32767 and cutting toward zero:
    // 0.5 gives 16383.5 and so 16383, -0.99999 gives about -32766.7 and so -32766. -32768 is not
    // reached even for -2.0.
    const std::pair<double, int16_t> table[] = {{1.0, 32767},      {-1.0, -32767}, {2.0, 32767}, {-0.99999, -32766},
                                                {0.5, 16383},      {-2.0, -32767}, {0.0, 0},     {1e-9, 0},
                                                {-0.00004, -1}};
    for (const auto& [x, want] : table) {
        EXPECT_EQ(to_i16(float(x)), want) << x;
        EXPECT_EQ(to_i16(x), want) << x;
    }
    // NaN needs a rule of its own, since converting it to an integer is undefined in C++; here it
    // becomes silence.
    EXPECT_EQ(to_i16(std::numeric_limits<float>::quiet_NaN()), 0);
    EXPECT_EQ(to_i16(std::numeric_limits<double>::infinity()), 32767);
}

double measure(const std::vector<float>& v, uint32_t rate) {
    LoudnessMeter meter(rate);
    meter.add(v);
    return meter.integrated();
}

TEST(SttsFinishing, LoudnessNormalisation) {
    for (uint32_t rate : {24000u, 48000u}) {
        std::vector<float> tone(rate * 4);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = 0.05f + 0.1f * float(std::sin(2 * M_PI * 997.0 * double(i) / rate));
        // The 0.05 offset gives the mean removal something to do. Four seconds of 997 Hz are 3988
        // whole cycles, so the sine itself adds practically nothing to the mean.
        normalize_loudness(tone, rate);
        EXPECT_NEAR(measure(tone, rate), -18.0, 0.1) << rate;
        double mean = 0;
        for (float x : tone) mean += x / double(tone.size());
        EXPECT_NEAR(mean, 0.0, 1e-4);
    }
    // Silence, or an RMS under 0.002 after the mean: only the mean goes.
    std::vector<float> flat(24000, 0.3f);
    normalize_loudness(flat, 24000);
    for (float x : flat) ASSERT_NEAR(x, 0.0f, 1e-6);
    std::vector<float> quiet = noise(24000, 5, 0.001f);
    for (float& x : quiet) x += 0.5f;
    const std::vector<float> before = quiet;
    normalize_loudness(quiet, 24000);
    // The difference of two samples does not depend on the mean, so an unchanged difference proves
    // that no gain was applied to this 0.001 RMS noise.
    EXPECT_NEAR(quiet[10] - quiet[20], before[10] - before[20], 1e-6);
    std::vector<float> none;
    // An empty vector has no mean to divide out; the call only has to return without an error.
    normalize_loudness(none, 24000);
    // A rate the meter cannot take is its error; the mean is removed all the same.
    std::vector<float> loud = noise(1000, 6, 0.3f);
    for (float& x : loud) x += 1.0f;
    try {
        normalize_loudness(loud, 0);
        // ADD_FAILURE lets the test go on, where FAIL would return and skip the check of the mean
        // below.
        ADD_FAILURE() << "the meter took 0 Hz";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Tensor);
        EXPECT_EQ(e.text(), "the loudness meter cannot measure sound at 0 Hz; it takes 4000 to 768000 Hz");
    }
    double mean = 0;
    // The added 1.0 must be gone even though the call threw, so the mean has to be taken out
    // before the meter is made.
    for (float x : loud) mean += x / double(loud.size());
    EXPECT_NEAR(mean, 0.0, 1e-4);
}

}  // namespace
