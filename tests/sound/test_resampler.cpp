// The windowed-sinc resampler against a plain reference, and the captured-sound road built on it.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "sound/sound.h"

namespace {

constexpr double pi = std::numbers::pi;

// The filter written out directly over the whole signal with its 16 leading zeros. Where a position
// falls exactly on an input sample, rounding decides which 32 taps are used (the window is not quite
// zero at its ends), so those outputs are marked and compared more loosely.
std::vector<float> reference(const std::vector<float>& x, double in_rate, double out_rate,
                             std::vector<bool>* on_sample = nullptr) {
    double step = in_rate / out_rate, r = out_rate / in_rate;
    double cutoff = r < 1 ? 0.95 * r : 0.95;
    std::vector<double> h(16, 0.0);
    h.insert(h.end(), x.begin(), x.end());
    std::vector<float> y;
    for (long j = 0;; j++) {
        double p = 16.0 + double(j) * step;
        if (!(p + 16.0 < double(h.size()))) break;
        long b = long(p);
        if (on_sample) on_sample->push_back(std::fabs(p - std::nearbyint(p)) < 1e-9);
        double num = 0, den = 0;
        for (long i = b - 15; i <= b + 16; i++) {
            double t = p - double(i);
            double w = 0.5 + 0.5 * std::cos(pi * t / 17.0);
            double a = cutoff * t;
            double g = std::fabs(a) < 1e-9 ? w : std::sin(pi * a) / (pi * a) * w;
            num += h[size_t(i)] * g;
            den += g;
        }
        y.push_back(float(num / den));
    }
    return y;
}

std::vector<float> sine(double freq, double rate, size_t n, double amp = 0.5) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; i++) x[i] = float(amp * std::sin(2 * pi * freq * double(i) / rate));
    return x;
}

// Pushes x in blocks of random sizes (0 included) and gathers the output.
std::vector<float> streamed(morvel_resampler& rs, const std::vector<float>& x, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> len(0, 700);
    std::vector<float> y;
    size_t at = 0;
    while (at < x.size()) {
        size_t n = std::min(len(rng), x.size() - at);
        rs.push(x.data() + at, n, y);
        at += n;
    }
    return y;
}

double rms(const float* y, size_t n) {
    double s = 0;
    for (size_t i = 0; i < n; i++) s += double(y[i]) * y[i];
    return n ? std::sqrt(s / double(n)) : 0.0;
}

TEST(Resampler, FreshOnePassesThroughAndSixteenKilohertzIsUntouched) {
    std::vector<float> x = sine(440, 16000, 1000);
    morvel_resampler fresh;
    EXPECT_EQ(fresh.step, 1.0);
    std::vector<float> y;
    fresh.push(x.data(), x.size(), y);
    EXPECT_EQ(y, x);

    morvel_resampler same;
    ASSERT_TRUE(same.reset(16000, 16000));
    y.assign(3, 7.0f);  // push appends, it does not clear
    same.push(x.data(), x.size(), y);
    ASSERT_EQ(y.size(), x.size() + 3);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin() + 3));
}

TEST(Resampler, SampleCountsAt48Kilohertz) {
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(48000, 16000));
    EXPECT_EQ(rs.step, 3.0);
    EXPECT_DOUBLE_EQ(rs.cutoff, 0.95 / 3.0);
    EXPECT_EQ(rs.history.size(), 16u);
    EXPECT_EQ(rs.pos, 16.0);
    std::vector<float> block(480, 0.25f), y;
    rs.push(block.data(), block.size(), y);
    EXPECT_EQ(y.size(), 155u);
    for (int i = 0; i < 20; i++) {
        y.clear();
        rs.push(block.data(), block.size(), y);
        EXPECT_EQ(y.size(), 160u);
    }
    EXPECT_LT(rs.history.size(), 64u);  // trimmed to what the filter still needs
}

TEST(Resampler, UpsamplingKeepsTheFullBand) {
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(8000, 16000));
    EXPECT_EQ(rs.step, 0.5);
    EXPECT_DOUBLE_EQ(rs.cutoff, 0.95);
}

