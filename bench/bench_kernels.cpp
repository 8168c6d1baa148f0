// Kernel speed over weight tables of 1 GiB or more (beyond the last-level cache), at 1, 2 and 4 team
// members, each against a plain streaming read of the same bytes timed in the same iterations.
// Ends with "metric value" lines: per kernel GB/s and ratio to the read, headline q4_0_ratio_1/_4.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tables.h"
#include "runtime/team.h"
#include "runtime/team_sizer.h"
#include "support/busy_threads.h"
#include "support/stream_read.h"

namespace {

constexpr int64_t cols = 4096;

struct figures {
    double kernel_s = 1e30, read_s = 1e30;
    uint64_t bytes = 0;
};
std::map<std::string, figures> results;  // "q4_0/1" -> best times

vek_team* team = nullptr;
int cores = 1;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Fills bytes with a fast generator; each member fills its own slice (the pages land where they are used).
void fill_random(void* p, uint64_t bytes, uint64_t seed) {
    team->set_active(team->members());
    const int32_t n = team->members();
    team->run([&](int32_t i) {
        uint64_t lo = bytes / 8 * uint64_t(i) / uint64_t(n), hi = bytes / 8 * uint64_t(i + 1) / uint64_t(n);
        uint64_t s = seed * 0x9E3779B97F4A7C15ull + uint64_t(i) * 0xBF58476D1CE4E5B9ull + 1;
        uint64_t* w = static_cast<uint64_t*>(p);
        for (uint64_t k = lo; k < hi; ++k) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            w[k] = s;
        }
    });
}

// Halves of moderate size (no subnormals, infinities or NaNs to slow the float work).
void sane_halves(uint16_t* h, uint64_t count, float lo, float hi) {
    for (uint64_t i = 0; i < count; ++i) {
        uint16_t r = h[i];
        h[i] = vek_f2h(lo + (hi - lo) * float(r & 1023) / 1023.0f);
    }
}

// A plain streaming read of [p, p + bytes) split over the active members (the atomic sum keeps it).
std::atomic<uint64_t> sink{0};
void stream_read(const void* p, uint64_t bytes, int32_t members) { bench_stream_read(*team, p, bytes, members, sink); }

// One kernel's table and inputs; made when its first benchmark runs, dropped when the next kernel's is made.
struct workload {
    std::string name;
    const void* bytes_at = nullptr;
    uint64_t bytes = 0;
    std::function<void(int32_t member, int32_t members)> pass;
    std::function<void()> drop;
};
std::unique_ptr<workload> current;

// Member i of n takes groups [i G / n, (i+1) G / n).
inline void share(int64_t total, int32_t i, int32_t n, int64_t& lo, int64_t& hi) {
    lo = total * i / n;
    hi = total * (i + 1) / n;
}

