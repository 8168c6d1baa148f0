// Speed of the voice engine's text normaliser on a 10,000-character mixed English text with every rule
// on. Prints "normalise_mb_per_s" (megabytes of input per second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "preprocess/normalize.h"

namespace {

// Whole pieces are appended in turn until the count reaches 10,000, so the text ends on a piece
// boundary and can run a little past that length.
std::string mixed_text() {
    const std::string pieces[] = {
        "The meeting on Jan. 5 starts at 10:30 (room 4B); bring the \u201creport\u201d. ",
        "Prices rose 3.5% to $1,250.00 \u2014 about \u20ac1 234 567 in total. ",
        "Write to info@example.com or visit www.example.com/news for details. ",
        "It was 20\u00b0C outside, the area is 50 m\u00b2 and x \u2264 5 \u00b1 0.1. ",
        "Rated \u2605\u2605\u2605\u2605\u2606 by 1,024 users \u2764\ufe0f and/or their friends! ",
        "Lt Col. Smith said: \u201cWe\u2019re ready\u2026\u201d Call +44 20 7946 0958 today. ",
        "Caf\u00e9 na\u00efve \u0101 \u014d \u03b1 \u03b2 \u03c0 \u2211 \u221a2 ~5 *3 A++ x@y. ",
    };
    std::string text;
    size_t chars = 0;
    for (size_t i = 0; chars < 10000; ++i) {
        const std::string& p = pieces[i % 7];
        text += p;
        // Counts characters, not bytes: UTF-8 continuation bytes have the top bits 10 and are
        // skipped. The euro sign, E2 82 AC, adds three bytes to the text but one to the count.
        for (unsigned char c : p) chars += (c & 0xC0) != 0x80;
    }
    return text;
}

const std::string& text() {
    static const std::string t = mixed_text();
    return t;
}

void BM_normalise(benchmark::State& state) {
    using namespace stts::preprocess;
    for (auto _ : state) {
        std::string out = normalize_text(text(), Lang::En, stts::rewrite::Rules::all());
        benchmark::DoNotOptimize(out);
    }
    // size() is in bytes, so the rate is for UTF-8 input bytes and not for the 10,000 characters.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_normalise)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    benchmark::RunSpecifiedBenchmarks();
    // The headline figure, measured again as the best of several rounds.
    using clock = std::chrono::steady_clock;
    // Larger than any real round, so the first round replaces it. Taking the minimum also drops a
    // round that was disturbed or had to build the text first.
    double best = 1e30;
    for (int round = 0; round < 20; ++round) {
        const auto t0 = clock::now();
        std::string out = stts::preprocess::normalize_text(text(), stts::preprocess::Lang::En,
                                                           stts::rewrite::Rules::all());
        benchmark::DoNotOptimize(out);
        best = std::min(best, std::chrono::duration<double>(clock::now() - t0).count());
    }
    // Bytes over seconds over a million: 12,000 bytes in 0.001 s would print 12.00.
    std::printf("normalise_mb_per_s %.2f\n", text().size() / best / 1e6);
    return 0;
}
