// The resampler per output sample: the fixed ratio of 48 kHz (one phase), the fractional ratios of
// 44.1 kHz (160 phases) and 1 kHz (16 phases, the slow browser post), a rate with a fraction (the
// interpolated table), and the plain formula that works the 32 weights out for every sample.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <vector>

#include "sound/sound.h"

namespace {

constexpr double pi = std::numbers::pi;

std::vector<float> tone(double rate, double seconds) {
    std::vector<float> x(size_t(rate * seconds));
    for (size_t i = 0; i < x.size(); i++) x[i] = float(0.5 * std::sin(2 * pi * 700 * double(i) / rate));
    return x;
}

// The plain formula: 32 windowed-sinc weights worked out for every output sample.
void plain(const std::vector<float>& x, double in_rate, std::vector<float>& y) {
    const double step = in_rate / 16000, r = 16000 / in_rate, cutoff = r < 1 ? 0.95 * r : 0.95;
    std::vector<float> h(16, 0.0f);
    h.insert(h.end(), x.begin(), x.end());
    for (double p = 16; p + 16 < double(h.size()); p += step) {
        const long b = long(p);
        double num = 0, den = 0;
        for (long i = b - 15; i <= b + 16; i++) {
            const double t = p - double(i), w = 0.5 + 0.5 * std::cos(pi * t / 17), a = cutoff * t;
            const double g = std::fabs(a) < 1e-9 ? w : std::sin(pi * a) / (pi * a) * w;
            num += double(h[size_t(i)]) * g;
            den += g;
        }
        y.push_back(float(num / den));
    }
}

// Nanoseconds per output sample for one second of input pushed in 100 ms blocks (median of reps).
double ns_per_output(double rate, bool slow, int reps) {
    const std::vector<float> x = tone(rate, 1.0);
    const size_t block = size_t(rate / 10);
    std::vector<double> ns;
    std::vector<float> y;
    y.reserve(20000);
    for (int r = 0; r < reps; r++) {
        y.clear();
        morvel_resampler rs;
        rs.reset(rate, 16000);
        const auto t0 = std::chrono::steady_clock::now();
        if (slow) {
            plain(x, rate, y);
        } else {
            for (size_t at = 0; at < x.size(); at += block) rs.push(x.data() + at, std::min(block, x.size() - at), y);
        }
        benchmark::DoNotOptimize(y.data());
        ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                     double(y.size()));
    }
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() / 2];
}

void BM_resample(benchmark::State& st, double rate) {
    const std::vector<float> x = tone(rate, 0.1);
    morvel_resampler rs;
    rs.reset(rate, 16000);
    std::vector<float> y;
    for (auto _ : st) {
        y.clear();
        rs.push(x.data(), x.size(), y);
        benchmark::DoNotOptimize(y.data());
    }
    st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(y.size()));
}
BENCHMARK_CAPTURE(BM_resample, fixed_48000, 48000.0);
BENCHMARK_CAPTURE(BM_resample, phases_44100, 44100.0);
BENCHMARK_CAPTURE(BM_resample, phases_1000, 1000.0);
BENCHMARK_CAPTURE(BM_resample, table_44100_5, 44100.5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The headline figures first, on a quiet process; Google Benchmark's own table after them.
    const double fixed = ns_per_output(48000, false, 31);
    const double f44 = ns_per_output(44100, false, 31), f1k = ns_per_output(1000, false, 31);
    const double table = ns_per_output(44100.5, false, 31);
    const double plain44 = ns_per_output(44100, true, 5), plain1k = ns_per_output(1000, true, 5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("resample_ns_per_sample_48000 %.2f\n", fixed);
    std::printf("resample_ns_per_sample_44100 %.2f\n", f44);
    std::printf("resample_ns_per_sample_1000 %.2f\n", f1k);
    std::printf("resample_ns_per_sample_44100_5 %.2f\n", table);
    std::printf("resample_plain_ns_per_sample_44100 %.2f\n", plain44);
    std::printf("resample_44100_vs_fixed %.2f\n", f44 / fixed);
    std::printf("resample_1000_vs_fixed %.2f\n", f1k / fixed);
    std::printf("resample_44100_5_vs_fixed %.2f\n", table / fixed);
    std::printf("resample_speedup_44100_vs_plain %.1f\n", plain44 / f44);
    std::printf("resample_speedup_1000_vs_plain %.1f\n", plain1k / f1k);
    return 0;
}
