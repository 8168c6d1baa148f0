// What checking staged update files costs at a start: hashing a file with SHA-256 (from the page cache,
// so the processor's part alone; a cold disk only adds to it), against a check remembered by the file's
// stamp. Headlines: MB/s of hashing, the seconds a start would spend hashing a full staged update of
// 6 GB (Gemma, Whisper, Orsek and the voice), the microseconds of a remembered check, and their ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/update.h"
#include "app/update_stage.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t file_bytes = size_t(256) << 20;
constexpr double full_update_bytes = 6e9;

struct staged_file {
    fs::path dir = fs::temp_directory_path() / ("morvel_bench_staged_" + std::to_string(getpid()));
    std::string path = (dir / "gemma.gguf").string();
    entry e;
    staged_file() {
        fs::create_directories(dir);
        std::string block(size_t(1) << 20, '\0');
        uint32_t x = 1;
        std::ofstream out(path, std::ios::binary);
        for (size_t done = 0; done < file_bytes; done += block.size()) {
            for (char& c : block) c = char((x = x * 1103515245u + 12345u) >> 24);
            out.write(block.data(), std::streamsize(block.size()));
        }
        out.close();
        e = {"gemma.gguf", file_sha(path), "/download/update/gemma.gguf", int64_t(file_bytes), {}};
    }
    ~staged_file() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

staged_file& file() {
    static staged_file f;
    return f;
}

double hash_mb_per_s = 0, remembered_us = 0;

void BM_hash(benchmark::State& state) {
    staged_file& f = file();
    double seconds = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::string sha = file_sha(f.path);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (sha != f.e.sha) state.SkipWithError("the file changed");
        ++n;
    }
    hash_mb_per_s = double(file_bytes) * double(n) / seconds / 1e6;
    state.counters["MB_per_s"] = hash_mb_per_s;
}

void BM_remembered(benchmark::State& state) {
    staged_file& f = file();
    {
        morvel_staged_checks first(f.dir.string());
        if (!first.check(f.path, f.e)) state.SkipWithError("the file is not the listed one");
        first.save();
    }
    double seconds = 0;
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        morvel_staged_checks checks(f.dir.string());  // a start: the record read, the file looked at
        const bool ok = checks.check(f.path, f.e);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok || checks.hashed != 0) state.SkipWithError("not remembered");
        ++n;
    }
    remembered_us = seconds / double(n) * 1e6;
    state.counters["us"] = remembered_us;
}

}  // namespace

BENCHMARK(BM_hash)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_remembered)->Iterations(200)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("cores %u\n", std::thread::hardware_concurrency());
    std::printf("sha256_mb_per_s %.0f\n", hash_mb_per_s);
    if (hash_mb_per_s > 0) std::printf("start_hash_s_6gb %.2f\n", full_update_bytes / 1e6 / hash_mb_per_s);
    std::printf("remembered_check_us %.1f\n", remembered_us);
    if (remembered_us > 0 && hash_mb_per_s > 0)
        std::printf("hash_over_remembered_per_file %.0f\n", double(file_bytes) / hash_mb_per_s / remembered_us);
    return 0;
}
