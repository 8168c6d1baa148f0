// Speed of Orsek's word list: encoding mixed English and Korean text, and one long piece without a
// break against the plain merge loop that rescans the piece after every merge.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gguf.h"
#include "maker/words_maker.h"
#include "orsek/words.h"

namespace {

const vek_words& words() {
    // Made once in memory, with no file: the maker fills a GGUF image, which is parsed and then
    // loaded. The benchmarks and main share the one list.
    static const vek_words w = [] {
        gguf_writer gw;
        maker_add_words(gw, 1, 32768);
        std::vector<uint8_t> bytes = gw.to_bytes();
        std::string err;
        auto g = gguf_init_from_memory(bytes.data(), bytes.size(), err);
        vek_words v;
        // The null test must come first, since a failed parse leaves nothing to dereference.
        if (!g || !v.load(*g)) {
            std::fprintf(stderr, "bench_words: cannot make the word list: %s\n", err.c_str());
            std::exit(1);
        }
        return v;
    }();
    return w;
}

// About 1 MB of interpreter-like text: sentences in both languages with numbers and punctuation.
const std::string& mixed_text() {
    static const std::string t = [] {
        const char* lines[] = {
            "Good morning, everyone. Thank you for coming to today's meeting.\n",
            "안녕하세요, 여러분. 오늘 회의에 와 주셔서 감사합니다.\n",
            "The company was founded in 1998 and now has more than 300 people.\n",
            "회사는 1998년에 설립되었고 지금은 300명이 넘는 직원이 있습니다.\n",
            "Could you please repeat the question? I didn't hear it clearly.\n",
            "질문을 다시 한번 말씀해 주시겠어요? 잘 듣지 못했습니다.\n",
        };
        std::string s;
        // Only whole lines are added, so the text passes 1,048,576 bytes by less than one line and
        // no Korean letter is cut.
        for (size_t i = 0; s.size() < (1u << 20); ++i) s += lines[i % std::size(lines)];
        return s;
    }();
    return t;
}

// The plain merge loop over one piece's bytes (a rescan after every merge).
size_t plain_merge(const vek_words& w, const std::string& piece) {
    std::vector<int32_t> e;
    // Starts with one id per byte, so a Korean letter enters as three ids.
    for (unsigned char b : piece) e.push_back(w.byte_ids[b]);
    // Each pass makes one merge and shortens the list by one. A piece of n bytes takes up to n - 1
    // passes over a shrinking list, so the cost grows with the square of n.
    while (e.size() > 1) {
        int best = INT_MAX;
        size_t at = SIZE_MAX;
        int32_t merged = -1;
        for (size_t i = 0; i + 1 < e.size(); ++i) {
            if (e[i] < 0 || e[i + 1] < 0) continue;
            // The key holds the left id in the high 32 bits and the right id in the low ones: ids
            // 1 and 2 give 4294967298. The casts to uint32_t stop a sign from spreading into the
            // other half.
            auto m = w.merges.find(((uint64_t)(uint32_t)e[i] << 32) | (uint32_t)e[i + 1]);
            // The lowest rank wins. The strict comparison keeps the leftmost pair when ranks are
            // equal.
            if (m != w.merges.end() && m->second.first < best) {
                best = m->second.first;
                at = i;
                merged = m->second.second;
            }
        }
        if (at == SIZE_MAX) break;
        // The merged id takes the left place and the right one is removed: if 6 and 7 merge into
        // 9, [5, 6, 7] becomes [5, 9].
        e[at] = merged;
        e.erase(e.begin() + (ptrdiff_t)at + 1);
    }
    return e.size();
}

std::string long_piece(size_t n) {
    std::string s;
    // Mixes the six letters with no space or punctuation: the first nine bytes are "theosteao",
    // and the pattern then repeats.
    for (size_t i = 0; i < n; ++i) s += "theaos"[(i * 7 + i / 3) % 6];
    return s;
}

void BM_encode_mixed(benchmark::State& st) {
    const vek_words& w = words();
    const std::string& t = mixed_text();
    for (auto _ : st) benchmark::DoNotOptimize(w.encode(t));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_encode_mixed)->Unit(benchmark::kMillisecond);

void BM_encode_prompt_mixed(benchmark::State& st) {
    const vek_words& w = words();
    // The cut is at 65,536 bytes, not characters. The markers around it are part of t, so they
    // count in the reported bytes too.
    std::string t = "<|startoftext|><|im_start|>system\nPlease translate.<|im_end|>\n<|im_start|>user\n" +
                    mixed_text().substr(0, 1 << 16) + "<|im_end|>\n<|im_start|>assistant\n<think></think>";
    for (auto _ : st) benchmark::DoNotOptimize(w.encode_prompt(t));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
BENCHMARK(BM_encode_prompt_mixed)->Unit(benchmark::kMillisecond);

void BM_encode_long_piece(benchmark::State& st) {
    const vek_words& w = words();
    std::string t = long_piece((size_t)st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(w.encode(t));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
// Lengths ten times apart show how the time grows: about tenfold per step for linear work, a
// hundredfold for quadratic.
BENCHMARK(BM_encode_long_piece)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_plain_merge_long_piece(benchmark::State& st) {
    const vek_words& w = words();
    std::string t = long_piece((size_t)st.range(0));
    for (auto _ : st) benchmark::DoNotOptimize(plain_merge(w, t));
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)t.size());
}
// Stops at 10,000 bytes because of the quadratic rescan: that length can already need about 50
// million pair lookups, and 100,000 about 5 billion.
BENCHMARK(BM_plain_merge_long_piece)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Best of `reps` runs of f, in seconds.
template <class F>
double best_seconds(int reps, F&& f) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The list and the text are fetched before any timing, so building them is not part of the
    // measured runs.
    const vek_words& w = words();
    const std::string& t = mixed_text();
    double s_mixed = best_seconds(5, [&] { benchmark::DoNotOptimize(w.encode(t)); });
    std::string piece = long_piece(10000);
    double s_long = best_seconds(5, [&] { benchmark::DoNotOptimize(w.encode(piece)); });
    double s_plain = best_seconds(2, [&] { benchmark::DoNotOptimize(plain_merge(w, piece)); });
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    std::printf("long_piece_10000_ms %.3f\n", s_long * 1e3);
    // Both times are for the same 10,000-byte piece, so their ratio compares the merging methods
    // directly.
    std::printf("long_piece_speedup_vs_plain_merge %.1f\n", s_plain / s_long);
    // Here a megabyte is 1,048,576 bytes: that much text in 0.5 s would print 2.00.
    std::printf("encode_mb_per_s %.2f\n", (double)t.size() / (1 << 20) / s_mixed);
    return 0;
}
