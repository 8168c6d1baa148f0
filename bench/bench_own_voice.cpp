// Speed of Orsek's own voice on full-size synthetic models (Orsek 2048 wide with 16 layers, the code
// generator and the codec decoder at their full shapes): milliseconds per 80 ms audio frame for the code
// generator with sampling, Orsek's feedback step and the codec decoder, at 4 members (and 1 for the
// speed-up). Headline: own_voice_x_realtime, 80 ms of sound over the milliseconds one frame takes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orsek/codec.h"
#include "maker/maker.h"
#include "orsek/orsek.h"
#include "orsek/talk.h"
#include "runtime/team.h"
#include "orsek/voice.h"
#include "orsek/words.h"

namespace {

namespace fs = std::filesystem;

int cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const fs::path& model_dir() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("morvel_bench_own_voice_" + std::to_string(getpid()));
        fs::create_directories(d);
        std::string err;
        maker_args a;
        a.size = "full";
        a.seed = 1;
        // The word table only serves word scores, which the feedback step does not compute: a short
        // word list keeps the file quick to write without changing the step's work.
        a.opts["vocab"] = "4096";
        a.out = (d / "orsek.gguf").string();
        if (!maker_run("orsek", a, err)) {
            std::fprintf(stderr, "bench_own_voice: cannot write Orsek: %s\n", err.c_str());
            std::exit(1);
        }
        a.opts.clear();
        a.out = (d / "voice.gguf").string();
        if (!maker_run("voice", a, err)) {
            std::fprintf(stderr, "bench_own_voice: cannot write the voice: %s\n", err.c_str());
            std::exit(1);
        }
        return d;
    }();
    return dir;
}

// Orsek, the word list, the generator and the decoder on one team of n members.
struct models {
    vek_team team;
    vek_orsek lm;
    vek_words words;
    vek_voice voice;
    vek_codec codec;

    explicit models(int n) {
        team.start(n);
        const std::string mm = (model_dir() / "voice.gguf").string();
        if (!lm.load((model_dir() / "orsek.gguf").string(), n, 4096, &team) || !words.load(lm.file) ||
            !voice.load(mm, n, &team) || !codec.load(mm, n, &team)) {
            std::fprintf(stderr, "bench_own_voice: the models do not load\n");
            std::exit(1);
        }
    }
};

models& loaded(int n) {
    static std::unique_ptr<models> m[9];
    if (!m[n]) m[n] = std::make_unique<models>(n);
    return *m[n];
}

struct frame_times {
    double gen = 0, step = 0, codec = 0, whole = 0;
    int frames = 0;
};

// Speaks `frames` frames of one prompt (end codes held off so the count is exact) and returns the
// per-frame times of its parts.
frame_times speak(models& m, int frames) {
    vek_talker t;
    t.lm = &m.lm;
    t.voice = &m.voice;
    t.codec = &m.codec;
    const int32_t end = m.voice.n_codes - 1;
    t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) {
        for (size_t u = 0; u < s.size() / size_t(m.voice.n_codes); ++u)
            s[u * size_t(m.voice.n_codes) + size_t(end)] = -1e30f;
    };
    t.begin(vek_tts_ids(m.words, "The quick brown fox jumps over the lazy dog.", t.system), 17, frames);
    std::vector<float> samples, emb(size_t(m.lm.n_embd));
    frame_times r;
    const double t0 = now_ms();
    while (t.next(samples, emb)) {
        const double s0 = now_ms();
        m.lm.step(-1, emb.data(), false);
        r.step += now_ms() - s0;
    }
    r.whole = now_ms() - t0;
    r.frames = t.frames_made;
    r.gen = t.gen_ms;
    r.codec = t.codec_ms;
    const double f = std::max(1, r.frames);
    r.gen /= f, r.step /= f, r.codec /= f, r.whole /= f;
    return r;
}

void BM_frame(benchmark::State& st) {
    const int members = int(st.range(0));
    if (members > cores()) {
        st.SkipWithError("more members than cores");
        return;
    }
    models& m = loaded(members);
    speak(m, 4);  // warm the buffers
    double frames = 0, ms = 0;
    for (auto _ : st) {
        // Only the frames count: the prompt is read before them.
        const frame_times r = speak(m, 10);
        frames += r.frames;
        ms += r.whole * r.frames;
        st.SetIterationTime(r.whole * r.frames / 1000.0);
    }
    st.counters["ms_per_frame"] = ms / std::max(1.0, frames);
    st.counters["x_realtime"] = 80.0 * frames / std::max(1e-9, ms);
}
BENCHMARK(BM_frame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The best of `reps` runs of `frames` frames (the machine is shared: the best run is the steadiest).
frame_times best(models& m, int frames, int reps) {
    speak(m, 4);
    frame_times b;
    b.whole = 1e30;
    for (int i = 0; i < reps; ++i) {
        const frame_times r = speak(m, frames);
        if (r.whole < b.whole) b = r;
    }
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("cores %d\n", cores());
    double one = 0;
    if (cores() >= 1) {
        const frame_times r = best(loaded(1), 20, 3);
        one = r.whole;
        std::printf("own_voice_frame_ms_1 %.2f\n", r.whole);
    }
    double four = 0;
    if (cores() >= 4) {
        const frame_times r = best(loaded(4), 30, 5);
        four = r.whole;
        std::printf("own_voice_gen_ms_4 %.2f\n", r.gen);
        std::printf("own_voice_orsek_step_ms_4 %.2f\n", r.step);
        std::printf("own_voice_codec_ms_4 %.2f\n", r.codec);
        std::printf("own_voice_frame_ms_4 %.2f\n", r.whole);
        if (one > 0) std::printf("own_voice_speedup_4_vs_1 %.2f\n", one / four);
    }
    std::error_code ec;
    fs::remove_all(model_dir(), ec);
    const double ms = four > 0 ? four : one;
    std::printf("own_voice_x_realtime %.2f\n", 80.0 / ms);
    return 0;
}
