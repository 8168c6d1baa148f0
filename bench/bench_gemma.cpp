// Speed of the Gemma 4 model's one-position step (with word scores) on the maker's full-size file, at 1,
// 2, 4 and 8 members (counts above the cores are skipped), against a streaming read of as many bytes as
// the step's tables hold, measured in the same run at the same member count. Headline:
// gemma_step_ratio_4 = streaming-read time / step time at 4 members (1.0 would be bandwidth-bound).
// Then, at 4 members: gemma_batch_speedup (rows per second of a 64-row chunk over single steps per
// second) and gemma_sentence_ms (translating a 12-word sentence behind 4 kept pairs, the way the
// interpreter drives the translator; the file's random weights write ordinary words, so the answer's
// length is whatever they pick within the guard, and is printed). Last, gemma_oversubscribed_ratio: the
// best of 8 steps at 4 members beside twice as many busy threads as cores over the quiet step, and
// gemma_chunk_oversubscribed_ratio: the median
// of 9 64-row chunks beside the busy threads over the best quiet chunk.
// With MORVEL_GEMMA_WORDS naming a word-list file (bench/gemma.sh converts the published Gemma 3 list,
// 262,145 words, with gemma-words-from-json) the model carries that list instead of the synthetic one
// (65,536 words), so the word table and the prompt's pieces are the real ones' size. Also reported:
// gemma_prompt_pieces (the sentence's whole prompt) and gemma_word_scores_ratio_4, a streaming read of
// the word table over the word-score product (a step with scores less one without) at 4 members.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>
#include <thread>
#include <unistd.h>