TEST(Resampler, ResetRefillsTheHistoryAndRefusesRatesOutOfRange) {
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(44100, 16000));
    std::vector<float> x = sine(300, 44100, 3000), y;
    rs.push(x.data(), x.size(), y);
    ASSERT_TRUE(rs.reset(48000, 16000));
    EXPECT_EQ(rs.history, std::vector<float>(16, 0.0f));
    EXPECT_EQ(rs.pos, 16.0);

    for (double bad : {0.0, -48000.0, 999.0, 384001.0, std::nan("")}) {
        morvel_resampler r2 = rs;
        EXPECT_FALSE(r2.reset(bad, 16000)) << bad;
        EXPECT_EQ(r2.step, rs.step);
    }
    EXPECT_TRUE(rs.reset(1000, 16000));
    EXPECT_TRUE(rs.reset(384000, 16000));
}

class ResamplerRates : public ::testing::TestWithParam<double> {};

TEST_P(ResamplerRates, StreamingInAnyBlocksMatchesTheReference) {
    double rate = GetParam();
    std::vector<float> x = sine(700, rate, size_t(rate * 0.3));
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0, 0.1f);
    for (float& v : x) v += noise(rng);
    std::vector<bool> on_sample;
    std::vector<float> want = reference(x, rate, 16000, &on_sample);
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(rate, 16000));
    std::vector<float> got = streamed(rs, x, unsigned(rate));
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], on_sample[i] ? 2e-3 : 2e-6) << i;
}

TEST_P(ResamplerRates, ConstantInIsConstantOut) {
    double rate = GetParam();
    std::vector<float> x(size_t(rate * 0.2), 0.6f);
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(rate, 16000));
    std::vector<float> y = streamed(rs, x, 9);
    ASSERT_GT(y.size(), 100u);
    double step = rate / 16000;
    // Outputs whose 32 taps all lie on real input: the leading zeros no longer count.
    size_t first = size_t(std::ceil(15.0 / step)) + 1;
    for (size_t j = first; j < y.size(); j++) ASSERT_NEAR(y[j], 0.6f, 1e-6) << j;
}

TEST_P(ResamplerRates, ToneBelowTheCutoffIsKeptInPhase) {
    double rate = GetParam();
    const double f = 1000;
    std::vector<float> x = sine(f, rate, size_t(rate * 0.5));
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(rate, 16000));
    std::vector<float> y = streamed(rs, x, 3);
    // The first output lies on the first input sample, so output j is the tone at j / 16000 s.
    size_t first = 40;
    ASSERT_GT(y.size(), first + 1000);
    for (size_t j = first; j < y.size(); j++)
        ASSERT_NEAR(y[j], 0.5 * std::sin(2 * pi * f * double(j) / 16000), 0.01) << j;
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates, ::testing::Values(8000.0, 22050.0, 44100.0, 48000.0, 96000.0));

TEST(Resampler, ToneAboveTheCutoffIsRemoved) {
    struct tone {
        double rate, freq, most;
    } cases[] = {
        {48000, 12000, 0.01},  // above the output's Nyquist frequency: would alias to 4 kHz
        {48000, 15000, 0.01},
        {44100, 11000, 0.01},
        {96000, 20000, 0.01},
    };
    for (const tone& c : cases) {
        std::vector<float> x = sine(c.freq, c.rate, size_t(c.rate * 0.5));
        morvel_resampler rs;
        ASSERT_TRUE(rs.reset(c.rate, 16000));
        std::vector<float> y = streamed(rs, x, 1);
        std::vector<bool> on_sample;
        std::vector<float> want = reference(x, c.rate, 16000, &on_sample);
        ASSERT_EQ(y.size(), want.size());
        for (size_t i = 0; i < y.size(); i++) ASSERT_NEAR(y[i], want[i], on_sample[i] ? 2e-3 : 2e-6);
        double in_rms = rms(x.data(), x.size()), out_rms = rms(y.data() + 64, y.size() - 64);
        EXPECT_LT(out_rms, c.most * in_rms) << c.rate << " Hz in, " << c.freq << " Hz tone";
    }
}

