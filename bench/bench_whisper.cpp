// Speed of the in-house Whisper recogniser on the maker's full-size whisper.bin (768 wide, 12 encoder and
// 12 decoder layers, 12 heads, Q8_0 tables) at 4 members (fewer when the machine has fewer cores):
// whisper_enc_ms_5s, the encoder over a 5 s piece (288 audio rows, as the hearing front sizes it),
// whisper_enc_ms_30s over a full 30 s window (1500 rows), and whisper_enc_scaling, the full window's
// time over the 5 s piece's time scaled by the rows (1.0: the encoder's cost grows with the rows
// alone; attention, which grows with their square, pushes it up), and
// whisper_dec_ms_per_word, one decoder step with its word scores, also as whisper_dec_ratio: the time a
// streaming read of the bytes one step reads (every decoder table, the word table, the cross memory)
// takes at the same member count, over the step's time (1.0 would be bandwidth-bound). Then
// whisper_x_realtime_4: seconds of sound heard per second of compute when the hearing front hears 5 s
// pieces in English (spectrogram, encoder, search with the letter filter; the file's random weights
// decode up to the piece's token limit, the slowest case), each piece timed as the quickest of three
// rounds. Also whisper_enc_oversubscribed_ratio: the 5 s encode's median beside twice as many busy
// threads as cores over its quiet best.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

#include "maker/maker.h"
#include "runtime/team.h"
#include "runtime/team_sizer.h"
#include "support/busy_threads.h"
#include "support/stream_read.h"
#include "whisper/listen.h"
#include "whisper/whisper_own.h"

using clock_type = std::chrono::steady_clock;
using whisper_own::ms_since;

