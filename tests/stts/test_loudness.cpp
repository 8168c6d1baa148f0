// The loudness meter against a plain reference at 48 kHz (the published K-weighting coefficients, every
// block summed afresh, the gates applied by hand), the calibration tone at every rate, chunking, the two
// gates, short, silent and broken input, and the rates it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "error.h"
#include "loudness/loudness.h"

namespace {

using stts::LoudnessMeter;

double measure(const std::vector<float>& v, uint32_t rate) {
    LoudnessMeter m(rate);
    m.add(v);
    return m.integrated();
}

std::vector<float> tone(uint32_t rate, double seconds, double hz, double amplitude) {
    std::vector<float> v(size_t(std::llround(seconds * rate)));
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return v;
}

std::vector<float> noise(uint32_t rate, double seconds, double scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, float(scale));
    std::vector<float> v(size_t(std::llround(seconds * rate)));
    for (float& x : v) x = d(rng);
    return v;
}

// Noise bursts of varied level and length with silences between, as speech comes.
std::vector<float> bursts(uint32_t rate, double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> len(0.05, 0.9), level(0.001, 0.4);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<float> v;
    while (v.size() < size_t(seconds * rate)) {
        const size_t on = size_t(len(rng) * rate), off = size_t(len(rng) * rate);
        const double a = level(rng);
        for (size_t i = 0; i < on; ++i) v.push_back(float(a * d(rng) * std::sin(M_PI * double(i) / double(on))));
        v.insert(v.end(), off, 0.0f);
    }
    v.resize(size_t(seconds * rate));
    return v;
}

// The measurement as written, at 48 kHz: both published filters in direct form I, each 400 ms block's
// mean square summed from its samples, the blocks gated at -70 LUFS and then 10 LU under their mean.
double reference_48k(const std::vector<float>& in) {
    const double sb[3] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    const double sa[3] = {1.0, -1.69065929318241, 0.73248077421585};
    const double hb[3] = {1.0, -2.0, 1.0};
    const double ha[3] = {1.0, -1.99004745483398, 0.99007225036621};
    auto filter = [](const double* b, const double* a, const std::vector<double>& x) {
        std::vector<double> y(x.size());
        for (size_t n = 0; n < x.size(); ++n) {
            double acc = b[0] * x[n];
            if (n >= 1) acc += b[1] * x[n - 1] - a[1] * y[n - 1];
            if (n >= 2) acc += b[2] * x[n - 2] - a[2] * y[n - 2];
            y[n] = acc;
        }
        return y;
    };
    const std::vector<double> k = filter(hb, ha, filter(sb, sa, std::vector<double>(in.begin(), in.end())));
    std::vector<double> z;
    for (size_t start = 0; start + 19200 <= k.size(); start += 4800) {
        double s = 0;
        for (size_t n = start; n < start + 19200; ++n) s += k[n] * k[n];
        z.push_back(s / 19200);
    }
    auto l = [](double ms) { return -0.691 + 10 * std::log10(ms); };
    double sum = 0;
    int count = 0;
    for (double v : z)
        if (l(v) > -70) sum += v, ++count;
    if (!count) return -std::numeric_limits<double>::infinity();
    const double gate = l(sum / count) - 10;
    sum = 0, count = 0;
    for (double v : z)
        if (l(v) > -70 && l(v) > gate) sum += v, ++count;
    return l(sum / count);
}

TEST(SttsLoudness, AgainstThePlainReferenceAt48k) {
    std::vector<float> tone_then_silence = tone(48000, 3, 440, 0.3);
    tone_then_silence.resize(48000 * 6, 0.0f);
    std::vector<float> loud_then_quiet = tone(48000, 2, 1000, 0.5);
    for (float x : tone(48000, 4, 200, 0.02)) loud_then_quiet.push_back(x);
    const std::vector<float> signals[] = {
        noise(48000, 3.0, 0.1, 1), tone(48000, 1.05, 60, 0.8),  tone(48000, 2.5, 12000, 0.05),
        bursts(48000, 8, 2),       tone_then_silence,           loud_then_quiet,
        tone(48000, 0.4, 997, 1),  noise(48000, 0.399, 0.5, 3),
    };
    for (const auto& s : signals) {
        const double want = reference_48k(s), got = measure(s, 48000);
        if (std::isinf(want))
            EXPECT_EQ(got, want) << s.size();
        else
            EXPECT_NEAR(got, want, 1e-6) << s.size();
    }
}