// The plain formula at a position given as a whole input index b and a fraction f past it.
float plain_at(const std::vector<double>& h, int64_t b, double f, double cutoff) {
    double num = 0, den = 0;
    for (int64_t i = b - 15; i <= b + 16; i++) {
        double t = double(b - i) + f;
        double w = 0.5 + 0.5 * std::cos(pi * t / 17.0);
        double a = cutoff * t;
        double g = std::fabs(a) < 1e-9 ? w : std::sin(pi * a) / (pi * a) * w;
        num += h[size_t(i)] * g;
        den += g;
    }
    return float(num / den);
}

// The plain formula at the exact positions 16 + j * in / out of whole-number rates (whole index and
// fraction in integers, so no position ever rounds to the wrong side of an input sample).
std::vector<float> reference_exact(const std::vector<float>& x, int64_t in_rate, int64_t out_rate) {
    const double r = double(out_rate) / double(in_rate);
    const double cutoff = r < 1 ? 0.95 * r : 0.95;
    std::vector<double> h(16, 0.0);
    h.insert(h.end(), x.begin(), x.end());
    std::vector<float> y;
    for (int64_t j = 0;; j++) {
        const int64_t whole = 16 * out_rate + j * in_rate, b = whole / out_rate;
        if (b + 16 >= int64_t(h.size())) break;
        y.push_back(plain_at(h, b, double(whole % out_rate) / double(out_rate), cutoff));
    }
    return y;
}

std::vector<float> noisy_tones(double rate, double seconds, unsigned seed) {
    std::vector<float> x = sine(700, rate, size_t(rate * seconds), 0.4);
    std::vector<float> hi = sine(rate * 0.37, rate, x.size(), 0.2);  // near the top of every band
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 0.1f);
    for (size_t i = 0; i < x.size(); i++) x[i] += hi[i] + noise(rng);
    return x;
}

// Every ratio is resampled from weights worked out once per phase: between whole-number rates the
// result is the plain formula at the exact positions (every phase, streamed in any blocks), including
// the ratios whose weights were worked out again for every sample before (1 kHz: 16 phases, 44.1 kHz:
// 160, 11.025 kHz: 640).
TEST(ResamplerPhases, WholeNumberRatesMatchThePlainFormulaAtExactPositions) {
    for (int64_t rate : {1000, 8000, 11025, 22050, 37800, 44100, 48000, 96000, 352800, 384000}) {
        const std::vector<float> x = noisy_tones(double(rate), 0.25, unsigned(rate));
        const std::vector<float> want = reference_exact(x, rate, 16000);
        morvel_resampler rs;
        ASSERT_TRUE(rs.reset(double(rate), 16000));
        const std::vector<float> got = streamed(rs, x, unsigned(rate) + 1);
        ASSERT_EQ(got.size(), want.size()) << rate;
        for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], want[i], 1e-6) << rate << " Hz, sample " << i;
    }
}

// Ratios without a short exact form (a rate with a fraction, or one whose ratio has thousands of
// phases) interpolate between tabulated phases, still within a few millionths of the plain formula.
TEST(ResamplerPhases, OtherRatiosStayCloseToThePlainFormula) {
    for (double rate : {44100.5, 44101.0, 7999.75, 47999.0, 1000.5}) {
        const std::vector<float> x = noisy_tones(rate, 0.25, 7);
        std::vector<bool> on_sample;
        const std::vector<float> want = reference(x, rate, 16000, &on_sample);
        morvel_resampler rs;
        ASSERT_TRUE(rs.reset(rate, 16000));
        const std::vector<float> got = streamed(rs, x, 11);
        ASSERT_EQ(got.size(), want.size()) << rate;
        for (size_t i = 0; i < got.size(); i++) {
            if (on_sample[i]) continue;  // which 32 taps is a matter of rounding there
            ASSERT_NEAR(got[i], want[i], 2e-6) << rate << " Hz, sample " << i;
        }
    }
}

