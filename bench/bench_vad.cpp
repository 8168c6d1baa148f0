// Speed of the speech detector on one thread: microseconds per 512-sample window, against a plain
// loop-per-sum version of the same network measured in the same run. Headline: vad_us_per_window.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "maker/vad_maker.h"
#include "vad/vad.h"

namespace {

// hardware_concurrency() may return 0 when the count is unknown; the floor keeps the printed
// number at 1 or more.
int cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

vek_vad& detector() {
    // Built on the first call and kept until the program ends, which lets plain_vad hold a
    // reference to its weights. The weights come from a fixed seed and pass through a temporary
    // file, since load takes a path.
    static vek_vad v = [] {
        namespace fs = std::filesystem;
        fs::path p = fs::temp_directory_path() / ("morvel_bench_vad_" + std::to_string(getpid()) + ".safetensors");
        std::string err;
        vek_vad d;
        // The load is tried only after a successful write; on failure one message prints both
        // error texts.
        if (!vad_maker_write(p.string(), vad_maker_random(1), err) || !d.load(p.string())) {
            std::fprintf(stderr, "bench_vad: cannot make the detector: %s%s\n", err.c_str(), d.error.c_str());
            std::exit(1);
        }
        fs::remove(p);
        return d;
    }();
    return v;
}

std::vector<float> sound(int windows) {
    std::vector<float> x(size_t(windows) * 512);
    uint32_t s = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        // The unsigned product wraps modulo 2^32, so each run gets the same noise. The top 24 bits
        // fit a float exactly and scale to 0 up to 1, which makes the noise at most 0.025 either
        // way around the 0.3 sine.
        s = s * 1664525u + 1013904223u;
        x[i] = 0.3f * float(std::sin(0.05 * double(i))) + 0.05f * (float(s >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

// The same network written as plainly as possible: one loop per sum, float throughout.
struct plain_vad {
    const vek_vad& t;
    // State carried from one window to the next: the recurrent layer's two vectors and the last 64
    // samples. Windows of one sound must therefore be given in order, and a fresh object starts
    // from silence.
    float hidden[128] = {}, cell[128] = {}, context[64] = {};

    float prob(const float* samples) {
        float x[640];
        std::copy(context, context + 64, x);
        std::copy(samples, samples + 512, x + 64);
        // Mirrors the end without repeating the last sample x[575]: x[576] takes x[574], x[577]
        // takes x[573], and x[639] takes x[511].
        for (int i = 0; i < 64; ++i) x[576 + i] = x[574 - i];
        std::copy(samples + 448, samples + 512, context);
        std::vector<float> in(129 * 4);  // [channel][time]
        // Four frames of 256 samples, 128 apart, start at 0, 128, 256 and 384; the last ends
        // exactly at 640. Rows 0 to 128 of the front table give the real parts and the next 129
        // the imaginary parts.
        for (int f = 0; f < 4; ++f)
            for (int k = 0; k < 129; ++k) {
                float re = 0, im = 0;
                for (int n = 0; n < 256; ++n) {
                    re += t.front[k * 256 + n] * x[128 * f + n];
                    im += t.front[(129 + k) * 256 + n] * x[128 * f + n];
                }
                in[k * 4 + f] = std::sqrt(re * re + im * im);
            }
        int tin = 4;
        for (int l = 0; l < 4; ++l) {
            const int ci = vek_vad::enc_in[l], co = vek_vad::enc_out[l], st = vek_vad::enc_stride[l];
            // Output length for a kernel of 3 with one step of padding at each end: 4 steps at
            // stride 2 give 3 / 2 + 1 = 2.
            const int tout = (tin - 1) / st + 1;
            std::vector<float> out(size_t(co) * tout);
            for (int o = 0; o < co; ++o)
                for (int s = 0; s < tout; ++s) {
                    float sum = t.enc_b[l][o];
                    for (int i = 0; i < ci; ++i)
                        for (int k = 0; k < 3; ++k) {
                            int at = s * st + k - 1;
                            // Positions -1 and tin lie in the padding and count as zero, so they
                            // are left out of the sum.
                            if (at >= 0 && at < tin) sum += t.enc_w[l][(o * ci + i) * 3 + k] * in[i * tin + at];
                        }
                    out[o * tout + s] = std::max(sum, 0.0f);
                }
            in = std::move(out);
            tin = tout;
        }
        float g[512];
        // All gate sums are finished before hidden changes below; joining the two loops would mix
        // old and new values. Reading in[n] takes the encoder's output as 128 channels with a
        // single time step left.
        for (int j = 0; j < 512; ++j) {
            float sum = t.lstm_b_ih[j] + t.lstm_b_hh[j];
            for (int n = 0; n < 128; ++n)
                sum += t.lstm_w_ih[j * 128 + n] * in[n] + t.lstm_w_hh[j * 128 + n] * hidden[n];
            g[j] = sum;
        }
        auto sig = [](float z) { return 1.0f / (1.0f + std::exp(-z)); };
        float y = t.out_b[0];
        for (int n = 0; n < 128; ++n) {
            // g holds four blocks of 128: input gate, forget gate, candidate, output gate. The
            // cell must be updated first, because the new hidden value is made from it.
            cell[n] = sig(g[128 + n]) * cell[n] + sig(g[n]) * std::tanh(g[256 + n]);
            hidden[n] = sig(g[384 + n]) * std::tanh(cell[n]);
            // Negative values are cut only for the output sum; the hidden state itself keeps its
            // sign for the next window.
            y += t.out_w[n] * std::max(hidden[n], 0.0f);
        }
        return sig(y);
    }
};

void BM_vad_window(benchmark::State& st) {
    vek_vad& v = detector();
    std::vector<float> x = sound(64);
    size_t w = 0;
    for (auto _ : st) {
        // Walks the 64 windows in order and then starts again at the first, so call 65 reads
        // window 0.
        benchmark::DoNotOptimize(v.prob(x.data() + (w++ % 64) * 512));
    }
    st.SetItemsProcessed(int64_t(st.iterations()));
}
BENCHMARK(BM_vad_window)->Unit(benchmark::kMicrosecond);

void BM_plain_window(benchmark::State& st) {
    plain_vad p{detector()};
    std::vector<float> x = sound(64);
    size_t w = 0;
    for (auto _ : st) benchmark::DoNotOptimize(p.prob(x.data() + (w++ % 64) * 512));
}
BENCHMARK(BM_plain_window)->Unit(benchmark::kMicrosecond);

// Median over `reps` rounds of the microseconds per window of a run of 64 windows.
template <class F>
double median_us(F&& prob, const std::vector<float>& x, int reps) {
    std::vector<double> us;
    for (int r = 0; r < reps; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (int w = 0; w < 64; ++w) benchmark::DoNotOptimize(prob(x.data() + w * 512));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / 64);
    }
    std::sort(us.begin(), us.end());
    // With an odd count this is the true median: 41 rounds give index 20. At least one round is
    // needed, as an empty list has no element to return.
    return us[us.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    vek_vad& v = detector();
    plain_vad p{v};
    std::vector<float> x = sound(64);
    const double fast = median_us([&](const float* s) { return v.prob(s); }, x, 41);
    const double plain = median_us([&](const float* s) { return p.prob(s); }, x, 9);
    std::printf("cores %d\n", cores());
    std::printf("vad_plain_us_per_window %.1f\n", plain);
    // Above 1 means the detector is faster than the plain loops: 300 us against 30 us would print
    // 10.00.
    std::printf("vad_speedup_vs_plain %.2f\n", plain / fast);
    std::printf("vad_us_per_window %.1f\n", fast);
    return 0;
}