#include "gemma/gemma4.h"
#include "gemma/gemma_words.h"
#include "maker/maker.h"
#include "runtime/team.h"
#include "runtime/team_sizer.h"
#include "support/busy_threads.h"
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
    a.opts["plain"] = "1";
    const char* word_list = std::getenv("MORVEL_GEMMA_WORDS");
    if (word_list && *word_list) a.opts["words"] = word_list;
    std::printf("word list: %s\n", word_list && *word_list ? word_list : "the maker's synthetic one");
    std::string err;
    auto t0 = clock_type::now();
    if (!maker_run("gemma", a, err)) {
        std::printf("cannot write the model file: %s\n", err.c_str());
        return 1;
    }
    std::printf("wrote the full-size file in %.1f s\n", seconds_since(t0));

    vek_team team;
    team.start(std::min(cores, 8));
    vek_team_sizer watch(team, false);  // the live loop's spin policy under load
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
        if (members > cores || members > team.members()) continue;
        team.set_active(members);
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

    // Batch against single steps, and one sentence through the driver, at 4 members (or fewer).
    const int members = std::min({4, cores, team.members()});
    team.set_active(members);
    std::vector<int32_t> chunk(64);
    for (int i = 0; i < 64; ++i) chunk[size_t(i)] = 300 + i;
    m.pos = 0;
    double single = 1e30, batch = 1e30;
    for (int round = 0; round < 3; ++round) {
        m.pos = 0;
        auto b0 = clock_type::now();
        m.step_batch(chunk.data(), 64, false);
        batch = std::min(batch, seconds_since(b0));
        auto s0 = clock_type::now();
        m.step(400, false);
        single = std::min(single, seconds_since(s0));
    }
    const double speedup = (64.0 / batch) / (1.0 / single);
    std::printf("%d members: a 64-row chunk %.1f ms (%.0f rows/s), a single step without scores %.2f ms: %.1f x\n",
                members, batch * 1e3, 64.0 / batch, single * 1e3, speedup);

    vek_gemma_words words;
    if (!words.load(*m.file)) return 1;
    vek_gemma_translator tr;
    tr.model = &m;
    tr.word_list = &words;
    tr.into_english = true;
    tr.past = {{"좋은 아침입니다.", "Good morning."}, {"오늘 회의를 시작하겠습니다.", "Let us start today's meeting."},
               {"모두 와 주셔서 감사합니다.", "Thank you all for coming."}, {"질문이 있으면 물어보세요.", "Ask if you have questions."}};
    m.pos = 0;
    double sentence = 1e30;
    size_t pieces = 0;
    for (int round = 0; round < 2; ++round) {
        tr.in_memory.clear();
        m.pos = 0;
        const auto t1 = clock_type::now();
        if (!tr.begin("먼저 지난주에 우리가 함께 한 일을 아주 간단히 말씀드리겠습니다 여러분.")) return 1;
        while (tr.state == 1) {
            const size_t n = std::min(size_t(tr.chunk), tr.prompt.size() - tr.prompt_at);
            const bool last = tr.prompt_at + n == tr.prompt.size();
            m.step_batch(tr.prompt.data() + tr.prompt_at, int(n), last);
            tr.in_memory.insert(tr.in_memory.end(), tr.prompt.begin() + std::ptrdiff_t(tr.prompt_at),
                                tr.prompt.begin() + std::ptrdiff_t(tr.prompt_at + n));
            tr.prompt_at += n;
            if (last) {
                tr.state = 2;
                tr.pick();
            }
        }
        while (tr.state == 2) {
            m.step(tr.next, true);
            tr.in_memory.push_back(tr.next);
            tr.pick();
        }
        sentence = std::min(sentence, seconds_since(t1));
        pieces = tr.answer.size();
        tr.state = 0;
    }
    std::printf("a 12-word sentence behind 4 kept pairs (%zu prompt pieces, %zu answer pieces): %.0f ms\n",
                tr.prompt.size(), pieces, sentence * 1e3);
    const size_t prompt_pieces = tr.prompt.size();

    // The word-score product alone: a step with scores less one without, against a streaming read of the
    // word table's bytes, at the same member count.
    double with_scores = 1e30, without = 1e30, table_read = 1e30;
    {
        void* table = vek_big_alloc(m.words.bytes);
        if (!table) return 1;
        std::memset(table, 1, m.words.bytes);
        for (int i = 0; i < 8; ++i) {
            m.pos = 100;
            auto s0 = clock_type::now();
            m.step(word++ % m.n_words, true);
            with_scores = std::min(with_scores, seconds_since(s0));
            m.pos = 100;
            s0 = clock_type::now();
            m.step(word++ % m.n_words, false);
            without = std::min(without, seconds_since(s0));
            const auto r0 = clock_type::now();
            bench_stream_read(team, table, m.words.bytes, members, sink);
            table_read = std::min(table_read, seconds_since(r0));
        }
        vek_big_free(table);
    }
    const double scores = std::max(with_scores - without, 1e-9);
    std::printf("%d members: %d words, the word-score product %.2f ms (step %.2f ms with scores, %.2f without), "
                "streaming read of its %.0f MiB %.2f ms\n",
                members, m.n_words, scores * 1e3, with_scores * 1e3, without * 1e3, double(m.words.bytes) / 1048576.0,
                table_read * 1e3);

    // The step beside twice as many busy threads as cores, over its quiet time, at 4 members (or
    // fewer).
    double busy_ratio = 0;
    {
        team.set_active(members);
        double quiet = 1e30;
        for (int i = 0; i < 8; ++i) {
            const auto s0 = clock_type::now();
            m.step(word++ % m.n_words, true);
            quiet = std::min(quiet, seconds_since(s0));
        }
        std::vector<double> steps;
        {
            const bench_busy_threads load(2 * cores);
            for (int i = 0; i < 8; ++i) {
                const auto s0 = clock_type::now();
                m.step(word++ % m.n_words, true);
                steps.push_back(seconds_since(s0));
            }
        }
        std::sort(steps.begin(), steps.end());
        busy_ratio = steps[0] / quiet;
        std::printf("%d members: step quiet %.2f ms, beside %d busy threads best %.2f ms, median %.2f ms\n", members,
                    quiet * 1e3, 2 * cores, steps[0] * 1e3, steps[4] * 1e3);
    }
    // A 64-row chunk (the prompt's pass) the same way: its best and its median beside the busy threads
    // over its best quiet time.
    team.set_active(members);
    auto chunk_time = [&] {
        m.pos = 0;
        const auto c0 = clock_type::now();
        m.step_batch(chunk.data(), 64, false);
        return seconds_since(c0);
    };
    double chunk_quiet = 1e30;
    for (int i = 0; i < 5; ++i) chunk_quiet = std::min(chunk_quiet, chunk_time());
    std::vector<double> chunks;
    {
        const bench_busy_threads load(2 * cores);
        for (int i = 0; i < 9; ++i) chunks.push_back(chunk_time());
    }
    std::sort(chunks.begin(), chunks.end());
    std::printf("%d members: a 64-row chunk quiet %.1f ms, beside %d busy threads best %.1f ms, median %.1f ms\n", members,
                chunk_quiet * 1e3, 2 * cores, chunks[0] * 1e3, chunks[4] * 1e3);
    for (const auto& [members, r] : ratio) std::printf("gemma_step_ratio_%d %.3f\n", members, r);
    if (!ratio.count(4)) std::printf("gemma_step_ratio_4 skipped (fewer than 4 cores)\n");
    std::printf("gemma_batch_speedup %.2f\n", speedup);
    std::printf("gemma_sentence_ms %.1f\n", sentence * 1e3);
    std::printf("gemma_prompt_pieces %zu\n", prompt_pieces);
    std::printf("gemma_word_scores_ratio_%d %.3f\n", members, table_read / scores);
    std::printf("gemma_oversubscribed_ratio %.2f\n", busy_ratio);
    std::printf("gemma_chunk_oversubscribed_ratio %.2f\n", chunks[4] / chunk_quiet);
    return 0;
}