// A full-scale 997 Hz sine reads -3.01 LUFS at 48 kHz. At other rates the filters, transformed again
// from the same analog sections, keep it within a few hundredths (the bilinear transform bends the
// response between the frequencies it holds), and further off only close to the lowest rate.
TEST(SttsLoudness, CalibrationToneAtEveryRate) {
    EXPECT_NEAR(measure(tone(48000, 3, 997, 1.0), 48000), -3.01, 0.002);
    EXPECT_NEAR(measure(tone(44100, 3, 997, 1.0), 44100), -3.01, 0.01);
    for (uint32_t rate : {8000u, 11025u, 16000u, 22050u, 24000u, 32000u, 88200u, 96000u, 192000u, 768000u})
        EXPECT_NEAR(measure(tone(rate, 3, 997, 1.0), rate), -3.01, 0.05) << rate;
    EXPECT_NEAR(measure(tone(4000, 3, 997, 1.0), 4000), -3.01, 0.2);
}

TEST(SttsLoudness, ChunkingChangesNothing) {
    const std::vector<float> v = bursts(24000, 6, 9);
    LoudnessMeter whole(24000), parts(24000);
    whole.add(v);
    std::mt19937 rng(4);
    for (size_t at = 0; at < v.size();) {
        const size_t n = std::min(v.size() - at, size_t(rng() % 5000));
        parts.add(std::span<const float>(v).subspan(at, n));
        at += n;
    }
    EXPECT_EQ(whole.integrated(), parts.integrated());
}

TEST(SttsLoudness, Gates) {
    // Absolute gate: under -70 LUFS nothing counts; just above, the tone is measured.
    const double quiet = std::pow(10.0, -72.0 / 20);  // a sine at -75 dBFS mean square, about -75 LUFS
    EXPECT_EQ(measure(tone(48000, 2, 997, quiet), 48000), -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(measure(tone(48000, 2, 997, std::pow(10.0, -62.0 / 20)), 48000), -65.01, 0.002);
    // Relative gate: a long part 30 dB quieter than a short loud one counts no more than silence (which
    // the absolute gate drops; both keep the blocks across the step), one 5 dB quieter does count.
    const uint32_t rate = 24000;
    const double loud = measure(tone(rate, 3, 997, 0.5), rate);
    std::vector<float> with_quiet = tone(rate, 3, 997, 0.5), with_silence = with_quiet, with_near = with_quiet;
    for (float x : tone(rate, 30, 997, 0.5 * std::pow(10.0, -30.0 / 20))) with_quiet.push_back(x);
    with_silence.resize(with_quiet.size(), 0.0f);
    for (float x : tone(rate, 3, 997, 0.5 * std::pow(10.0, -5.0 / 20))) with_near.push_back(x);
    EXPECT_NEAR(measure(with_quiet, rate), measure(with_silence, rate), 0.01);
    EXPECT_NEAR(measure(with_silence, rate), loud, 0.3);
    const double mean_of_both = -0.691 + 10 * std::log10((std::pow(10.0, (loud + 0.691) / 10) * 1.316) / 2);
    EXPECT_NEAR(measure(with_near, rate), mean_of_both, 0.1);
}

TEST(SttsLoudness, ShortSilentAndBrokenInput) {
    const double none = -std::numeric_limits<double>::infinity();
    LoudnessMeter empty(48000);
    EXPECT_EQ(empty.integrated(), none);
    EXPECT_EQ(measure(tone(48000, 0.399, 997, 1), 48000), none);  // no whole 400 ms block
    EXPECT_NEAR(measure(tone(48000, 0.4, 997, 1), 48000), -3.01, 0.01);
    EXPECT_EQ(measure(std::vector<float>(48000 * 10, 0.0f), 48000), none);
    std::vector<float> broken = noise(48000, 2, 0.1, 5);
    broken[30000] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(measure(broken, 48000)));
    broken[30000] = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(std::isfinite(measure(broken, 48000)));
}

TEST(SttsLoudness, RatesItCannotMeasure) {
    for (uint32_t rate : {0u, 1u, 3999u, 768001u, 4000000000u}) {
        try {
            LoudnessMeter m(rate);
            FAIL() << rate;
        } catch (const stts::Error& e) {
            EXPECT_EQ(e.kind(), stts::ErrorKind::InvalidArgument);
            EXPECT_EQ(e.text(), "the loudness meter cannot measure sound at " + std::to_string(rate) +
                                    " Hz; it takes 4000 to 768000 Hz");
        }
    }
    EXPECT_NO_THROW(LoudnessMeter(4000));
    EXPECT_NO_THROW(LoudnessMeter(768000));
}

}  // namespace