std::unique_ptr<workload> make(const std::string& name) {
    auto w = std::make_unique<workload>();
    w->name = name;
    if (name == "q4_0" || name == "q4_1") {
        bool has_min = name == "q4_1";
        const int32_t rows = 1 << 19;
        auto* t = new vek_q4;
        size_t bytes = vek_q4::bytes_for(rows, cols, has_min);
        void* mem = vek_big_alloc(bytes);
        if (!mem) return nullptr;
        fill_random(mem, bytes, 1);
        t->borrow(mem, rows, int32_t(cols), has_min);
        size_t halves = size_t(rows / 8) * size_t(t->blocks) * 8;
        sane_halves(t->scales, halves, 0.001f, 0.02f);
        if (has_min) sane_halves(t->mins, halves, -0.1f, 0.1f);
        auto* x = new vek_q8;
        std::vector<float> xf(cols);
        for (int64_t k = 0; k < cols; ++k) xf[size_t(k)] = float((k * 37) % 101) / 50.0f - 1.0f;
        x->from(xf.data(), int32_t(cols));
        auto* out = new std::vector<float>(size_t(rows));
        w->bytes_at = mem, w->bytes = bytes;
        w->pass = [t, x, out](int32_t i, int32_t n) {
            int64_t lo, hi;
            share(t->rows / 8, i, n, lo, hi);
            for (int64_t g = lo; g < hi; ++g) vek_q4_group(*t, *x, int32_t(g), out->data() + g * 8);
        };
        w->drop = [t, x, out, mem] { delete t, delete x, delete out, vek_big_free(mem); };
    } else if (name == "q8_0") {
        const int32_t rows = 1 << 18;
        const int64_t groups = rows / 8, blocks = cols / 32;
        auto* t = new vek_q8g;
        t->rows = t->padded_rows = rows, t->cols = int32_t(cols), t->blocks = int32_t(blocks);
        t->bytes = uint64_t(groups) * cols * 8 + uint64_t(groups) * blocks * 16;
        t->memory = vek_big_alloc(t->bytes);
        if (!t->memory) return nullptr;
        fill_random(t->memory, t->bytes, 2);
        t->quants = static_cast<int8_t*>(t->memory);
        t->scales = reinterpret_cast<uint16_t*>(t->quants + groups * cols * 8);
        sane_halves(t->scales, uint64_t(groups) * blocks * 8, 0.001f, 0.02f);
        auto* x = new std::vector<float>(size_t(cols));
        for (int64_t k = 0; k < cols; ++k) (*x)[size_t(k)] = float((k * 37) % 101) / 50.0f - 1.0f;
        auto* out = new std::vector<float>(size_t(rows));
        w->bytes_at = t->memory, w->bytes = t->bytes;
        w->pass = [t, x, out](int32_t i, int32_t n) {
            int64_t lo, hi;
            share(t->padded_rows / 8, i, n, lo, hi);
            for (int64_t g = lo; g < hi; ++g) vek_q8g_group(*t, x->data(), 1, int32_t(g), out->data() + g * 8);
        };
        w->drop = [t, x, out] { delete t, delete x, delete out; };
    } else if (name == "f16x12") {
        const int32_t rows = 1 << 17;
        auto* t = new vek_wg;
        t->rows = t->padded_rows = rows, t->cols = int32_t(cols), t->is_f32 = false;
        t->bytes = uint64_t(rows) * cols * 2;
        t->data = vek_big_alloc(t->bytes);
        if (!t->data) return nullptr;
        fill_random(t->data, t->bytes, 3);
        sane_halves(static_cast<uint16_t*>(t->data), t->bytes / 2, -0.05f, 0.05f);
        auto* x = new std::vector<float>(size_t(cols) * 12);
        for (size_t k = 0; k < x->size(); ++k) (*x)[k] = float((k * 37) % 101) / 50.0f - 1.0f;
        auto* out = new std::vector<float>(size_t(rows) * 12);
        w->bytes_at = t->data, w->bytes = t->bytes;
        w->pass = [t, x, out](int32_t i, int32_t n) {
            int64_t lo, hi;
            share(t->padded_rows / 8, i, n, lo, hi);
            for (int64_t g = lo; g < hi; ++g) vek_wg_group12(*t, x->data(), int32_t(g), out->data() + g * 96);
        };
        w->drop = [t, x, out] { delete t, delete x, delete out; };
    } else if (name == "q6_k") {
        const int64_t rows = 320000, supers = cols / 256, row_bytes = supers * 210;
        uint64_t bytes = uint64_t(rows * row_bytes);
        void* mem = vek_big_alloc(bytes);
        if (!mem) return nullptr;
        fill_random(mem, bytes, 4);
        auto* blocks = static_cast<vek_block_q6_k*>(mem);
        for (int64_t b = 0; b < rows * supers; ++b) blocks[b].d = vek_f2h(0.001f + float(b % 7) * 0.001f);
        auto* x = new vek_q8k;
        std::vector<float> xf(cols);
        for (int64_t k = 0; k < cols; ++k) xf[size_t(k)] = float((k * 37) % 101) / 50.0f - 1.0f;
        x->from(xf.data(), int32_t(cols));
        auto* out = new std::vector<float>(size_t(rows));
        w->bytes_at = mem, w->bytes = bytes;
        w->pass = [mem, x, out, rows, row_bytes, supers](int32_t i, int32_t n) {
            int64_t lo, hi;
            share(rows, i, n, lo, hi);
            const char* base = static_cast<const char*>(mem);
            for (int64_t r = lo; r < hi; ++r)
                (*out)[size_t(r)] = vek_q6k_row(base + r * row_bytes, *x, int32_t(supers));
        };
        w->drop = [mem, x, out] { delete x, delete out, vek_big_free(mem); };
    }
    return w;
}

void bench(benchmark::State& state, std::string name, int32_t members) {
    if (!current || current->name != name) {
        if (current) current->drop();
        current = make(name);
        if (!current) {
            state.SkipWithError("out of memory for the table");
            return;
        }
    }
    figures& f = results[name + "/" + std::to_string(members)];
    f.bytes = current->bytes;
    team->set_active(members);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        stream_read(current->bytes_at, current->bytes, members);
        f.read_s = std::min(f.read_s, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        team->run([&](int32_t i) { current->pass(i, members); });
        double s = seconds_since(t0);
        f.kernel_s = std::min(f.kernel_s, s);
        state.SetIterationTime(s);
    }
    state.counters["GB/s"] = double(f.bytes) / f.kernel_s / 1e9;
    state.counters["read_GB/s"] = double(f.bytes) / f.read_s / 1e9;
    state.counters["ratio"] = f.read_s / f.kernel_s;
}

// A pass of many short phases, as a model pass runs them, timed in ms: members claim a phase's chunks
// (so whichever members take part, all the work is done), and a member waits for the phase's chunks to
// be finished before the next, as the one-token decoder step does.
double team_pass_ms(vek_team& t, std::vector<float>& data) {
    constexpr int32_t phases = 400, chunk = 2048;
    const int32_t chunks = int32_t(data.size() / chunk);
    static vek_claims claims;
    claims.reset(phases);
    std::atomic<double> sink{0};
    const double t0 = vek_team::now_ms();
    t.run([&](int32_t) {
        for (int32_t p = 0; p < phases; ++p) {
            if (p > 0) t.wait_items(claims.finished[size_t(p - 1)], chunks);
            for (int32_t c; (c = claims.claim(size_t(p), 1, chunks)) < chunks;) {
                float acc = 0;
                const float* d = data.data() + size_t(c) * chunk;
                for (int32_t i = 0; i < chunk; ++i) acc += d[i] * float(p);
                sink.store(double(acc), std::memory_order_relaxed);
                t.finish_items(claims.finished[size_t(p)], 1, chunks);
            }
        }
    });
    return vek_team::now_ms() - t0;
}

