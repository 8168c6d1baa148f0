// Orsek's passes on the full-size synthetic model (n_embd 2048, 16 layers of which 6 attention, n_ff 8192,
// 65,536 words): per-token steps with and without word scores at 1, 2, 4 and 8 members, batch rows per
// second, a paired step against a single one, and a streaming read of 1 GiB in the same run that turns
// each step's table bytes into a bandwidth-bound time. Ends with "metric value" lines; the headline ones
// are step_ratio_4, batch_speedup and paired_cost.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "maker/maker.h"
#include "orsek.h"

namespace {

vek_orsek* model = nullptr;
vek_team* team = nullptr;
int cores = 1;
std::map<std::string, double> median_s;   // per benchmark: median seconds of one iteration

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The model file lives next to the benchmark (the build folder) and is written once.
std::string model_path() {
    if (const char* p = std::getenv("ORSEK_BENCH_MODEL")) return p;
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string("./x");
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/orsek-full-bench-v1.gguf";
}

bool ensure_model(const std::string& path) {
    if (access(path.c_str(), R_OK) == 0) return true;
    std::fprintf(stderr, "bench_orsek: writing the full-size model to %s (once)\n", path.c_str());
    maker_args a;
    a.out = path + ".part";
    a.size = "full";
    a.seed = 1;
    std::string err;
    if (!maker_run("orsek", a, err)) {
        std::fprintf(stderr, "bench_orsek: %s\n", err.c_str());
        return false;
    }
    return std::rename(a.out.c_str(), path.c_str()) == 0;
}

uint64_t table_bytes(bool scores) {
    uint64_t b = 0;
    for (const auto& L : model->layers)
        for (const vek_q4* t : {&L.in_proj, &L.out_proj, &L.qkvg, &L.attn_out, &L.gate_up, &L.down}) b += t->bytes;
    if (scores) b += uint64_t(model->n_vocab) * model->word_row_bytes;
    return b;
}

// Keeps positions well inside the memory: attention over at most 256 rows.
void keep_room(vek_orsek& o) {
    if (o.pos >= 256) o.reset();
}

void bm_step(benchmark::State& state) {
    const int members = int(state.range(0));
    const bool scores = state.range(1) != 0;
    team->active = members;
    std::vector<double> t;
    int32_t word = 100;
    for (auto _ : state) {
        keep_room(*model);
        double t0 = now_s();
        model->step(word, nullptr, scores);
        t.push_back(now_s() - t0);
        word = (word * 31 + 7) % model->n_vocab;
    }
    const double s = median(t);
    median_s["step_" + std::to_string(members) + (scores ? "_scores" : "")] = s;
    state.counters["ms"] = s * 1e3;
    state.counters["GB/s"] = double(table_bytes(scores)) / s / 1e9;
}

void bm_batch(benchmark::State& state) {
    const int members = int(state.range(0));
    team->active = members;
    std::vector<int32_t> ids(128);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t((i * 7919 + 13) % size_t(model->n_vocab));
    std::vector<double> t;
    for (auto _ : state) {
        model->reset();
        double t0 = now_s();
        model->step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
        t.push_back(now_s() - t0);
    }
    const double s = median(t);
    median_s["batch_" + std::to_string(members)] = s / double(ids.size());
    state.counters["rows/s"] = double(ids.size()) / s;
}

void bm_paired(benchmark::State& state) {
    const int members = int(state.range(0));
    team->active = members;
    vek_orsek_state other = model->new_state();
    std::vector<double> t;
    int32_t word = 200;
    for (auto _ : state) {
        keep_room(*model);
        if (other.pos >= 256) other.pos = 0;
        double t0 = now_s();
        model->step2(word, nullptr, true, other, word + 1, nullptr, true);
        t.push_back(now_s() - t0);
        word = (word * 31 + 7) % (model->n_vocab - 1);
    }
    const double s = median(t);
    median_s["paired_" + std::to_string(members)] = s;
    state.counters["ms"] = s * 1e3;
}

// A plain streaming read of 1 GiB split over the active members: the memory bandwidth a step can have.
std::atomic<uint64_t> sink{0};
void bm_stream(benchmark::State& state) {
    const int members = int(state.range(0));
    const uint64_t bytes = uint64_t(1) << 30;
    void* buf = vek_big_alloc(bytes);
    if (!buf) {
        state.SkipWithError("no memory for the streaming read");
        return;
    }
    team->active = members;
    team->run([&](int32_t i) {
        uint64_t lo = bytes / 4096 * uint64_t(i) / uint64_t(members) * 4096;
        uint64_t hi = bytes / 4096 * uint64_t(i + 1) / uint64_t(members) * 4096;
        std::memset(static_cast<char*>(buf) + lo, i + 1, hi - lo);
    });
    std::vector<double> t;
    for (auto _ : state) {
        double t0 = now_s();
        team->run([&](int32_t i) {
            uint64_t lo = bytes / 128 * uint64_t(i) / uint64_t(members) * 128;
            uint64_t hi = bytes / 128 * uint64_t(i + 1) / uint64_t(members) * 128;
            const char* b = static_cast<const char*>(buf);
            __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
            for (uint64_t k = lo; k < hi; k += 128) {
                a0 = _mm256_add_epi64(a0, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k)));
                a1 = _mm256_add_epi64(a1, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k + 32)));
                a2 = _mm256_add_epi64(a2, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k + 64)));
                a3 = _mm256_add_epi64(a3, _mm256_load_si256(reinterpret_cast<const __m256i*>(b + k + 96)));
            }
            __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
            sink.fetch_add(uint64_t(_mm256_extract_epi64(s, 0) ^ _mm256_extract_epi64(s, 3)), std::memory_order_relaxed);
        });
        t.push_back(now_s() - t0);
    }
    vek_big_free(buf);
    const double s = median(t);
    median_s["stream_" + std::to_string(members)] = double(bytes) / s;   // bytes per second
    state.counters["GB/s"] = double(bytes) / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    cores = int(std::max(1u, std::thread::hardware_concurrency()));
    benchmark::Initialize(&argc, argv);
    const std::string path = model_path();
    if (!ensure_model(path)) return 1;
    static vek_team the_team;
    const int members = std::min(cores, 8);
    the_team.start(members);
    team = &the_team;
    static vek_orsek o;
    if (!o.load(path, members, 4096, team)) return 1;
    model = &o;

    const int counts[] = {1, 2, 4, 8};
    for (int m : counts) {
        if (m > cores) continue;   // members above the core count are skipped
        benchmark::RegisterBenchmark("stream", bm_stream)->Arg(m)->Iterations(8)->UseRealTime();
        for (int sc : {1, 0})
            benchmark::RegisterBenchmark("step", bm_step)->Args({m, sc})->MinTime(1.0)->UseRealTime();
    }
    const int m4 = std::min(4, cores);
    benchmark::RegisterBenchmark("paired", bm_paired)->Arg(m4)->MinTime(1.0)->UseRealTime();
    benchmark::RegisterBenchmark("batch", bm_batch)->Arg(1)->MinTime(2.0)->UseRealTime();
    if (m4 > 1) benchmark::RegisterBenchmark("batch", bm_batch)->Arg(m4)->MinTime(2.0)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto get = [](const std::string& k) { return median_s.count(k) ? median_s[k] : 0.0; };
    std::printf("cores %d\n", cores);
    std::printf("table_mb_step %.1f\n", double(table_bytes(false)) / 1048576.0);
    std::printf("table_mb_step_scores %.1f\n", double(table_bytes(true)) / 1048576.0);
    for (int m : counts) {
        if (m > cores) continue;
        const double bw = get("stream_" + std::to_string(m));
        std::printf("stream_gbs_%d %.2f\n", m, bw / 1e9);
        for (bool sc : {true, false}) {
            const double s = get("step_" + std::to_string(m) + (sc ? "_scores" : ""));
            const double bound = bw > 0 ? double(table_bytes(sc)) / bw : 0;
            std::printf("step_ms_%d%s %.3f\n", m, sc ? "_scores" : "", s * 1e3);
            std::printf("step_ratio_%d%s %.3f\n", m, sc ? "_scores" : "", s > 0 ? bound / s : 0.0);
        }
    }
    const double step4 = get("step_" + std::to_string(m4) + "_scores");
    const double step4_plain = get("step_" + std::to_string(m4));
    const double bound4 = get("stream_" + std::to_string(m4)) > 0
                              ? double(table_bytes(true)) / get("stream_" + std::to_string(m4))
                              : 0;
    const double row4 = get("batch_" + std::to_string(m4));
    const double pair4 = get("paired_" + std::to_string(m4));
    std::printf("batch_rows_per_s_1 %.1f\n", get("batch_1") > 0 ? 1.0 / get("batch_1") : 0.0);
    std::printf("batch_rows_per_s_%d %.1f\n", m4, row4 > 0 ? 1.0 / row4 : 0.0);
    std::printf("paired_ms_%d %.3f\n", m4, pair4 * 1e3);
    std::printf("step_ratio_4 %.3f\n", step4 > 0 ? bound4 / step4 : 0.0);
    std::printf("batch_speedup %.2f\n", row4 > 0 ? step4_plain / row4 : 0.0);
    std::printf("paired_cost %.3f\n", step4 > 0 ? pair4 / step4 : 0.0);
    return 0;
}