int main() {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    const int members = std::min(4, cores);
    std::printf("cores %d, members %d\n", cores, members);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("whisper_bench_" + std::to_string(getpid()) + ".bin")).string();
    maker_args a;
    a.out = path;
    a.size = "full";
    a.seed = 3;
    std::string err;
    auto t0 = clock_type::now();
    if (!maker_run("whisper", a, err)) {
        std::printf("cannot write the model file: %s\n", err.c_str());
        return 1;
    }
    std::printf("wrote the full-size file in %.1f s\n", ms_since(t0) / 1000);
    vek_team team;
    team.start(members);
    team.set_active(members);
    vek_team_sizer watch(team, false);  // the live loop's spin policy under load
    vek_whisper w;
    const bool loaded = w.load(path, &team);
    std::filesystem::remove(path);
    if (!loaded) {
        std::printf("cannot load: %s\n", w.error.c_str());
        return 1;
    }

    // A 5 s piece of voiced sound.
    std::vector<float> s(80000);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = 0.2f * float(std::sin(double(i) * 0.07) + 0.5 * std::sin(double(i) * 0.013));
    const int rows = 288;
    w.hear(s.data(), int32_t(s.size()), rows);  // warm-up
    double enc = 1e30;
    for (int i = 0; i < 3; ++i) {
        const double before = w.encode_ms;
        w.encode(0);
        enc = std::min(enc, w.encode_ms - before);
    }

    // The encoder's counters, and their growth per encode since an earlier reading.
    struct counters {
        double stem, attend, cross, mm, gmac;
        int32_t encodes;
    };
    auto now = [&] { return counters{w.stem_ms, w.attend_ms, w.cross_ms, w.mm_ms, w.mm_gmac, w.encodes}; };
    auto breakdown = [&](const char* what, const counters& a) {
        const counters b = now();
        const double n = double(b.encodes - a.encodes), mm = b.mm - a.mm;
        std::printf(
            "per encode of %s: stem %.0f ms, attention %.0f ms, cross %.0f ms; 12-row products %.0f ms at %.1f "
            "GMAC/s\n",
            what, (b.stem - a.stem) / n, (b.attend - a.attend) / n, (b.cross - a.cross) / n, mm / n,
            (b.gmac - a.gmac) / (mm / 1000));
    };
    breakdown("5 s", counters{});
    // The same encode beside twice as many busy threads as cores: the median of 7
    // over the quiet best, and where the time went.
    double enc_busy = 0;
    {
        std::vector<double> busy;
        const counters before_busy = now();
        {
            const bench_busy_threads load(2 * cores);
            for (int i = 0; i < 7; ++i) {
                const double before = w.encode_ms;
                w.encode(0);
                busy.push_back(w.encode_ms - before);
            }
        }
        std::sort(busy.begin(), busy.end());
        enc_busy = busy[3];
        std::printf("the 5 s encode beside %d busy threads: best %.0f ms, median %.0f ms\n", 2 * cores, busy[0], busy[3]);
        breakdown("5 s beside them", before_busy);
    }
    // A full window: 30 s of the same sound, 1500 rows.
    std::vector<float> full(480000);
    for (size_t i = 0; i < full.size(); ++i) full[i] = s[i % s.size()];
    const int rows_full = 1500;
    const counters before_full = now();
    w.hear(full.data(), int32_t(full.size()), rows_full);
    double enc_full = 1e30;
    for (int i = 0; i < 2; ++i) {
        const double before = w.encode_ms;
        w.encode(0);
        enc_full = std::min(enc_full, w.encode_ms - before);
    }
    breakdown("30 s", before_full);
    w.hear(s.data(), int32_t(s.size()), rows);  // the decoder steps below attend to the 5 s piece
    // Decoder steps after a start of three tokens.
    std::vector<float> logits;
    const int32_t start[3] = {w.token_sot, w.token_sot + 1, w.token_transcribe};
    w.n_past = 0;
    w.decode(start, 3, logits);
    const int steps = 40;
    std::vector<double> step_ms;
    int32_t token = 400;
    for (int i = 0; i < steps; ++i) {
        const auto t = clock_type::now();
        w.decode(&token, 1, logits);
        step_ms.push_back(ms_since(t));
        token = int32_t(std::max_element(logits.begin(), logits.begin() + 50257) - logits.begin());
    }
    std::sort(step_ms.begin(), step_ms.end());
    {
        auto t = clock_type::now();
        for (int i = 0; i < 200; ++i) team.run([](int32_t) {});
        std::printf("an empty job takes %.1f us\n", ms_since(t) * 1000 / 200);
    }
    std::printf("per step: attention %.2f ms, word scores %.2f ms (of %.2f ms)\n", w.dec_attend_ms / w.decodes,
                w.logits_ms / w.decodes, w.decode_ms / w.decodes);
    const double dec = step_ms[step_ms.size() / 2];

    uint64_t bytes = w.token_table.bytes + uint64_t(w.cross_kv.size()) * 2;
    for (const auto& l : w.dec)
        bytes += l.qkv.bytes + l.out.bytes + l.cross_q.bytes + l.cross_out.bytes + l.mlp0.bytes + l.mlp2.bytes;
    const uint64_t size = (bytes + 127) / 128 * 128;
    void* buffer = std::aligned_alloc(64, size);
    std::fill(static_cast<char*>(buffer), static_cast<char*>(buffer) + size, 1);
    std::atomic<uint64_t> sink{0};
    bench_stream_read(team, buffer, size, members, sink);
    std::vector<double> read_ms;
    for (int i = 0; i < 9; ++i) {
        const auto t = clock_type::now();
        bench_stream_read(team, buffer, size, members, sink);
        read_ms.push_back(ms_since(t));
    }
    std::free(buffer);
    std::sort(read_ms.begin(), read_ms.end());
    const double read = read_ms[read_ms.size() / 2];
    // The hearing front on 5 s pieces.
    vek_listen ear;
    ear.in_house = true;
    ear.team = &team;
    ear.speech_check = false;
    const std::string again =
        (std::filesystem::temp_directory_path() / ("whisper_bench2_" + std::to_string(getpid()) + ".bin")).string();
    a.out = again;
    if (!maker_run("whisper", a, err) || !ear.load(again, members)) {
        std::printf("cannot load the front: %s %s\n", err.c_str(), ear.error.c_str());
        return 1;
    }
    std::filesystem::remove(again);
    // Each piece is heard in three rounds and its quickest counts (the machine may be shared).
    double heard_s = 0, spent_ms = 0;
    size_t words = 0;
    const int rounds = 3;
    for (int piece = 0; piece < 4; ++piece) {
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = 0.2f *
                   float(std::sin(double(i) * (0.05 + 0.01 * piece)) + 0.4 * std::sin(double(i) * 0.011 * (piece + 1)));
        double best = 1e30;
        for (int round = 0; round < rounds; ++round) {
            const auto t = clock_type::now();
            const vek_heard h = ear.hear_as(s.data(), int32_t(s.size()), "en", "", 2.0);
            best = std::min(best, ms_since(t));
            if (round == 0 && piece > 0) words += h.english.size();
        }
        if (piece > 0) {  // the first warms up
            spent_ms += best;
            heard_s += 5.0;
        }
    }
    std::printf(
        "the front heard %.0f s of sound in %.0f ms (%zu bytes of text; the quickest of %d rounds); over all rounds: "
        "%d encodes %.0f ms, %d decoder passes %.0f ms, picks %.0f ms, spectrograms %.0f ms\n",
        heard_s, spent_ms, words, rounds, ear.whisper->encodes, ear.whisper->encode_ms, ear.whisper->decodes,
        ear.whisper->decode_ms, ear.whisper->pick_ms, ear.whisper->mel_ms);
    std::printf("a decoder step reads %.1f MB; a streaming read of them takes %.2f ms\n", double(bytes) / 1e6, read);
    std::printf("whisper_enc_ms_5s %.1f\n", enc);
    std::printf("whisper_enc_ms_30s %.1f\n", enc_full);
    std::printf("whisper_enc_scaling %.2f\n", enc_full / (enc * double(rows_full) / double(rows)));
    std::printf("whisper_enc_oversubscribed_ratio %.2f\n", enc_busy / enc);
    std::printf("whisper_dec_ms_per_word %.2f\n", dec);
    std::printf("whisper_dec_ratio %.2f\n", read / dec);
    std::printf("whisper_x_realtime_%d %.1f\n", members, heard_s / (spent_ms / 1000));
    return 0;
}
