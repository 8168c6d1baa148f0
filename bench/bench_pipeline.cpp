// The interpreter's hearing speed: 60 s of speech-like sound replayed through push as fast as the loop
// takes it, with full-size synthetic Orsek and ears on a team of 4; the headline is the seconds of
// sound heard per second spent hearing (ears, rows, prompts and written word pieces).
//
// Sound: the raw 16 kHz mono float file named by MORVEL_PIPELINE_F32 (bench/pipeline.sh speaks one
// with espeak-ng), looped to 60 s; without it, bursts of speech-band noise with pauses.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "live/live.h"
#include "maker/maker.h"

namespace {

constexpr int32_t members = 4;
constexpr double sound_seconds = 60.0;

std::vector<float> noise(size_t n, float amplitude, uint32_t& x) {
    std::vector<float> v(n);
    for (float& s : v) {
        x = x * 1664525u + 1013904223u;
        s = amplitude * (float(x >> 8) / float(1u << 24) * 2.0f - 1.0f);
    }
    return v;
}

// The replayed sound: 60 s of speech, then 2 s of room noise so that the last piece is cut.
std::vector<float> make_sound() {
    std::vector<float> speech;
    if (const char* path = std::getenv("MORVEL_PIPELINE_F32")) {
        std::ifstream in(path, std::ios::binary);
        in.seekg(0, std::ios::end);
        const std::streamoff bytes = in.tellg();
        if (in && bytes > 0 && bytes % 4 == 0 && bytes < (std::streamoff(1) << 31)) {
            speech.resize(size_t(bytes / 4));
            in.seekg(0);
            in.read(reinterpret_cast<char*>(speech.data()), bytes);
            if (!in) speech.clear();
        }
        if (speech.empty()) std::fprintf(stderr, "bench_pipeline: cannot read %s; using noise bursts\n", path);
    }
    uint32_t x = 12345;
    std::vector<float> out;
    const size_t want = size_t(sound_seconds * 16000);
    if (speech.empty()) {
        // Bursts of 1.2 to 3 s with pauses of 0.4 to 0.9 s, like sentences with breaths between.
        while (out.size() < want) {
            const size_t talk = size_t((1.2 + double(x % 1800) / 1000) * 16000);
            auto s = noise(talk, 0.2f, x);
            out.insert(out.end(), s.begin(), s.end());
            const size_t rest = size_t((0.4 + double(x % 500) / 1000) * 16000);
            auto q = noise(rest, 0.0005f, x);
            out.insert(out.end(), q.begin(), q.end());
        }
    } else {
        while (out.size() < want) out.insert(out.end(), speech.begin(), speech.end());
    }
    out.resize(want);
    auto tail = noise(32000, 0.0005f, x);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

bool make_models(const std::string& dir, std::string& orsek, std::string& mm) {
    std::filesystem::create_directories(dir);
    // "plain": the random weights then never pick special words, so heard pieces are ordinary words
    // (its own name, so a file written before the option is not taken for one).
    orsek = dir + "/orsek-plain.gguf";
    mm = dir + "/orsek-mm.gguf";
    for (const auto& [kind, path] : {std::pair<std::string, std::string>{"orsek", orsek}, {"ears", mm}}) {
        if (std::filesystem::exists(path)) continue;
        maker_args a;
        a.out = path + ".part";
        a.size = "full";
        a.seed = 1;
        if (kind == "orsek") a.opts["plain"] = "1";
        std::string err;
        if (!maker_run(kind, a, err)) {
            std::fprintf(stderr, "bench_pipeline: %s\n", err.c_str());
            return false;
        }
        std::filesystem::rename(a.out, path);
    }
    return true;
}

void BM_push_level(benchmark::State& st) {
    std::vector<float> s(1600, 0.1f);
    for (auto _ : st) benchmark::DoNotOptimize(morvel_push_level(s.data(), s.size()));
    st.SetItemsProcessed(int64_t(st.iterations()) * 1600);
}
BENCHMARK(BM_push_level);

struct result {
    double heard_s = 0, hearing_s = 0, wall_s = 0;
    int pieces = 0;
    bool ok = false;
};

result replay(const std::string& orsek, const std::string& mm) {
    result res;
    morvel_live live;
    // A voice folder the scripted engine accepts; English is heard, so it never speaks.
    if (!live.load(orsek, mm, members, "bench-voice", "", true)) {
        std::fprintf(stderr, "bench_pipeline: %s\n", live.error.c_str());
        return res;
    }
    live.english_heard = true;
    const std::vector<float> sound = make_sound();

    std::mutex m;
    std::vector<std::string> logs;
    double heard_until = 0;
    std::regex heard_re(R"(^heard ([0-9.]+)-([0-9.]+) s)");
    morvel_events ev;
    ev.on_log = [&](const std::string& line) {
        std::lock_guard l(m);
        logs.push_back(line);
        std::smatch sm;
        if (std::regex_search(line, sm, heard_re)) {
            const double a = std::stod(sm[1]), b = std::stod(sm[2]);
            res.heard_s += b - a;
            heard_until = std::max(heard_until, b);
            ++res.pieces;
        }
    };
    std::atomic<bool> stop{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread loop([&] { live.run(ev, stop); });

    // Feed 0.1 s at a time whenever the loop has taken what was there.
    const size_t chunk = 1600;
    for (size_t at = 0; at < sound.size();) {
        bool empty;
        {
            std::lock_guard l(live.audio_mutex);
            empty = live.samples.empty();
        }
        if (!empty) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const size_t n = std::min(chunk, sound.size() - at);
        live.push(sound.data() + at, n);
        at += n;
    }
    // Wait until the pieces up to the end of the speech are heard.
    for (int i = 0; i < 600000; ++i) {
        {
            std::lock_guard l(m);
            if (heard_until >= sound_seconds - 3.0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    loop.join();
    res.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::regex whole_re(R"(ears ([0-9.]+) s \(.*hearing ([0-9.]+) s = )");
    for (const std::string& l : logs) {
        if (l.rfind("time, the whole ", 0) != 0) continue;
        std::fprintf(stderr, "%s\n", l.c_str());
        std::smatch sm;
        if (std::regex_search(l, sm, whole_re)) {
            res.hearing_s = std::stod(sm[1]) + std::stod(sm[2]);
            res.ok = true;
        }
    }
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const int32_t cores = morvel_processors();
    std::printf("cores %d\n", cores);
    if (cores < members) {
        std::printf("skipped: %d members need at least %d processors\n", members, members);
        return 0;
    }
    const std::filesystem::path here = std::filesystem::absolute(argv[0]).parent_path();
    std::string orsek, mm;
    if (!make_models((here / "bench-models").string(), orsek, mm)) return 1;
    const result r = replay(orsek, mm);
    if (!r.ok || r.hearing_s <= 0) {
        std::printf("bench_pipeline: no timing report\n");
        return 1;
    }
    std::printf("members %d\n", members);
    std::printf("pieces %d\n", r.pieces);
    std::printf("sound_heard_s %.1f\n", r.heard_s);
    std::printf("hearing_compute_s %.1f\n", r.hearing_s);
    std::printf("wall_s %.1f\n", r.wall_s);
    std::printf("hear_x_realtime %.2f\n", r.heard_s / r.hearing_s);
    return 0;
}
