// The Gemma 4 model on the maker's tiny files: the load refusals (one row each), the one-position pass
// against a double-precision reference written here from the network's statement (inputs quantised the
// same way, keys and values kept as halves) over a sequence that wraps the sliding ring, results
// bit-identical for 1 to 4 team members, forget against a recompute, resume_at, and the memory rows file.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gemma/gemma4.h"
#include "gemma/gemma4_math.h"
#include "maker/maker.h"
#include "runtime/model.h"
#include "runtime/team.h"
#include "support/late_member.h"
#include "support/made_models.h"
#include "support/temp_dir.h"
#include "gemma_reference.h"

namespace {

using gemma_test::Reference;
using morvel_test::late_member;

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"gemma4"};
    return d;
}

// The maker's tiny Gemma file, with options, in this test's folder.
std::string make(const std::string& name, const maker_opts& opts = {}) {
    return write_model("gemma", dir(), name, opts, 5);
}

const std::string& tiny() {
    static const std::string p = made_model("gemma", "tiny", {}, 5);
    return p;
}

TEST(Gemma4, LoadRefusals) {
    struct Case {
        std::map<std::string, std::string> opts;
        std::string error;
    };
    const Case cases[] = {
        {{{"shared", "3"}}, "not a Gemma 4 E file"},
        {{{"no_pattern", "1"}}, "no sliding window pattern"},
        {{{"pattern_type", "i32"}}, "the sliding window pattern is not an array of one-byte flags (GGUF type 5)"},
        {{{"words_type", "q4_1"}}, "the word table token_embd.weight is Q4_1: our kernels read it only as Q4_0"},
        {{{"word_rows", "508"}}, "word table 64 x 508 (needs rows in 8s)"},
        {{{"pattern", "sssf"}}, "layer 3 has no memory to share"},
        {{{"drop", "blk.1.attn_k.weight"}}, "missing tensor blk.1.attn_k.weight"},
        {{{"rope_freqs", "0"}}, "missing tensor rope_freqs.weight"},
        {{{"ple_type", "q4_1"}}, "per-layer word table must be Q4_0 [128 x 512]"},
        {{{"head_dim", "1024"}}, "must be multiples of 32 of at most 512"},
        {{{"head_dim_swa", "128"}}, "the sliding one not above the full one"},
        {{{"heads", "3"}, {"kv_heads", "2"}}, "do not divide into key/value groups"},
        {{{"layers", "260"}, {"n_embd", "32"}, {"ffn", "32"}, {"head_dim", "32"}},
         "6242 work counters needed, 2048 made"},
        // Settings and kept weights that would make every word score NaN.
        {{{"eps", "nan"}}, "RMS norm epsilon nan is not a positive number"},
        {{{"eps", "0"}}, "RMS norm epsilon 0 is not a positive number"},
        {{{"rope_base", "-inf"}}, "rotation base -inf is not a number of at least 1"},
        {{{"rope_base_swa", "0.5"}}, "sliding rotation base 0.5 is not a number of at least 1"},
        {{{"softcap", "nan"}}, "final logit soft cap nan is not a finite number"},
        {{{"softcap", "inf"}}, "final logit soft cap inf is not a finite number"},
        {{{"nan_in", "output_norm.weight"}}, "output_norm.weight holds a value that is not a finite number"},
        {{{"nan_in", "blk.2.ffn_norm.weight"}}, "blk.2.ffn_norm.weight holds a value that is not a finite number"},
        {{{"nan_in", "blk.1.attn_k_norm.weight"}},
         "blk.1.attn_k_norm.weight holds a value that is not a finite number"},
        {{{"nan_in", "blk.3.layer_output_scale.weight"}},
         "blk.3.layer_output_scale.weight holds a value that is not a finite number"},
        {{{"nan_in", "rope_freqs.weight"}}, "rope_freqs.weight holds a divisor that is not a positive number"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = make("bad" + std::to_string(i++) + ".gguf", c.opts);
        vek_gemma4 m;
        EXPECT_FALSE(m.load(path, 1, 64, nullptr)) << c.error;
        EXPECT_NE(m.error.find(c.error), std::string::npos) << m.error;
    }
    vek_gemma4 m;
    EXPECT_FALSE(m.load(dir().path("none.gguf"), 1, 64, nullptr));
    EXPECT_FALSE(m.error.empty());
    // Without value tables the key rows serve twice; a small context shrinks the ring.
    vek_gemma4 nv;
    ASSERT_TRUE(nv.load(make("nov.gguf", {{"no_v", "1"}}), 1, 40, nullptr)) << nv.error;
    EXPECT_TRUE(nv.layers[0].v_is_k && nv.layers[1].v_is_k);
    EXPECT_EQ(nv.ring, 40);
    EXPECT_EQ(nv.layers[2].slot, nv.layers[0].slot);  // shared sliding layer reads layer 0
    EXPECT_EQ(nv.layers[3].slot, nv.layers[1].slot);  // shared full layer reads layer 1
}

std::vector<int> sequence(int n) {
    std::vector<int> t;
    for (int i = 0; i < n; ++i) t.push_back(int((i * 37 + 11) % 500));
    return t;
}

TEST(Gemma4, PassAgainstReference) {
    vek_gemma4 m;
    m.win_rows_wanted = 0;
    ASSERT_TRUE(m.load(tiny(), 1, 80, nullptr)) << m.error;
    ASSERT_EQ(m.ring, 68);  // max(window + 64, 2 window) below the context: 75 positions wrap it
    Reference ref(m);
    double worst = 0;
    const std::vector<int> tokens = sequence(75);
    for (int p = 0; p < int(tokens.size()); ++p) {
        m.step(tokens[size_t(p)], true);
        ASSERT_EQ(m.pos, p + 1);
        const auto [hidden, scores] = ref.step(tokens[size_t(p)], p);
        for (int i = 0; i < m.n_embd; ++i)
            worst = std::max(worst, std::fabs(double(m.hidden[size_t(i)]) - hidden[size_t(i)]));
        for (int w = 0; w < m.n_words; ++w) {
            worst = std::max(worst, std::fabs(double(m.logits[size_t(w)]) - scores[size_t(w)]) / 4.0);
            ASSERT_LE(std::fabs(m.logits[size_t(w)]), m.softcap);
        }
    }
    // Halves in the memory and 8-bit inputs round differently from one side to the other.
    EXPECT_LT(worst, 0.05) << "largest difference";
    // Refusals of the step: a word past the table, a full context.
    const int before = m.pos;
    m.step(m.n_words, true);
    EXPECT_EQ(m.pos, before);
}

TEST(Gemma4, NumericsOfTheStatement) {
    EXPECT_EQ(gemma4::gelu(0.0f), 0.0f);
    EXPECT_NEAR(gemma4::gelu(1.0f), 0.8411920f, 1e-6f);
    EXPECT_EQ(gemma4::gelu(10.0f), 10.0f);
    EXPECT_EQ(gemma4::gelu(-6.0f), 0.0f);
    EXPECT_TRUE(std::signbit(gemma4::gelu(-6.0f)));
    EXPECT_NEAR(gemma4::gelu(-5.0f), -2.98e-7f, 2e-8f);
    for (double y : {-3.0, -0.5, 0.0, 1e-9, 0.7, 5.0, 40.0}) {
        EXPECT_NEAR(gemma4::exp_d(y) / std::exp(y), 1.0, 1e-14) << y;
        EXPECT_NEAR(gemma4::exp_parts(y, true), std::expm1(y), 1e-14 * std::max(1.0, std::exp(y))) << y;
    }
    // 8-bit rows: zeros give a zero scale; a largest magnitude of 127 gives scale 1 and rounded values.
    std::vector<float> v(32, 0.0f);
    int8_t codes[32];
    uint16_t scale;
    gemma4::put_8(codes, &scale, v.data(), 32);
    EXPECT_EQ(scale, 0);
    for (int i = 0; i < 32; ++i) v[size_t(i)] = float(i) * 4.0f + 0.5f - 2.0f * float(i == 31);
    v[0] = 127.0f;
    gemma4::put_8(codes, &scale, v.data(), 32);
    EXPECT_EQ(vek_h2f(scale), 1.0f);
    EXPECT_EQ(codes[0], 127);
    EXPECT_EQ(codes[1], 4);  // 4.5 to even
}

TEST(Gemma4, EightBitMemory) {
    // The 8-bit memory (never chosen by the program) speaks close to the 16-bit one.
    const std::vector<int> tokens = sequence(12);
    vek_gemma4 a, b;
    b.kv8_wanted = true;
    ASSERT_TRUE(a.load(tiny(), 1, 64, nullptr));
    ASSERT_TRUE(b.load(tiny(), 1, 64, nullptr));
    EXPECT_TRUE(b.kv8);
    EXPECT_EQ(b.kv_bytes() * 2, a.kv_bytes() + a.kv_bytes() / 16);  // a byte a value and a half per 32
    for (int t : tokens) {
        a.step(t, true);
        b.step(t, true);
    }
    double worst = 0;
    for (int w = 0; w < a.n_words; ++w)
        worst = std::max(worst, double(std::fabs(a.logits[size_t(w)] - b.logits[size_t(w)])));
    EXPECT_LT(worst, 0.5);
    EXPECT_GT(worst, 0.0);
}

// The same bits for 1 to 4 members, and with a member that comes to each pass late: it skips every phase
// before the one it is let go at and catches up on the residual stream there.
TEST(Gemma4, MembersGiveTheSameBits) {
    const std::vector<int> tokens = sequence(20);
    std::vector<float> first;
    struct run_case {
        int members;
        const char* late;  // where the fourth member comes in: "" on time, else the phase's place
    };
    const run_case cases[] = {{1, ""}, {2, ""}, {3, ""}, {4, ""}, {4, "inputs"}, {4, "middle"}, {4, "scores"}};
    for (const run_case& c : cases) {
        vek_team team;
        team.start(c.members);
        team.set_active(c.members);
        vek_gemma4 m;
        ASSERT_TRUE(m.load(tiny(), 1, 64, &team)) << m.error;
        EXPECT_EQ(m.threads, c.members);
        // Phases: the embedding, the per-layer inputs, six or seven a layer, the word scores.
        int phases = 2;
        for (const auto& l : m.layers) phases += l.own_kv ? 7 : 6;
        const std::string late = c.late;
        {
            const late_member hold(m.pass_claims, late == "inputs"   ? 1
                                                  : late == "middle" ? phases / 2
                                                  : late == "scores" ? phases
                                                                     : -1);
            for (int t : tokens) m.step(t, true);
        }
        std::vector<float> got = m.logits;
        got.insert(got.end(), m.hidden.begin(), m.hidden.end());
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first) << c.members << " members, late: " << late;
    }
}