// Minutes of sound in one call keep every position exact: the sample count is the exact one, and the
// last samples are the plain formula's at their exact positions.
TEST(ResamplerPhases, ALongPushKeepsExactPositions) {
    const int64_t rate = 44100;
    const std::vector<float> x = noisy_tones(double(rate), 120.0, 3);
    morvel_resampler rs;
    ASSERT_TRUE(rs.reset(double(rate), 16000));
    std::vector<float> y;
    rs.push(x.data(), x.size(), y);
    // Output j needs 16 + j * 441 / 160 + 16 < 16 + n.
    const int64_t n = int64_t(x.size());
    const int64_t count = (n - 16) * 160 / 441 + ((n - 16) * 160 % 441 ? 1 : 0);
    ASSERT_EQ(int64_t(y.size()), count);
    std::vector<double> h(16, 0.0);
    h.insert(h.end(), x.begin(), x.end());
    for (int64_t j = count - 500; j < count; j++) {
        const int64_t whole = 16 * 160 + j * 441;
        ASSERT_NEAR(y[size_t(j)], plain_at(h, whole / 160, double(whole % 160) / 160.0, 0.95 * 16000 / 44100), 1e-6) << j;
    }
    EXPECT_LT(rs.history.size(), 64u);
}

TEST(SoundIn, ResetsAtTheFirstPacketOfEveryNewRate) {
    morvel_sound_in in;
    std::vector<int> pushed;
    morvel_push_fn push = [&](const float*, int n) { pushed.push_back(n); };
    std::vector<float> packet(480, 0.1f);

    in.on_samples(packet.data(), 480, 48000, push);
    EXPECT_EQ(in.rate, 48000);
    EXPECT_EQ(pushed.back(), 155);
    in.on_samples(packet.data(), 480, 48000, push);
    EXPECT_EQ(pushed.back(), 160);  // same rate: the history carries over

    in.on_samples(packet.data(), 441, 44100, push);
    EXPECT_EQ(in.rate, 44100);
    morvel_resampler fresh;
    fresh.reset(44100, 16000);
    std::vector<float> want;
    fresh.push(packet.data(), 441, want);
    EXPECT_EQ(size_t(pushed.back()), want.size());

    // A 16 kHz device passes sample for sample; an empty result is still pushed.
    std::vector<float> got;
    morvel_push_fn keep = [&](const float* s, int n) { got.assign(s, s + n); };
    in.on_samples(packet.data(), 320, 16000, keep);
    EXPECT_EQ(got, std::vector<float>(packet.begin(), packet.begin() + 320));
    in.rate = 0;  // what the API does before a new capture
    in.on_samples(packet.data(), 0, 48000, push);
    EXPECT_EQ(pushed.back(), 0);
}

TEST(SoundIn, RefusesRatesOutOfRangeAndKeepsTheLastSetting) {
    morvel_sound_in in;
    std::vector<float> packet(480, 0.1f);
    ASSERT_TRUE(in.resample(packet.data(), 480, 48000));
    EXPECT_FALSE(in.resample(packet.data(), 480, 500000));
    EXPECT_TRUE(in.buffer.empty());
    EXPECT_EQ(in.rate, 48000);
    // No rate (the browser's request without one) keeps the last setting.
    ASSERT_TRUE(in.resample(packet.data(), 480, 0));
    EXPECT_EQ(in.buffer.size(), 160u);
    EXPECT_EQ(in.rate, 48000);
}

TEST(SoundIn, StoppedCaptureTurnsListeningOffAndKeepsTheReason) {
    std::atomic<bool> listening{true};
    std::mutex m;
    std::string why;
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    morvel_mic_stopped(listening, m, why, "gone", out);
    std::fclose(out);
    EXPECT_FALSE(listening.load());
    EXPECT_EQ(why, "gone");
    EXPECT_STREQ(text, "  the microphone stopped: gone\n");
    free(text);
}

}  // namespace