// The pass's quiet time: the best of groups of passes on an otherwise idle team, repeated until a group no
// longer beats the best so far by more than 2 % (at most 40 groups).
double quiet_pass_ms(vek_team& t, std::vector<float>& data) {
    double best = 1e300;
    for (int group = 0; group < 40; ++group) {
        double g = 1e300;
        for (int r = 0; r < 5; ++r) g = std::min(g, team_pass_ms(t, data));
        const bool stable = g > 0.98 * best;
        best = std::min(best, g);
        if (stable && group >= 2) break;
    }
    return best;
}

// The same pass with twice as many busy threads as cores running beside it, over its quiet time: how
// much a loaded machine slows the team. Five passes: the best is the ratio, the median is printed too
// (the first pass pays for the team's finding out that the machine is busy).
double team_oversubscribed_ratio(int32_t members) {
    vek_team t;
    t.start(members);
    t.set_active(members);
    vek_team_sizer watch(t, false);  // the live loop's spin policy
    std::vector<float> data(size_t(members) * 16384, 1.0f);
    const double quiet = quiet_pass_ms(t, data);
    std::vector<double> passes;
    {
        const bench_busy_threads load(2 * cores);
        for (int r = 0; r < 5; ++r) passes.push_back(team_pass_ms(t, data));
    }
    std::printf("team pass (%d members): quiet %.2f ms, beside %d busy threads (passes:", members, quiet, 2 * cores);
    for (double p : passes) std::printf(" %.1f", p);
    std::sort(passes.begin(), passes.end());
    std::printf("; crowded spells %d)\n", watch.crowded_spells());
    std::printf("team_oversubscribed_median%s %.2f\n", members == 4 ? "" : "_2", passes[2] / quiet);
    return passes[0] / quiet;  // the best pass
}

// team_oversubscribed_ratio at 4 members (the headline) and at 2, as far as the cores allow.
void team_ratios() {
    for (int32_t m : {4, 2}) {
        if (m > cores) {
            std::printf("team members %d skipped: %d cores\n", m, cores);
            continue;
        }
        const double r = team_oversubscribed_ratio(m);
        std::printf("team_oversubscribed_ratio%s %.2f\n", m == 4 ? "" : "_2", r);
    }
}

}  // namespace

int main(int argc, char** argv) {
    cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("cores %d\n", cores);
    // --team: only the team's figures under load.
    for (int a = 1; a < argc; ++a)
        if (std::string(argv[a]) == "--team") {
            team_ratios();
            return 0;
        }
    vek_team t;
    t.start(std::min(cores, 4));
    team = &t;
    const std::vector<std::string> kernels = {"q4_0", "q4_1", "q8_0", "f16x12", "q6_k"};
    std::vector<int32_t> counts;
    for (int32_t m : {1, 2, 4}) {
        if (m > cores || m > t.members())
            std::printf("members %d skipped: %d cores\n", m, cores);
        else
            counts.push_back(m);
    }
    for (const auto& k : kernels)
        for (int32_t m : counts)
            benchmark::RegisterBenchmark((k + "/members:" + std::to_string(m)).c_str(), bench, k, m)
                ->Iterations(10)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (current) current->drop(), current.reset();

    std::printf("\n%-8s %7s %10s %10s %6s\n", "kernel", "members", "GB/s", "read GB/s", "ratio");
    for (const auto& k : kernels)
        for (int32_t m : counts) {
            auto it = results.find(k + "/" + std::to_string(m));
            if (it == results.end() || it->second.bytes == 0) continue;
            const figures& f = it->second;
            std::printf("%-8s %7d %10.2f %10.2f %6.3f\n", k.c_str(), m, double(f.bytes) / f.kernel_s / 1e9,
                        double(f.bytes) / f.read_s / 1e9, f.read_s / f.kernel_s);
        }
    std::printf("\n");
    auto metric = [&](const std::string& k, int32_t m, bool ratio) {
        auto it = results.find(k + "/" + std::to_string(m));
        if (it == results.end() || it->second.bytes == 0) return;
        const figures& f = it->second;
        if (ratio)
            std::printf("%s_ratio_%d %.3f\n", k.c_str(), m, f.read_s / f.kernel_s);
        else
            std::printf("%s_gbps_%d %.2f\n", k.c_str(), m, double(f.bytes) / f.kernel_s / 1e9);
    };
    for (const auto& k : kernels)
        for (int32_t m : counts) metric(k, m, false);
    for (const auto& k : {"q4_1", "f16x12", "q6_k", "q8_0"})
        for (int32_t m : counts) metric(k, m, true);
    metric("q4_0", 2, true);
    metric("q4_0", 1, true);
    metric("q4_0", 4, true);
    team_ratios();
    return 0;
}