TEST(Gemma4, BatchFeeding) {
    // A prompt fed in chunks equals the same prompt fed word by word, up to the rounding of products
    // over several rows; chunks are cut at 64 (65 words: 64 + 1).
    const std::vector<int> prompt = sequence(70);
    vek_gemma4 one, batch;
    one.stepwise = true;
    batch.stepwise = false;
    ASSERT_TRUE(one.load(tiny(), 1, 80, nullptr));
    ASSERT_TRUE(batch.load(tiny(), 1, 80, nullptr));
    one.step_batch(prompt.data(), 65, true);
    batch.step_batch(prompt.data(), 65, true);
    ASSERT_EQ(batch.pos, 65);
    ASSERT_EQ(one.pos, 65);
    auto worst = [](const std::vector<float>& a, const std::vector<float>& b) {
        double m = 0;
        for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
        return m;
    };
    EXPECT_LT(worst(one.logits, batch.logits), 1e-3);
    EXPECT_LT(worst(one.hidden, batch.hidden), 1e-3);
    EXPECT_EQ(batch.ring_pos[size_t(batch.ring)], 0);  // position 0 in the ring's extra row
    // Then single steps go on from the batch's memory alike.
    one.step(9, true);
    batch.step(9, true);
    EXPECT_LT(worst(one.logits, batch.logits), 1e-3);

    // The context: exactly full is fed; one word over stops at that chunk. A word past the word table
    // stops its chunk with nothing of it fed. No words with scores wanted recompute them from hidden.
    vek_gemma4 m;
    m.stepwise = false;
    ASSERT_TRUE(m.load(tiny(), 1, 80, nullptr));
    std::vector<int> words = sequence(80);
    words[70] = m.n_words;
    m.step_batch(words.data(), 80, false);
    EXPECT_EQ(m.pos, 64);  // the second chunk holds the bad word
    words[70] = 5;
    m.step_batch(words.data() + 64, 16, false);
    EXPECT_EQ(m.pos, 80);
    m.step_batch(words.data(), 1, false);
    EXPECT_EQ(m.pos, 80);
    std::fill(m.logits.begin(), m.logits.end(), 0.0f);
    m.step_batch(nullptr, 0, true);
    EXPECT_NE(m.logits[3], 0.0f);
    std::vector<float> again = m.logits;
    m.step_batch(nullptr, 0, true);
    EXPECT_EQ(m.logits, again);

    // Batches give the same bits for 1 to 4 members, and with a fourth member that comes to each chunk
    // late: at its second step, half-way, or at its last step (the final norm).
    std::vector<float> first;
    struct run_case {
        int members;
        const char* late;
    };
    const run_case cases[] = {{1, ""}, {2, ""}, {3, ""}, {4, ""}, {4, "second"}, {4, "middle"}, {4, "last"}};
    for (const run_case& c : cases) {
        vek_team team;
        team.start(c.members);
        team.set_active(c.members);
        vek_gemma4 g;
        g.stepwise = false;
        ASSERT_TRUE(g.load(tiny(), 1, 80, &team));
        // Steps: rows, the per-layer projection and inputs, the first attention input, thirteen or
        // fourteen a layer, the final norm.
        int steps = 5;
        for (const auto& l : g.layers) steps += l.own_kv ? 14 : 13;
        const std::string late = c.late;
        {
            const late_member hold(g.batch_claims, late == "second"   ? 1
                                                   : late == "middle" ? steps / 2
                                                   : late == "last"   ? steps - 1
                                                                      : -1);
            g.step_batch(prompt.data(), 70, true);
        }
        std::vector<float> got = g.logits;
        got.insert(got.end(), g.hidden.begin(), g.hidden.end());
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first) << c.members << " members, late: " << late;
    }
}

