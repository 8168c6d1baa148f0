// Speed of the Gemma 4 model's one-position step (with word scores) on the maker's full-size file, at 1,
// 2, 4 and 8 members (counts above the cores are skipped), against a streaming read of as many bytes as
// the step's tables hold, measured in the same run at the same member count. Headline:
// gemma_step_ratio_4 = streaming-read time / step time at 4 members (1.0 would be bandwidth-bound).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <unistd.h>

#include "gemma/gemma4.h"
#include "maker/maker.h"
#include "runtime/team.h"
#include "support/stream_read.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

}  // namespace

int main() {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    std::printf("cores %d\n", cores);
    const std::string path = (std::filesystem::temp_directory_path() / ("gemma_bench_" + std::to_string(getpid()) + ".gguf")).string();
    maker_args a;
    a.out = path;
    a.size = "full";
    a.seed = 3;
    std::string err;
    auto t0 = clock_type::now();
    if (!maker_run("gemma", a, err)) {
        std::printf("cannot write the model file: %s\n", err.c_str());
        return 1;
    }
    std::printf("wrote the full-size file in %.1f s\n", seconds_since(t0));

    vek_team team;
    team.start(std::min(cores, 8));
    vek_gemma4 m;
    const bool loaded = m.load(path, 0, 4096, &team);
    std::filesystem::remove(path);
    if (!loaded) {
        std::printf("cannot load: %s\n", m.error.c_str());
        return 1;
    }
    const uint64_t bytes = m.layout_bytes;  // every table is read once per step with word scores
    void* buf = vek_big_alloc(bytes);
    if (!buf) return 1;
    std::memset(buf, 1, bytes);
    std::atomic<uint64_t> sink{0};
    std::map<int, double> ratio;
    int word = 100;
    for (int members : {1, 2, 4, 8}) {
        if (members > cores || members > team.members) continue;
        team.active = members;
        for (int i = 0; i < 4; ++i) m.step(word++ % m.n_words, true);  // warm up
        double step = 1e30, read = 1e30;
        for (int i = 0; i < 8; ++i) {
            const auto s0 = clock_type::now();
            m.step(word++ % m.n_words, true);
            step = std::min(step, seconds_since(s0));
            const auto r0 = clock_type::now();
            bench_stream_read(team, buf, bytes, members, sink);
            read = std::min(read, seconds_since(r0));
        }
        ratio[members] = read / step;
        std::printf("%d member(s): step %.2f ms, streaming read of its %.0f MiB %.2f ms (%.1f GB/s), ratio %.2f\n",
                    members, step * 1e3, double(bytes) / 1048576.0, read * 1e3, double(bytes) / read / 1e9,
                    ratio[members]);
    }
    vek_big_free(buf);
    for (const auto& [members, r] : ratio) std::printf("gemma_step_ratio_%d %.3f\n", members, r);
    if (!ratio.count(4)) std::printf("gemma_step_ratio_4 skipped (fewer than 4 cores)\n");
    return 0;
}
