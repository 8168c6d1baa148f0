// Speed of Orsek's ears on full-size synthetic ears (512-wide blocks, output rows of 2048): milliseconds
// to encode 1, 4 and 10 seconds of sound, on 1 and 4 members; headline: seconds of sound per second.
// Last, ears_oversubscribed_ratio: the 4 s encoding at 4 members beside twice as many busy threads as
// cores, its median over its quiet best.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orsek/ears.h"
#include "runtime/gguf.h"
#include "maker/ears_maker.h"
#include "support/busy_threads.h"
#include "runtime/team_sizer.h"

namespace {

int cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

const std::string& model_path() {
    static const std::string path = [] {
        namespace fs = std::filesystem;
        fs::path dir = fs::temp_directory_path() / ("morvel_bench_ears_" + std::to_string(getpid()));
        fs::create_directories(dir);
        std::string p = (dir / "orsek-mm.gguf").string(), err;
        maker_args a;
        a.size = "full";
        a.seed = 1;
        gguf_writer w;
        if (!maker_add_ears(w, a) || !w.write(p, err)) {
            std::fprintf(stderr, "bench_ears: cannot write the model: %s\n", err.c_str());
            std::exit(1);
        }
        return p;
    }();
    return path;
}

// One loaded ears per member count, kept for the whole run.
vek_ears& ears(int members) {
    static std::unique_ptr<vek_ears> e[9];
    if (!e[members]) {
        e[members] = std::make_unique<vek_ears>();
        if (!e[members]->load(model_path(), members, nullptr, 2048)) std::exit(1);
    }
    return *e[members];
}

std::vector<float> sound(double seconds) {
    std::vector<float> x(size_t(seconds * 16000));
    uint32_t s = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        s = s * 1664525u + 1013904223u;
        x[i] = 0.3f * float(std::sin(0.05 * double(i))) + 0.05f * (float(s >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

void BM_encode(benchmark::State& st) {
    const double seconds = double(st.range(0));
    const int members = int(st.range(1));
    if (members > cores()) {
        st.SkipWithError("more members than cores");
        return;
    }
    vek_ears& e = ears(members);
    std::vector<float> x = sound(seconds), out;
    for (auto _ : st) benchmark::DoNotOptimize(e.encode(x.data(), int32_t(x.size()), out));
    st.counters["x_realtime"] = benchmark::Counter(seconds * double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_encode)->ArgsProduct({{1, 4, 10}, {1, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Best of `reps` encodings, in milliseconds (the machine is shared: the best run is the steadiest figure).
double best_ms(vek_ears& e, const std::vector<float>& x, int reps) {
    std::vector<double> ms;
    std::vector<float> out;
    e.encode(x.data(), int32_t(x.size()), out);  // warm the scratch areas
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        e.encode(x.data(), int32_t(x.size()), out);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return *std::min_element(ms.begin(), ms.end());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("cores %d\n", cores());
    const int lengths[] = {1, 4, 10};
    double sum_ms[2] = {0, 0};
    const int counts[] = {1, 4};
    for (int c = 0; c < 2; ++c) {
        const int members = counts[c];
        if (members > cores()) continue;
        for (int s : lengths) {
            const double ms = best_ms(ears(members), sound(s), s >= 10 ? 7 : 11);
            sum_ms[c] += ms;
            std::printf("ears_ms_%ds_%d %.2f\n", s, members, ms);
        }
    }
    // Seconds of sound (1 + 4 + 10) per second of compute, summed over the three lengths.
    if (sum_ms[0] > 0) std::printf("ears_x_realtime_1 %.1f\n", 15000.0 / sum_ms[0]);
    if (sum_ms[1] > 0) {
        if (sum_ms[0] > 0) std::printf("ears_speedup_4_vs_1 %.2f\n", sum_ms[0] / sum_ms[1]);
        std::printf("ears_x_realtime_4 %.1f\n", 15000.0 / sum_ms[1]);
    }
    // The 4 s encoding at 4 members (or fewer) beside twice as many busy threads as cores: its median of 9
    // over its quiet best.
    {
        vek_ears& e = ears(std::min(4, cores()));
        vek_team_sizer watch(*e.team, false);  // the live loop's spin policy under load
        const std::vector<float> x = sound(4);
        const double quiet = best_ms(e, x, 9);
        std::vector<double> busy;
        std::vector<float> out;
        {
            const bench_busy_threads load(2 * cores());
            for (int i = 0; i < 9; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                e.encode(x.data(), int32_t(x.size()), out);
                busy.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
        }
        std::sort(busy.begin(), busy.end());
        std::printf("a 4 s encoding: quiet %.1f ms, beside %d busy threads median %.1f ms\n", quiet, 2 * cores(),
                    busy[4]);
        std::printf("ears_oversubscribed_ratio %.2f\n", busy[4] / quiet);
    }
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(model_path()).parent_path(), ec);
    return 0;
}