TEST(Gemma4, ForgetResumeAndRowsFile) {
    const std::vector<int> tokens = sequence(30);
    // Cut positions 1..9 out of 30 positions, then feed one more word; against feeding the kept words
    // afresh.
    vek_gemma4 cut, fresh;
    ASSERT_TRUE(cut.load(tiny(), 1, 80, nullptr));
    ASSERT_TRUE(fresh.load(tiny(), 1, 80, nullptr));
    for (int t : tokens) cut.step(t, false);
    cut.forget(1, 9, 30);
    EXPECT_EQ(cut.resume_at(21), 21);
    cut.pos = cut.resume_at(21);
    cut.step(7, true);
    fresh.step(tokens[0], false);
    for (int i = 10; i < 30; ++i) fresh.step(tokens[size_t(i)], false);
    fresh.step(7, true);
    double worst = 0;
    for (int w = 0; w < cut.n_words; ++w)
        worst = std::max(worst, double(std::fabs(cut.logits[size_t(w)] - fresh.logits[size_t(w)])));
    EXPECT_LT(worst, 0.05);

    // resume_at: limited to pos; 0 with nothing; positions the sliding window lost cut it back.
    vek_gemma4 m;
    ASSERT_TRUE(m.load(tiny(), 1, 80, nullptr));
    EXPECT_EQ(m.resume_at(5), 0);
    for (int i = 0; i < 10; ++i) m.step(tokens[size_t(i)], false);
    EXPECT_EQ(m.resume_at(50), 10);
    EXPECT_EQ(m.resume_at(4), 4);
    m.ring_pos[size_t(m.row_of(8, true))] = -1;  // as if position 8 had left the ring
    EXPECT_EQ(m.resume_at(10), 8);               // 9 and 10 need 8 within the window of 4
    m.ring_pos[size_t(m.row_of(8, true))] = 8;

    // The rows file: saved and read back, the next step is the same; a file listing a position further
    // back than the ring is refused and leaves an empty memory.
    const std::string path = dir().path("rows.bin");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(m.write_rows(f, 10));
    std::fclose(f);
    vek_gemma4 back;
    ASSERT_TRUE(back.load(tiny(), 1, 80, nullptr));
    f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(back.read_rows(f, 10));
    std::fclose(f);
    EXPECT_EQ(back.pos, 10);
    m.step(3, true);
    back.step(3, true);
    EXPECT_EQ(m.logits, back.logits);
    const std::string bad = dir().path("bad_rows.bin");
    f = std::fopen(bad.c_str(), "wb");
    const int32_t header[2] = {1, 2};
    std::fwrite(header, 4, 2, f);
    std::fclose(f);
    f = std::fopen(bad.c_str(), "rb");
    EXPECT_FALSE(back.read_rows(f, 100));  // position 2 is 98 back from 100: past the ring of 68
    std::fclose(f);
    EXPECT_EQ(back.pos, 0);
    EXPECT_FALSE(m.write_rows(f, m.pos + 1));
}

}  // namespace
