// Orsek's passes on the full-size synthetic model (n_embd 2048, 16 layers of which 6 attention, n_ff 8192,
// 65,536 words): per-token steps with and without word scores at 1, 2, 4 and 8 members, batch rows per
// second against per-token steps, a paired step against a single one, and a streaming read of 512 MiB
// after every step that turns the step's table bytes into a bandwidth-bound time. Each ratio's two sides
// are measured in turn within one benchmark, so a busy machine slows both alike. Ends with "metric value"
// lines; the headline ones are step_ratio_4, batch_speedup and paired_cost. Last,
// orsek_step_oversubscribed_ratio: the median step with scores beside twice as many busy threads as cores
// over the best quiet step, at 4 members (or fewer), and orsek_batch_oversubscribed_ratio, the same for a
// 64-row batch chunk.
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
#include "orsek/orsek.h"
#include "support/busy_threads.h"
#include "support/stream_read.h"
#include "runtime/team_sizer.h"

namespace {

vek_orsek* model = nullptr;
vek_team* team = nullptr;
int cores = 1;
std::map<std::string, double> median_s;  // per benchmark: median seconds of one iteration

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

// A plain streaming read of a buffer (larger than the caches) split over the active members: the memory
// bandwidth a step can have. It runs alternately with the steps, so both meet the same machine load.
constexpr uint64_t stream_bytes = uint64_t(512) << 20;
void* stream_buf = nullptr;
std::atomic<uint64_t> sink{0};

double stream_read() {
    const int32_t members = team->active();
    const double t0 = now_s();
    bench_stream_read(*team, stream_buf, stream_bytes, members, sink);
    return now_s() - t0;
}

// Per-token steps, each followed by a streaming read.
void bm_step(benchmark::State& state) {
    const int members = int(state.range(0));
    const bool scores = state.range(1) != 0;
    team->set_active(members);
    std::vector<double> t, r;
    int32_t word = 100;
    for (auto _ : state) {
        keep_room(*model);
        double t0 = now_s();
        model->step(word, nullptr, scores);
        t.push_back(now_s() - t0);
        r.push_back(stream_read());
        word = (word * 31 + 7) % model->n_vocab;
    }
    const std::string key = std::to_string(members) + (scores ? "_scores" : "");
    const double s = median(t), bw = double(stream_bytes) / median(r);
    median_s["step_" + key] = s;
    median_s["stream_" + key] = bw;
    state.counters["ms"] = s * 1e3;
    state.counters["GB/s"] = double(table_bytes(scores)) / s / 1e9;
    state.counters["read_GB/s"] = bw / 1e9;
}

// A batch of 64 rows, then four per-token steps without scores, in turn.
void bm_batch(benchmark::State& state) {
    const int members = int(state.range(0));
    team->set_active(members);
    std::vector<int32_t> ids(64);
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = int32_t((i * 7919 + 13) % size_t(model->n_vocab));
    std::vector<double> t, single;
    for (auto _ : state) {
        model->reset();
        double t0 = now_s();
        model->step_batch(ids.data(), nullptr, int32_t(ids.size()), false, nullptr);
        t.push_back((now_s() - t0) / double(ids.size()));
        for (int i = 0; i < 4; ++i) {
            t0 = now_s();
            model->step(ids[size_t(i)], nullptr, false);
            single.push_back(now_s() - t0);
        }
    }
    const double row = median(t), one = median(single);
    median_s["batch_" + std::to_string(members)] = row;
    median_s["batch_single_" + std::to_string(members)] = one;
    state.counters["rows/s"] = 1.0 / row;
    state.counters["speedup"] = one / row;
}

// A paired step (both conversations with word scores) and a single step with scores, in turn.
void bm_paired(benchmark::State& state) {
    const int members = int(state.range(0));
    team->set_active(members);
    vek_orsek_state other = model->new_state();
    std::vector<double> t, single;
    int32_t word = 200;
    for (auto _ : state) {
        keep_room(*model);
        if (other.pos >= 256) other.pos = 0;
        double t0 = now_s();
        model->step(word, nullptr, true);
        single.push_back(now_s() - t0);
        t0 = now_s();
        model->step2(word, nullptr, true, other, word + 1, nullptr, true);
        t.push_back(now_s() - t0);
        word = (word * 31 + 7) % (model->n_vocab - 1);
    }
    const double s = median(t), one = median(single);
    median_s["paired_" + std::to_string(members)] = s;
    median_s["paired_single_" + std::to_string(members)] = one;
    state.counters["ms"] = s * 1e3;
    state.counters["cost"] = s / one;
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
    static vek_team_sizer watch(the_team, false);  // the live loop's spin policy under load
    static vek_orsek o;
    if (!o.load(path, members, 4096, team)) return 1;
    model = &o;

    stream_buf = vek_big_alloc(stream_bytes);
    if (!stream_buf) return 1;
    std::memset(stream_buf, 1, stream_bytes);

    const int counts[] = {1, 2, 4, 8};
    for (int m : counts) {
        if (m > cores) continue;  // members above the core count are skipped
        for (int sc : {1, 0}) benchmark::RegisterBenchmark("step", bm_step)->Args({m, sc})->MinTime(1.5)->UseRealTime();
    }
    const int m4 = std::min(4, cores);
    benchmark::RegisterBenchmark("paired", bm_paired)->Arg(1)->MinTime(2.0)->UseRealTime();
    if (m4 > 1) benchmark::RegisterBenchmark("paired", bm_paired)->Arg(m4)->MinTime(2.0)->UseRealTime();
    benchmark::RegisterBenchmark("batch", bm_batch)->Arg(1)->MinTime(3.0)->UseRealTime();
    if (m4 > 1) benchmark::RegisterBenchmark("batch", bm_batch)->Arg(m4)->MinTime(3.0)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The per-token step with word scores at m4 members beside twice as many busy threads as cores:
    // its median of 9 over its best quiet time (of 9).
    team->set_active(m4);
    auto timed_step = [&](int32_t word) {
        keep_room(*model);
        const double t0 = now_s();
        model->step(word, nullptr, true);
        return now_s() - t0;
    };
    double quiet = 1e30;
    for (int i = 0; i < 9; ++i) quiet = std::min(quiet, timed_step(300 + i));
    std::vector<double> busy;
    {
        const bench_busy_threads load(2 * cores);
        for (int i = 0; i < 9; ++i) busy.push_back(timed_step(400 + i));
    }
    std::printf("%d members: a step with scores quiet %.2f ms, beside %d busy threads median %.2f ms\n", m4,
                quiet * 1e3, 2 * cores, median(busy) * 1e3);

    // A 64-row batch chunk the same way: its median of 9 beside the busy threads over its best quiet
    // time (of 5).
    std::vector<int32_t> chunk(64);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = int32_t((i * 7919 + 29) % size_t(model->n_vocab));
    auto timed_chunk = [&] {
        model->reset();
        const double t0 = now_s();
        model->step_batch(chunk.data(), nullptr, int32_t(chunk.size()), false, nullptr);
        return now_s() - t0;
    };
    double chunk_quiet = 1e30;
    for (int i = 0; i < 5; ++i) chunk_quiet = std::min(chunk_quiet, timed_chunk());
    std::vector<double> chunk_busy;
    {
        const bench_busy_threads load(2 * cores);
        for (int i = 0; i < 9; ++i) chunk_busy.push_back(timed_chunk());
    }
    std::printf("%d members: a 64-row chunk quiet %.1f ms, beside %d busy threads median %.1f ms\n", m4,
                chunk_quiet * 1e3, 2 * cores, median(chunk_busy) * 1e3);

    auto get = [](const std::string& k) { return median_s.count(k) ? median_s[k] : 0.0; };
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("cores %d\n", cores);
    std::printf("table_mb_step %.1f\n", double(table_bytes(false)) / 1048576.0);
    std::printf("table_mb_step_scores %.1f\n", double(table_bytes(true)) / 1048576.0);
    for (int m : counts) {
        if (m > cores) continue;
        for (bool sc : {true, false}) {
            const std::string key = std::to_string(m) + (sc ? "_scores" : "");
            const double s = get("step_" + key), bw = get("stream_" + key);
            std::printf("stream_gbs_%s %.2f\n", key.c_str(), bw / 1e9);
            std::printf("step_ms_%s %.3f\n", key.c_str(), s * 1e3);
            std::printf("step_ratio_%s %.3f\n", key.c_str(), ratio(ratio(double(table_bytes(sc)), bw), s));
        }
    }
    const std::string k4 = std::to_string(m4);
    std::printf("batch_rows_per_s_1 %.1f\n", ratio(1.0, get("batch_1")));
    std::printf("batch_rows_per_s_%s %.1f\n", k4.c_str(), ratio(1.0, get("batch_" + k4)));
    std::printf("paired_cost_1 %.3f\n", ratio(get("paired_1"), get("paired_single_1")));
    std::printf("paired_ms_%s %.3f\n", k4.c_str(), get("paired_" + k4) * 1e3);
    std::printf("step_ratio_4 %.3f\n", ratio(ratio(double(table_bytes(true)), get("stream_" + k4 + "_scores")),
                                             get("step_" + k4 + "_scores")));
    std::printf("batch_speedup %.2f\n", ratio(get("batch_single_" + k4), get("batch_" + k4)));
    std::printf("paired_cost %.3f\n", ratio(get("paired_" + k4), get("paired_single_" + k4)));
    std::printf("orsek_step_oversubscribed_ratio %.2f\n", median(busy) / quiet);
    std::printf("orsek_batch_oversubscribed_ratio %.2f\n", median(chunk_busy) / chunk_quiet);
    return 0;
}
