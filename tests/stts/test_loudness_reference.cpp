// The loudness meter against libebur128 (integrated mode, one channel) over tones, noises and speech-like
// bursts with silences, at many rates and lengths, short and silent input included, to 0.01 LU; and
// loudness normalisation re-measured by libebur128.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "loudness/loudness.h"
#include "utils.h"

namespace {

using stts::LoudnessMeter;

// libebur128's integrated loudness, or NaN when it refuses the rate or the samples.
double reference(const std::vector<float>& v, uint32_t rate) {
    ebur128_state* st = ebur128_init(1, rate, EBUR128_MODE_I);
    if (!st) return std::numeric_limits<double>::quiet_NaN();
    double l = std::numeric_limits<double>::quiet_NaN();
    if (ebur128_add_frames_float(st, v.data(), v.size()) != EBUR128_SUCCESS ||
        ebur128_loudness_global(st, &l) != EBUR128_SUCCESS)
        l = std::numeric_limits<double>::quiet_NaN();
    ebur128_destroy(&st);
    return l;
}

double ours(const std::vector<float>& v, uint32_t rate) {
    LoudnessMeter m(rate);
    m.add(v);
    return m.integrated();
}

struct Signal {
    std::string name;
    std::vector<float> samples;
};

// The signals of one rate and length: tones low, middle and high, white noise, noise with a falling
// spectrum, noise bursts of varied level and length between silences, a loud start followed by a much
// quieter rest, and silence.
std::vector<Signal> signals(uint32_t rate, double seconds, uint32_t seed) {
    const size_t n = size_t(std::llround(seconds * rate));
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::uniform_real_distribution<double> len(0.05, 0.8), level(0.002, 0.5);
    auto sine = [&](double hz, double a) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = float(a * std::sin(2 * M_PI * hz * double(i) / rate));
        return v;
    };
    std::vector<Signal> out;
    out.push_back({"tone 50 Hz", sine(50, 0.7)});
    out.push_back({"tone 997 Hz", sine(997, 0.25)});
    out.push_back({"tone at a third of the rate", sine(rate / 3.0, 0.1)});
    std::vector<float> white(n), falling(n), speech;
    double low = 0;
    for (size_t i = 0; i < n; ++i) {
        white[i] = float(0.2 * d(rng));
        low = 0.98 * low + 0.02 * d(rng);
        falling[i] = float(2.0 * low + 0.02 * d(rng));
    }
    out.push_back({"white noise", white});
    out.push_back({"falling noise", falling});
    while (speech.size() < n) {
        const size_t on = size_t(len(rng) * rate), off = size_t(len(rng) * rate);
        const double a = level(rng), hz = 100 + 200 * level(rng);
        for (size_t i = 0; i < on; ++i)
            speech.push_back(float(a * (d(rng) * 0.3 + std::sin(2 * M_PI * hz * double(i) / rate)) *
                                   std::sin(M_PI * double(i) / double(on))));
        speech.insert(speech.end(), off, 0.0f);
    }
    speech.resize(n);
    out.push_back({"speech-like bursts", speech});
    std::vector<float> loud_quiet = white;
    for (size_t i = n / 5; i < n; ++i) loud_quiet[i] *= 0.01f;
    out.push_back({"loud fifth, quiet rest", loud_quiet});
    out.push_back({"silence", std::vector<float>(n, 0.0f)});
    return out;
}

TEST(SttsLoudnessReference, AgreesWithLibebur128) {
    const uint32_t rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000};
    const double lengths[] = {0.3, 0.4, 0.45, 1.0, 3.7, 12.0};
    uint32_t seed = 1;
    int compared = 0;
    double largest = 0;
    std::string where;
    for (uint32_t rate : rates)
        for (double seconds : lengths)
            for (const Signal& s : signals(rate, seconds, seed++)) {
                const double want = reference(s.samples, rate), got = ours(s.samples, rate);
                const std::string what = s.name + ", " + std::to_string(seconds) + " s at " + std::to_string(rate);
                ASSERT_FALSE(std::isnan(want)) << what;
                if (std::isinf(want)) {
                    EXPECT_EQ(got, want) << what;  // silence, or no whole block
                } else {
                    EXPECT_NEAR(got, want, 0.01) << what;
                    ++compared;
                    if (std::fabs(got - want) > largest) largest = std::fabs(got - want), where = what;
                }
            }
    EXPECT_GT(compared, 300);
    std::printf("%d measurements, the largest difference %.6f LU (%s)\n", compared, largest, where.c_str());
}

TEST(SttsLoudnessReference, ShortAndSilentInputAsLibebur128) {
    const double none = -std::numeric_limits<double>::infinity();
    for (uint32_t rate : {16000u, 48000u}) {
        EXPECT_EQ(reference({}, rate), none);
        EXPECT_EQ(ours({}, rate), none);
        std::vector<float> almost(rate * 4 / 10 - 1, 0.5f);
        EXPECT_EQ(reference(almost, rate), none);
        EXPECT_EQ(ours(almost, rate), none);
    }
    // A rate no meter takes: libebur128 refuses it, ours throws the engine's error.
    EXPECT_TRUE(std::isnan(reference({0.5f}, 0)));
    EXPECT_THROW(LoudnessMeter(0), stts::Error);
}

TEST(SttsLoudnessReference, NormalisedClipsMeasureMinus18) {
    for (uint32_t rate : {16000u, 24000u, 44100u, 48000u}) {
        std::vector<float> v = signals(rate, 5.0, rate)[5].samples;  // speech-like bursts
        for (float& x : v) x += 0.05f;
        stts::normalize_loudness(v, rate);
        EXPECT_NEAR(reference(v, rate), -18.0, 0.02) << rate;
    }
}

}  // namespace
