// Orsek's language model against a plain double-precision forward pass written here from the model's
// formulas; batch and paired passes against the per-token pass; member counts; load refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runtime/gguf.h"
#include "maker/maker.h"
#include "maker/words_maker.h"
#include "orsek/orsek.h"
#include "runtime/team_sizer.h"
#include "support/made_models.h"
#include "support/late_member.h"
#include "support/orsek_on_team.h"
#include "orsek_reference.h"

namespace {

using namespace orsek_test;
using morvel_test::late_member;

// ---- model files --------------------------------------------------------------------------------

const std::string& temp_dir() { return made_folder(); }

// Writes (once per name) a tiny orsek.gguf with the given maker options.
std::string model_file(const std::string& name, const std::map<std::string, std::string>& opts = {}) {
    // Files are kept by name, so a name has to come with the same options wherever it is used:
    // "ref_mixed" is shared by many tests and is asked for with q4 set to mixed each time.
    return made_model("orsek", name, opts, 7);
}

// ---- comparisons ----------------------------------------------------------------------------------

int best(const std::vector<float>& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }
// Equal largest scores give the lowest index, as in the float version, so both sides settle a tie
// the same way.
int best(const vec& v) { return int(std::max_element(v.begin(), v.end()) - v.begin()); }

// Inputs of a test sequence: mostly words, some rows standing in for sound.
struct input {
    // A negative value says that the input is the row below and not a word; make_inputs writes -1
    // there.
    int token;
    // Left empty for a word. The tests that feed the pass turn an empty row into a null pointer,
    // because data() of an empty vector need not be null.
    std::vector<float> row;
};

// The row inputs sit at positions 3, 10, 17 and so on, so 40 inputs hold 6 rows and 34 words.
// Words and rows draw from one generator in order, so a seed fixes the whole sequence, and
// changing the rhythm or n_embd changes the words that follow too.
std::vector<input> make_inputs(int n, int n_vocab, int n_embd, uint64_t seed) {
    maker_rng rng(seed);
    std::vector<input> in;
    for (int i = 0; i < n; ++i) {
        if (i % 7 == 3)
            in.push_back({-1, maker_random(rng, n_embd, 1.0f)});
        else
            in.push_back({int(rng.below(n_vocab)), {}});
    }
    return in;
}

// The same seed gives the same words again, which lets two models, or the single and batch passes,
// be fed alike without passing the list around.
std::vector<int32_t> words(int n, int n_vocab, uint64_t seed) {
    maker_rng rng(seed);
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(int32_t(rng.below(n_vocab)));
    return ids;
}

// A model together with the team it runs on. The defaults leave room for 256 positions, so a test
// that feeds more than that in one conversation has to ask for a larger n_ctx.
struct loaded : morvel_test::orsek_on_team {
    explicit loaded(const std::string& path, int32_t n_ctx = 256, int32_t members = 4)
        : orsek_on_team(path, n_ctx, members) {}
};

// ---- per-token pass against the reference ---------------------------------------------------------

// Differences are measured as the largest difference over a vector relative to the vector's root mean
// square. The pass quantises every table input to 8 bits per value and keeps halves in its caches;
// the reference can do the same ("rounded") or not ("exact"). Through many layers of a random model a
// small difference grows, so the layers are compared one at a time: the reference starts each layer
// from the pass's own input (its captured layer outputs). Bounds:
// - one layer, rounded like the pass: only float against double remains (well under 0.1%), plus now
//   and then a value that lies so close to a rounding boundary that float and double round it apart,
//   one step of 8 bits, which moves that layer by up to about 1%: at most one layer output in 8 may
//   differ by more than 0.1%, and none by more than 2%;
// - one layer, exact: the pass's quantisation noise of one layer (about 2%): 6%;
// - the whole model end to end, exact: 15%, and the best word must agree.
// A wrong rotation, window, tap order, gate or norm changes a layer's output by tens of percent.
constexpr double layer_rounded_bound = 0.02;
constexpr double layer_exact_bound = 0.06;
constexpr double end_to_end_bound = 0.15;

// What one comparison run gathers: layer is filled by the reference as it goes, while hidden and
// logits keep the largest relative error over all positions. best_agrees starts true and stays
// false after the first scored position where the best words differ.
struct ref_run {
    ref_model::layer_diff layer;
    double hidden = 0, logits = 0;
    bool best_agrees = true;
};

// Runs the pass and the reference side by side over the same inputs. With by_layer the reference
// takes each layer's input from what the pass captured, so errors cannot pile up through the
// layers; without it both run on their own from the input to the scores. rounded makes the
// reference round as the pass does.
ref_run compare_with_reference(const std::string& path, bool rounded, bool by_layer) {
    ref_model ref;
    ref.load(path);
    ref.mimic = rounded;
    loaded m(path);
    EXPECT_EQ(m.o.n_embd, ref.E);
    EXPECT_EQ(m.o.kv_heads, ref.KV);
    m.o.capture = by_layer;
    // One row of n_embd floats per layer, sized before the first step because the pass writes its
    // layer outputs here: 6 layers of 256 values make 1536 floats.
    m.o.captured.assign(m.o.layers.size() * size_t(m.o.n_embd), 0.0f);
    // 40 positions: five times the sliding window, many times the convolution length; every seventh
    // input a row instead of a word.
    std::vector<input> in = make_inputs(40, ref.V, ref.E, 11);
    // The reference keeps its memory outside the model, in a state that lives for the whole loop,
    // so position i sees the positions before it on both sides.
    ref_model::state rs = ref.fresh();
    ref_run r;
    for (size_t i = 0; i < in.size(); ++i) {
        // Scores are asked for at positions 4, 9, 14 and so on and at the last one, so the steps
        // in between also run the path that leaves the scores out.
        const bool sc = i % 5 == 4 || i + 1 == in.size();
        // The pass has to go first: the reference call below reads the layer outputs that this
        // step has just captured.
        m.o.step(in[i].token, in[i].row.empty() ? nullptr : in[i].row.data(), sc);
        ref.step(rs, in[i].token, in[i].row.data(), sc, by_layer ? m.o.captured.data() : nullptr, &r.layer);
        EXPECT_EQ(m.o.pos, int(i + 1));
        r.hidden = std::max(r.hidden, rel_err(m.o.hidden, rs.hidden));
        // After a step without scores the logits still belong to an earlier position, so they are
        // compared only where both sides were asked for them.
        if (sc) {
            r.logits = std::max(r.logits, rel_err(m.o.logits, rs.logits));
            r.best_agrees = r.best_agrees && best(m.o.logits) == best(rs.logits);
        }
    }
    return r;
}

// Three runs for each kind of file: by layer with the same rounding, by layer without it, and the
// whole model end to end. They fail for different reasons: the first points at the arithmetic of
// one layer, the second at too much quantisation noise, the third at errors that grow through
// layers and positions.
TEST(OrsekPass, PerTokenMatchesReference) {
    for (const char* q4 : {"mixed", "Q4_1"}) {
        SCOPED_TRACE(q4);
        std::string path = model_file(std::string("ref_") + q4, {{"q4", q4}});
        ref_run rounded = compare_with_reference(path, true, true);
        ref_run exact = compare_with_reference(path, false, true);
        ref_run whole = compare_with_reference(path, false, false);
        std::printf(
            "[ %s ] largest relative difference: by layer rounded %.5f (hidden %.5f, scores %.5f, %d of %d layers over "
            "0.1%%), "
            "by layer exact %.5f, end to end %.5f (scores %.5f)\n",
            q4, rounded.layer.worst, rounded.hidden, rounded.logits, rounded.layer.over, rounded.layer.total,
            exact.layer.worst, whole.hidden, whole.logits);
        EXPECT_LT(rounded.layer.worst, layer_rounded_bound);
        // 40 positions through 6 layers make 240 comparisons. Without this count a reference that
        // skipped layers would pass with a small worst error; it also sets the next limit, 240 / 8
        // = 30 layer outputs over 0.1%.
        EXPECT_EQ(rounded.layer.total, 40 * 6);
        EXPECT_LE(rounded.layer.over, rounded.layer.total / 8) << "layer outputs off by more than 0.1%";
        EXPECT_LT(rounded.hidden, layer_rounded_bound);
        EXPECT_LT(rounded.logits, layer_rounded_bound);
        EXPECT_LT(exact.layer.worst, layer_exact_bound);
        EXPECT_LT(exact.hidden, layer_exact_bound);
        EXPECT_LT(exact.logits, layer_exact_bound);
        EXPECT_LT(whole.hidden, end_to_end_bound);
        EXPECT_LT(whole.logits, end_to_end_bound);
        EXPECT_TRUE(whole.best_agrees);
    }
}

// The second step has to leave the scores of the first one untouched to the bit, while a changed
// hidden vector shows that it did run.
TEST(OrsekPass, WithoutScoresLogitsStayAndHiddenMoves) {
    loaded m(model_file("ref_mixed", {{"q4", "mixed"}}));
    m.o.step(5, nullptr, true);
    std::vector<float> logits = m.o.logits, hidden = m.o.hidden;
    m.o.step(6, nullptr, false);
    EXPECT_EQ(m.o.logits, logits);
    EXPECT_NE(m.o.hidden, hidden);
}

// A refused input must leave the model as it was. One good step first gives a position of 1 and
// real scores, so a refusal that moves the position or writes scores shows against them.
TEST(OrsekPass, WordOutsideTheTableIsRefused) {
    loaded m(model_file("ref_mixed", {{"q4", "mixed"}}));
    m.o.step(3, nullptr, true);
    std::vector<float> logits = m.o.logits;
    // The first id past the table catches a comparison that is off by one; the largest 32-bit
    // value catches a check that adds to the id, or multiplies it, before comparing.
    for (int32_t bad : {m.o.n_vocab, m.o.n_vocab + 1000, INT32_MAX}) {
        testing::internal::CaptureStderr();
        m.o.step(bad, nullptr, true);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("outside the word table"), std::string::npos) << err;
        EXPECT_EQ(m.o.pos, 1);
        EXPECT_EQ(m.o.logits, logits);
    }
    // A row input needs its row.
    testing::internal::CaptureStderr();
    m.o.step(-1, nullptr, true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("without its row"), std::string::npos);
    EXPECT_EQ(m.o.pos, 1);

    // The bad id is third of four. The position must stay at 1 and not reach 3, so the whole list
    // has to be checked before its first word is taken in.
    std::vector<int32_t> ids = {1, 2, m.o.n_vocab, 4};
    testing::internal::CaptureStderr();
    m.o.step_batch(ids.data(), nullptr, 4, true, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the word table"), std::string::npos);
    EXPECT_EQ(m.o.pos, 1);

    vek_orsek_state other = m.o.new_state();
    testing::internal::CaptureStderr();
    // Here the second input is the bad one: negative, so a row is wanted, and the row is null. The
    // text is dropped, since what counts is that neither conversation moves, which the positions
    // at the end show for both calls.
    m.o.step2(1, nullptr, true, other, -5, nullptr, true);
    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    // Now the first input is bad and the second is good. The good half must not run alone: the own
    // position stays at 1 and the other state at 0.
    m.o.step2(m.o.n_vocab, nullptr, true, other, 1, nullptr, true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the word table"), std::string::npos);
    EXPECT_EQ(m.o.pos, 1);
    EXPECT_EQ(other.pos, 0);
}

// ---- batch and paired passes against the per-token pass -------------------------------------------

// The batch and paired products give each row exactly what the single product gives, and the rest of
// the arithmetic is shared, so the passes agree to rounding; the bound leaves room for kernels that
// differ in the last bit.
constexpr double pass_bound = 1e-4;

// Model a takes all words one at a time and keeps the hidden vector of each position; model b
// takes the same words as some single steps and then batches. Each row the batch returns is held
// against the vector of the same position, and at the end the scores and the memories are compared
// as well.
TEST(OrsekPass, BatchMatchesPerToken) {
    std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    const int n_vocab = 512, E = 256;
    // (tokens stepped singly first, then batch sizes): chunk boundaries at 64 and 128, a chunk of 1,
    // batches that start at a position that is not a multiple of the chunk size.
    struct plan {
        int lead;
        // With chunks of 64 rows, 130 splits into 64, 64 and 2, 67 into 64 and 3, and 65 into 64
        // and 1. The last plan begins with a batch of 0, which must change nothing for the 33
        // words after it.
        std::vector<int> batches;
    } plans[] = {{0, {130}}, {5, {64}}, {3, {63, 67}}, {0, {1, 1, 65}}, {10, {0, 33}}};
    for (const plan& pl : plans) {
        int total = pl.lead;
        for (int b : pl.batches) total += b;
        SCOPED_TRACE("lead " + std::to_string(pl.lead) + ", total " + std::to_string(total));
        std::vector<int32_t> ids = words(total, n_vocab, 99 + uint64_t(total));
        loaded a(path), b(path);
        std::vector<std::vector<float>> per_hidden;
        for (int i = 0; i < total; ++i) {
            a.o.step(ids[size_t(i)], nullptr, i + 1 == total);
            // A copy is needed, since the next step overwrites the hidden vector.
            per_hidden.push_back(a.o.hidden);
        }
        for (int i = 0; i < pl.lead; ++i) b.o.step(ids[size_t(i)], nullptr, false);
        int at = pl.lead;
        double worst = 0;
        for (size_t k = 0; k < pl.batches.size(); ++k) {
            int n = pl.batches[k];
            std::vector<float> out(size_t(n) * E);
            // Only the last batch asks for scores, to match model a, which asks for them at its
            // last word alone. Words are taken from at onwards, so at has to move on by n after
            // each batch.
            b.o.step_batch(ids.data() + at, nullptr, n, k + 1 == pl.batches.size(), out.data());
            for (int r = 0; r < n; ++r) {
                std::vector<float> row(out.begin() + r * E, out.begin() + (r + 1) * E);
                worst = std::max(worst, rel_err(row, per_hidden[size_t(at + r)]));
            }
            at += n;
        }
        EXPECT_EQ(b.o.pos, total);
        EXPECT_LT(worst, pass_bound);
        EXPECT_LT(rel_err(b.o.hidden, a.o.hidden), pass_bound);
        EXPECT_LT(rel_err(b.o.logits, a.o.logits), pass_bound);
        // The memories agree too: the caches and the convolution states.
        for (size_t l = 0; l < a.o.k.size(); ++l) {
            // Only rows that were written are compared. A position takes 2 kv heads of 32 values,
            // so 130 words use 8320 halves of the cache.
            const size_t used = size_t(total) * a.o.kv_heads * a.o.head_dim;
            int differ = 0;
            // The caches hold 16-bit floats, so a last-bit difference before rounding can end up
            // one step apart. Between 8 and 16 such a step is 1/128, about 0.0078, which is still
            // under the limit. Differences are counted so that a failure tells how much of the
            // cache is off.
            for (size_t e = 0; e < used; ++e) differ += std::fabs(vek_h2f(a.o.k[l][e]) - vek_h2f(b.o.k[l][e])) > 1e-2f;
            EXPECT_EQ(differ, 0) << "key cache " << l;
        }
        for (size_t l = 0; l < a.o.conv.size(); ++l) {
            // The convolution memory has an entry for every layer, and the entry of an attention
            // layer is empty, which leaves nothing to compare.
            if (!a.o.conv[l].empty()) {
                EXPECT_LT(rel_err(b.o.conv[l], a.o.conv[l]), pass_bound);
            }
        }
    }
}

// Inputs given as rows must agree with single steps too, and within a batch a row may depend only
// on the rows before it. 70 rows make a chunk of 64 and one of 6.
TEST(OrsekPass, BatchOfRowsAndCausalMask) {
    std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    const int E = 256;
    maker_rng rng(5);
    std::vector<float> rows = maker_random(rng, 70 * E, 1.0f);
    loaded a(path), b(path);
    for (int i = 0; i < 70; ++i) a.o.step(-1, rows.data() + size_t(i) * E, false);
    std::vector<float> out(70 * size_t(E)), out2(70 * size_t(E));
    b.o.step_batch(nullptr, rows.data(), 70, true, out.data());
    EXPECT_LT(rel_err(b.o.hidden, a.o.hidden), pass_bound);
    // Changing the last input of a chunk changes no earlier row.
    loaded c(path);
    std::vector<float> changed = rows;
    // Row 50 lies inside the first chunk, so rows 0 to 49 are worked out together with it. If
    // attention or the convolution looked ahead within a chunk, the change would reach those
    // earlier rows.
    for (int i = 0; i < E; ++i) changed[size_t(50 * E + i)] += 3.0f;
    c.o.step_batch(nullptr, changed.data(), 70, false, out2.data());
    // Compared for equality and not within a bound: the rows before the change have the same
    // inputs and go through the same arithmetic, so nothing may move. The next check makes sure
    // that the change did reach row 50.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 50 * E, out2.begin()));
    EXPECT_FALSE(std::equal(out.begin() + 50 * E, out.begin() + 51 * E, out2.begin() + 50 * E));
}

// A batch of zero inputs that asks for scores works them out from the hidden vector already held.
// Stepping without scores and then asking this way must therefore give the scores of a step that
// asked at once, and the position stays at 1.
TEST(OrsekPass, BatchOfNothingGivesScoresOfHidden) {
    std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    loaded a(path), b(path);
    a.o.step(7, nullptr, true);
    b.o.step(7, nullptr, false);
    b.o.step_batch(nullptr, nullptr, 0, true, nullptr);
    EXPECT_EQ(b.o.pos, 1);
    EXPECT_LT(rel_err(b.o.logits, a.o.logits), pass_bound);
}

// Two conversations advanced together must give what each gives alone. They stand at different
// positions, 0 and 17 at the start, so a rotation, cache row or window taken from the wrong
// conversation shows up as a large error.
TEST(OrsekPass, PairedMatchesTwoSingleSteps) {
    std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    const int n_vocab = 512, E = 256;
    std::vector<input> in_a = make_inputs(30, n_vocab, E, 21), in_b = make_inputs(30, n_vocab, E, 22);
    // Singles: conversation A in one model, B (after a 17-word head start) in another.
    loaded sa(path), sb(path), p(path);
    std::vector<int32_t> head = words(17, n_vocab, 23);
    for (int32_t id : head) sb.o.step(id, nullptr, false);
    // Paired: A in the current memory, B in a state that took the same head start.
    vek_orsek_state other = p.o.new_state();
    // The model steps only its current memory, so the fresh state is swapped in, given the 17
    // words, and swapped out again. Afterwards other holds the head start and the model is back at
    // position 0, which the two assertions check before the comparison relies on it.
    p.o.swap_state(other);
    for (int32_t id : head) p.o.step(id, nullptr, false);
    p.o.swap_state(other);
    ASSERT_EQ(other.pos, 17);
    ASSERT_EQ(p.o.pos, 0);
    double worst = 0;
    for (size_t i = 0; i < in_a.size(); ++i) {
        // The two rhythms meet in all four combinations: at i = 0 both ask for scores, at 1
        // neither, at 3 only the first and at 4 only the second.
        const bool sa_sc = i % 3 != 1, sb_sc = i % 2 == 0;
        const float* ra = in_a[i].row.empty() ? nullptr : in_a[i].row.data();
        const float* rb = in_b[i].row.empty() ? nullptr : in_b[i].row.data();
        // Copies taken before the step, because a conversation that asks for no scores must keep
        // its old ones exactly, even when its partner's are being computed.
        std::vector<float> old_a = p.o.logits, old_b = other.logits;
        sa.o.step(in_a[i].token, ra, sa_sc);
        sb.o.step(in_b[i].token, rb, sb_sc);
        p.o.step2(in_a[i].token, ra, sa_sc, other, in_b[i].token, rb, sb_sc);
        worst = std::max({worst, rel_err(p.o.hidden, sa.o.hidden), rel_err(other.hidden, sb.o.hidden)});
        if (sa_sc)
            worst = std::max(worst, rel_err(p.o.logits, sa.o.logits));
        else
            EXPECT_EQ(p.o.logits, old_a);
        if (sb_sc)
            worst = std::max(worst, rel_err(other.logits, sb.o.logits));
        else
            EXPECT_EQ(other.logits, old_b);
    }
    EXPECT_EQ(p.o.pos, 30);
    // The 17 words of the head start and 30 paired steps.
    EXPECT_EQ(other.pos, 47);
    EXPECT_LT(worst, pass_bound);
}

// Each pass reports to the sizer under a number for its kind, and the window counts runs and work
// per number. The test makes a known mix of calls and reads the counts back, so renumbering the
// kinds in the pass has to be matched here.
TEST(OrsekPass, EachPassTellsTheTeamItsKind) {
    setenv("VEK_SPIN_US", "50", 1);
    vek_team team;
    team.start(2);
    vek_team_sizer sizer(team, true);
    vek_orsek o;
    ASSERT_TRUE(o.load(model_file("ref_mixed", {{"q4", "mixed"}}), 2, 256, &team));
    // Held by reference, so the checks further down see the counts as they stand after each group
    // of passes.
    const auto& w = sizer.tuner().window;
    o.step(1, nullptr, true);
    o.step(2, nullptr, false);
    o.step(3, nullptr, false);
    // One single step with scores goes under 0, two without go under 1.
    EXPECT_EQ(w.runs[0], 1);
    EXPECT_EQ(w.runs[1], 2);
    vek_orsek_state other = o.new_state();
    o.step2(1, nullptr, true, other, 2, nullptr, true);
    o.step2(1, nullptr, false, other, 2, nullptr, true);
    o.step2(1, nullptr, true, other, 2, nullptr, false);
    o.step2(1, nullptr, false, other, 2, nullptr, false);
    // Paired steps are told apart by how many of the two ask for scores: both under 3, just one
    // under 2 whichever side it is, neither under 4.
    EXPECT_EQ(w.runs[3], 1);
    EXPECT_EQ(w.runs[2], 2);
    EXPECT_EQ(w.runs[4], 1);
    std::vector<int32_t> ids = words(130, o.n_vocab, 4);
    o.step_batch(ids.data(), nullptr, 130, true, nullptr);
    // 130 words split into two full chunks of 64, counted under 5 with 128 rows of work, and a
    // short chunk of 2 under 6.
    EXPECT_EQ(w.runs[5], 2);
    EXPECT_EQ(w.work[5], 128.0);
    EXPECT_EQ(w.runs[6], 1);
    EXPECT_EQ(w.work[6], 2.0);
    EXPECT_EQ(w.runs[7], 1);
    // Three single steps, four paired steps that each move the own conversation by one, and the
    // batch: 137 positions, within the 256 asked for at load.
    EXPECT_EQ(o.pos, 3 + 4 + 130);
}

// ---- member counts -------------------------------------------------------------------------------

struct run_result {
    std::vector<float> hidden, logits, batch_out, pair_hidden, pair_logits;
    std::vector<uint16_t> k0;
    // Compares element by element with no tolerance. A NaN is unequal even to itself, so one
    // anywhere in the floats makes two results differ.
    bool operator==(const run_result&) const = default;
};

// Puts one model through all three kinds of pass on fixed inputs and returns what they leave
// behind. It expects a freshly loaded model, since the results depend on the memory, and it takes
// 20 + 100 + 12 = 132 positions of the context.
run_result run_all(vek_orsek& o, vek_team& team, int active) {
    team.set_active(active);
    run_result r;
    std::vector<input> in = make_inputs(20, o.n_vocab, o.n_embd, 31);
    for (const input& i : in) o.step(i.token, i.row.empty() ? nullptr : i.row.data(), true);
    r.hidden = o.hidden;
    r.logits = o.logits;
    std::vector<int32_t> ids = words(100, o.n_vocab, 32);
    r.batch_out.resize(100 * size_t(o.n_embd));
    o.step_batch(ids.data(), nullptr, 100, true, r.batch_out.data());
    // Appended and not assigned, so the scores after the single steps stay in the result next to
    // those of the batch.
    r.logits.insert(r.logits.end(), o.logits.begin(), o.logits.end());
    vek_orsek_state other = o.new_state();
    for (int i = 0; i < 12; ++i) o.step2(ids[size_t(i)], nullptr, true, other, ids[size_t(50 + i)], nullptr, true);
    r.pair_hidden = other.hidden;
    r.pair_logits = other.logits;
    // The whole key cache of the first attention layer is taken, rows not yet written included, so
    // two models compare equal only if those hold the same values too.
    r.k0 = o.k[0];
    return r;
}

// Sharing the work among more members may change who computes a part but not the result, so the
// runs with 2, 4 and 8 members must equal the run with one exactly. The list has to start with 1,
// which supplies the result the others are held against.
TEST(OrsekPass, SameResultsForAnyMemberCount) {
    std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    run_result first;
    for (int members : {1, 2, 4, 8}) {
        SCOPED_TRACE(members);
        loaded m(path, 256, members);
        run_result r = run_all(m.o, m.team, members);
        if (members == 1)
            first = r;
        else
            EXPECT_TRUE(r == first);
    }
}

// A member that comes late to each per-token, paired or batch pass skips the phases before the one it is
// let in at (the per-token and paired passes make their inputs from the residual stream there): the same
// bits as one member, in the scores, the hidden vectors, the batch's rows, the captured layer outputs,
// the convolution states and the caches.
TEST(OrsekPass, AMemberThatComesLateChangesNoBit) {
    const std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    auto run = [&](int members, const std::string& at) {
        loaded m(path, 256, members);
        m.o.capture = true;
        m.o.captured.assign(m.o.layers.size() * size_t(m.o.n_embd), 0.0f);
        vek_orsek_state other = m.o.new_state();
        // Counts the claim counters that are no longer zero, which after a pass tells how many
        // phases it had. It has to be called right after the pass in question, because passes of
        // all kinds share the same counters.
        auto phases = [&] {
            int n = 0;
            for (size_t p = 0; p < m.o.step_claims.room; ++p) n += m.o.step_claims.next[p].load() != 0;
            return n;
        };
        m.o.step(1, nullptr, true);
        const int step_phases = phases();
        m.o.step2(2, nullptr, true, other, 3, nullptr, true);
        const int pair_phases = phases();
        const std::vector<int32_t> ids = words(70, m.o.n_vocab, 5);
        // Three rows fit in one chunk, so the count is that of a single chunk and not of several
        // added up.
        m.o.step_batch(ids.data(), nullptr, 3, false, nullptr);
        const int batch_phases = phases();
        // Turns the name of a moment into a phase number counted from 0. For a pass of 65 phases,
        // second gives 1, middle 32 and last 64; any other name gives -1.
        auto held_at = [&](int n) { return at == "second" ? 1 : at == "middle" ? n / 2 : at == "last" ? n - 1 : -1; };
        const std::vector<input> in = make_inputs(12, m.o.n_vocab, m.o.n_embd, 31);
        auto row_of = [](const input& i) { return i.row.empty() ? nullptr : i.row.data(); };
        std::vector<float> got;
        auto keep = [&](const std::vector<float>& v) { got.insert(got.end(), v.begin(), v.end()); };
        {
            // The hold lasts as long as this object, and the braces end it before the next kind of
            // pass, whose number of phases, and so the phase to hold at, may be different.
            const late_member hold(m.o.step_claims, held_at(step_phases));
            for (int i = 0; i < 12; ++i) {
                m.o.step(in[size_t(i)].token, row_of(in[size_t(i)]), i % 3 != 1);
                // Kept after every step and not just at the end, since the next step overwrites
                // these vectors and a difference could otherwise be lost.
                keep(m.o.hidden);
                keep(m.o.logits);
                keep(m.o.captured);
            }
        }
        {
            const late_member hold(m.o.step_claims, held_at(pair_phases));
            for (int i = 0; i < 8; ++i) {
                // The second conversation reads the inputs backwards, so words and rows get
                // paired: at i = 1 a word goes with the row at 10, at i = 3 the row goes with the
                // word at 8.
                const input &a = in[size_t(i)], &b = in[size_t(11 - i)];
                m.o.step2(a.token, row_of(a), i % 3 != 1, other, b.token, row_of(b), i % 4 != 2);
                keep(m.o.hidden);
                keep(m.o.logits);
                keep(other.hidden);
                keep(other.logits);
            }
        }
        {
            // Chunks of 64 rows and 6.
            const late_member hold(m.o.step_claims, held_at(batch_phases));
            std::vector<float> rows_out(ids.size() * size_t(m.o.n_embd));
            m.o.step_batch(ids.data(), nullptr, int32_t(ids.size()), true, rows_out.data());
            keep(rows_out);
            keep(m.o.logits);
        }
        for (const auto& c : m.o.conv) keep(c);
        for (const auto& c : other.conv) keep(c);
        // The halves are added as plain integers. Any 16-bit number fits a float exactly, so
        // different bits still give different entries.
        for (uint16_t h : m.o.k[0]) got.push_back(float(h));
        for (uint16_t h : other.v[0]) got.push_back(float(h));
        return got;
    };
    const std::vector<float> one = run(1, "");
    // The empty name is the run of four members with nobody held at a chosen phase; the other
    // three add the late member. All are held against a single member.
    for (const char* late : {"", "second", "middle", "last"}) EXPECT_TRUE(run(4, late) == one) << "late: " << late;
}

// At load the team has not been started, so there is scratch for one thread only. The passes have
// to make room for all members when the team has grown since; the result must equal that of a
// model run by one member, and four scratch areas must exist afterwards.
TEST(OrsekPass, TeamStartedAfterLoadGetsScratchForEveryMember) {
    std::string path = model_file("ref_mixed", {{"q4", "mixed"}});
    setenv("VEK_SPIN_US", "50", 1);
    vek_team late;
    vek_orsek o;
    ASSERT_TRUE(o.load(path, 1, 256, &late));
    EXPECT_EQ(o.per_thread.size(), 1u);
    late.start(4);
    late.set_active(4);
    loaded ref(path, 256, 1);
    run_result a = run_all(o, late, 4), b = run_all(ref.o, ref.team, 1);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(o.per_thread.size(), 4u);
}

// ---- loading ---------------------------------------------------------------------------------------

TEST(OrsekLoad, ReadsKeysAndLayers) {
    loaded m(model_file("ref_mixed", {{"q4", "mixed"}}));
    const vek_orsek& o = m.o;
    EXPECT_EQ(o.layers.size(), 6u);
    EXPECT_EQ(o.n_embd, 256);
    EXPECT_EQ(o.n_heads, 8);
    EXPECT_EQ(o.kv_heads, 2);
    EXPECT_EQ(o.head_dim, 32);
    EXPECT_EQ(o.n_ff, 512);
    // A convolution of 3 taps reads the current row and the 2 before it, so 2 rows are kept per
    // convolution layer.
    EXPECT_EQ(o.conv_keep, 2);
    EXPECT_EQ(o.window, 8);
    EXPECT_EQ(o.n_threads, 4);
    EXPECT_NE(o.rope_freqs, nullptr);
    // One letter per layer: c for a convolution, a for attention over everything so far, s for
    // attention within the sliding window.
    const char* kinds = "cacscs";
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(o.layers[i].is_conv, kinds[i] == 'c') << i;
        EXPECT_EQ(o.layers[i].sliding, kinds[i] == 's') << i;
    }
    // Attention layers are numbered on their own: layers 1, 3 and 5 are 0, 1 and 2. The key caches
    // go by that number, so there are 3, while the convolution memory goes by the layer number and
    // has empty entries. Mixing up the two numbers would read another layer's memory.
    EXPECT_EQ(o.layers[3].attn_index, 1);
    EXPECT_EQ(o.k.size(), 3u);
    // 256 positions, 2 kv heads, 32 values per head.
    EXPECT_EQ(o.k[0].size(), 256u * 2 * 32);
    EXPECT_EQ(o.conv[0].size(), 2u * 256);
    EXPECT_TRUE(o.conv[1].empty());
    // The counters cover the deepest pass: 2 + 10 per convolution and 11 per attention layer, and room
    // for the add-on's counters.
    EXPECT_GE(o.n_work, 2 + 3 * 10 + 3 * 11);
    // Layer 1 is Q4_1 in the mixed file, layer 0 Q4_0.
    EXPECT_FALSE(o.layers[0].gate_up.has_min);
    EXPECT_TRUE(o.layers[1].qkvg.has_min);
    // The query, key, value and gate tables are joined into one: 256 rows of queries, 64 each of
    // keys and values and 8 of gates, 392 in all.
    EXPECT_EQ(o.layers[1].qkvg.rows, 8 * 32 + 2 * 2 * 32 + 8);
}

TEST(OrsekLoad, DeepModelGetsEnoughCounters) {
    // 48 layers need more than 512 counters in a batch chunk.
    std::string pattern;
    // Every third layer is attention, which makes 32 convolutions and 16 attention layers. By the
    // count per layer the passes need at least 2 + 320 + 176 = 498 counters.
    for (int i = 0; i < 48; ++i) pattern += i % 3 == 2 ? 'a' : 'c';
    std::string path = model_file("deep", {{"layers", pattern}, {"n_ff", "256"}});
    loaded m(path, 128, 2);
    EXPECT_GE(m.o.n_work, 2 + 32 * 10 + 16 * 11);
    std::vector<int32_t> ids = words(70, m.o.n_vocab, 3);
    m.o.step_batch(ids.data(), nullptr, 70, true, nullptr);
    EXPECT_EQ(m.o.pos, 70);
}

// A model file read back into a writer, so a test can change one key or table and write it again.
struct file_edit {
    // Holds the keys and tables as the edits below leave them; nothing reaches the disk until
    // write is called.
    gguf_writer w;
    // Reads the file twice: once parsed, for the keys and the shapes, and once as raw bytes, for
    // the contents. Tables are copied as they are stored, without unpacking, so whatever a test
    // does not touch keeps its exact bytes.
    explicit file_edit(const std::string& path) {
        std::string err;
        auto g = gguf_init_from_file(path, err);
        EXPECT_TRUE(g) << err;
        const std::string file = morvel_test::read_file(path);
        std::vector<uint8_t> bytes(file.begin(), file.end());
        // The alignment key describes how the tables of the file just read were laid out, so it is
        // not carried over to the file to be written.
        for (const gguf_kv& kv : g->kv)
            if (kv.key != "general.alignment") w.kv.push_back(kv);
        for (const vek_tensor& t : g->tensors) {
            // A table's offset counts from the start of the data section and not from the start of
            // the file.
            const uint8_t* p = bytes.data() + g->data_offset + t.offset;
            w.tables.push_back(
                {t.name, t.type, std::vector<int64_t>(t.ne, t.ne + t.n_dims), std::vector<uint8_t>(p, p + t.nbytes())});
        }
    }
    // Does nothing if there is no table of that name, so a misspelt name would leave the file
    // complete.
    void drop(const std::string& name) {
        std::erase_if(w.tables, [&](const gguf_writer::table& t) { return t.name == name; });
    }
    // Replaces a table, or adds it if there is none, with small random values. The old one goes
    // first so that the name appears once. ne gives the row length first: {256, 128} is 128 rows
    // of 256 values.
    void table(const std::string& name, int32_t type, std::vector<int64_t> ne) {
        drop(name);
        maker_rng rng(3);
        EXPECT_TRUE(maker_add_random(w, rng, name, type, ne, 0.1f)) << name;
    }
    // The cases below drop a key before setting it again, so it is in the file just once and with
    // the new type.
    void drop_key(const std::string& key) {
        std::erase_if(w.kv, [&](const gguf_kv& kv) { return kv.key == key; });
    }
    std::string write(const std::string& name) {
        std::string path = temp_dir() + "/" + name + ".gguf", err;
        EXPECT_TRUE(w.write(path, err)) << err;
        return path;
    }
};

// One file that must not load. The name goes into the names of the files written, so no two cases
// may share it. Without an edit the base file itself is loaded, and message needs to be just a
// part of what is printed.
struct refusal {
    const char* name;
    std::map<std::string, std::string> opts;  // maker options of the base file
    std::function<void(file_edit&)> edit;
    const char* message;
};

// Each case breaks one thing in a file of the maker and expects load to fail with a message that
// names it. The exact text matters: a file refused for some other reason, such as an earlier
// check, would otherwise pass as well.
TEST(OrsekLoad, RefusesShapesThePassesCannotRead) {
    using E = file_edit;
    const int32_t q40 = VEK_TYPE_Q4_0;
    const refusal cases[] = {
        {"word_table_q8",
         {},
         [](E& e) {
             e.table("token_embd.weight", VEK_TYPE_Q8_0, {256, 512});
         },
         "vek-orsek: word table must be Q6_K\n"},
        {"word_list_longer",
         {{"word_rows", "300"}},
         nullptr,
         "vek-orsek: the word list has 512 words but the word table only 300 rows\n"},
        {"heads_not_width",
         {{"n_heads", "16"}},
         nullptr,
         "vek-orsek: layer 1: 16 heads of 32 values; a multiple of 8 heads that together make the width 256 is read\n"},
        {"heads_12",
         {{"n_heads", "12"}, {"head_dim", "32"}},
         nullptr,
         "vek-orsek: layer 1: 12 heads of 32 values; a multiple of 8 heads"},
        {"head_odd",
         {},
         [](E& e) {
             // An odd length cannot be split into the pairs of values that the rotation turns.
             e.drop_key("orsek.attention.key_length");
             e.w.set_u32("orsek.attention.key_length", 33);
         },
         "vek-orsek: layer 1: heads of 33 values (orsek.attention.key_length); an even length up to 512 is read\n"},
        {"head_big",
         {},
         [](E& e) {
             e.drop_key("orsek.attention.key_length");
             e.w.set_u32("orsek.attention.key_length", 1024);
         },
         "vek-orsek: layer 1: heads of 1024 values"},
        {"kv_3", {{"kv_heads", "3"}}, nullptr, "vek-orsek: layer 1: 8 heads cannot share 3 kv heads\n"},
        {"kv_differ",
         {},
         [&](E& e) {
             // 128 rows are 4 heads of 32. Keys and values are changed together so that layer 3 is
             // sound in itself and only differs from layer 1.
             e.table("blk.3.attn_k.weight", VEK_TYPE_Q4_1, {256, 128});
             e.table("blk.3.attn_v.weight", VEK_TYPE_Q4_1, {256, 128});
         },
         "vek-orsek: layer 3 has 4 kv heads, layer 1 has 2\n"},
        {"kv_ragged",
         {},
         [&](E& e) {
             // 40 rows are one head of 32 and a part of another.
             e.table("blk.1.attn_k.weight", VEK_TYPE_Q4_1, {256, 40});
         },
         "vek-orsek: layer 1: attn_k.weight must be whole heads of 32 rows of 256 values\n"},
        {"v_rows",
         {},
         [&](E& e) {
             e.table("blk.1.attn_v.weight", VEK_TYPE_Q4_1, {256, 128});
         },
         "vek-orsek: layer 1: attn_v.weight must be 64 rows of 256 values\n"},
        {"gate_rows",
         {},
         [&](E& e) {
             e.table("blk.1.attn_gate.weight", VEK_TYPE_Q4_1, {256, 16});
         },
         "vek-orsek: layer 1: attn_gate.weight must be 8 rows of 256 values\n"},
        {"qkvg_mixed_types",
         {},
         [&](E& e) {
             // The shape is right and the type is one that is read elsewhere, but the four tables
             // of the layer are joined into one, so they must share a type.
             e.table("blk.1.attn_gate.weight", q40, {256, 8});
         },
         "vek-orsek: layer 1 has a table our kernels do not read\n"},
        {"ffn_q8",
         {},
         [&](E& e) {
             e.table("blk.2.ffn_down.weight", VEK_TYPE_Q8_0, {512, 256});
         },
         "vek-orsek: layer 2 has a table our kernels do not read\n"},
        {"ff_differ",
         {},
         [&](E& e) {
             // All three tables get the width 256 and fit each other, so the check that fails is
             // the one that compares layers.
             e.table("blk.2.ffn_gate.weight", q40, {256, 256});
             e.table("blk.2.ffn_up.weight", q40, {256, 256});
             e.table("blk.2.ffn_down.weight", q40, {256, 256});
         },
         "vek-orsek: layer 2 has a feed-forward width of 256, layer 1 of 512\n"},
        {"ff_48",
         {{"n_ff", "32"}},
         [&](E& e) {
             // 48 is one group of 32 and half of another. The base file is made with 32, so the
             // rest of it has a width that is accepted.
             e.table("blk.0.ffn_gate.weight", q40, {256, 48});
         },
         "vek-orsek: layer 0: ffn_gate.weight has 48 rows; a feed-forward width that is a multiple of 32 is read\n"},
        {"up_rows",
         {},
         [&](E& e) {
             e.table("blk.0.ffn_up.weight", q40, {256, 256});
         },
         "vek-orsek: layer 0: ffn_gate.weight and ffn_up.weight must be 512 rows of 256 values\n"},
        {"down_cols",
         {},
         [&](E& e) {
             e.table("blk.0.ffn_down.weight", q40, {256, 256});
         },
         "vek-orsek: layer 0: ffn_down.weight must be 256 rows of 512 values\n"},
        {"taps_f16",
         {},
         [&](E& e) {
             e.table("blk.2.shortconv.conv.weight", VEK_TYPE_F16, {3, 256});
         },
         "vek-orsek: layer 2: shortconv.conv.weight must be 3 x 256 floats (taps x channels)\n"},
        {"taps_count",
         {},
         [&](E& e) {
             e.table("blk.4.shortconv.conv.weight", VEK_TYPE_F32, {4, 256});
         },
         "vek-orsek: layer 4: shortconv.conv.weight must be 3 x 256 floats (taps x channels)\n"},
        {"l_cache_1",
         {{"l_cache", "1"}},
         nullptr,
         "vek-orsek: layer 0: a short convolution of 1 taps (orsek.shortconv.l_cache); 2 to 4096 are read\n"},
        {"in_proj_rows",
         {},
         [&](E& e) {
             // 256 channels need three rows each, 768 in all; here there are two each.
             e.table("blk.0.shortconv.in_proj.weight", q40, {256, 512});
         },
         "vek-orsek: layer 0: shortconv.in_proj.weight must be 768 rows of 256 values\n"},
        {"norm_short",
         {},
         [&](E& e) { e.table("blk.0.ffn_norm.weight", VEK_TYPE_F32, {128}); },
         "vek-orsek: layer 0: ffn_norm.weight must be 256 floats\n"},
        {"norm_f16",
         {},
         [&](E& e) { e.table("blk.5.attn_norm.weight", VEK_TYPE_F16, {256}); },
         "vek-orsek: layer 5: attn_norm.weight must be 256 floats\n"},
        {"out_norm",
         {},
         [&](E& e) { e.table("output_norm.weight", VEK_TYPE_F32, {255}); },
         "vek-orsek: output_norm.weight must be 256 floats\n"},
        {"q_norm",
         {},
         [&](E& e) { e.table("blk.3.attn_q_norm.weight", VEK_TYPE_F32, {16}); },
         "vek-orsek: layer 3: attn_q_norm.weight and attn_k_norm.weight must be 32 floats\n"},
        {"rope_freqs",
         {},
         [&](E& e) { e.table("rope_freqs.weight", VEK_TYPE_F32, {32}); },
         "vek-orsek: rope_freqs.weight must be 16 floats\n"},
        {"missing_down",
         {},
         [](E& e) { e.drop("blk.2.ffn_down.weight"); },
         "vek: missing tensor blk.2.ffn_down.weight\n"},
        {"blocks_huge",
         {},
         [](E& e) {
             // A count far beyond what the file holds must be refused with a message. The number
             // of layers found in the file follows in that message, and the case leaves it out.
             e.drop_key("orsek.block_count");
             e.w.set_u32("orsek.block_count", 1000000);
         },
         "vek-orsek: orsek.block_count is 1000000 but the file holds"},
        {"window_negative",
         {},
         [](E& e) {
             e.drop_key("orsek.attention.sliding_window");
             e.w.set_i32("orsek.attention.sliding_window", -1);
         },
         "vek-orsek: sliding window of -1 rows\n"},
        {"pattern_floats",
         {},
         [](E& e) {
             // Six entries, as many as there are layers, so it is the type of the array that is
             // refused and not its length.
             e.drop_key("orsek.attention.sliding_window_pattern");
             float f[6] = {};
             e.w.set_arr("orsek.attention.sliding_window_pattern", GGUF_TYPE_FLOAT32, f, 6);
         },
         "vek-orsek: orsek.attention.sliding_window_pattern is not an array of booleans\n"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string base = model_file(std::string("base_") + c.name, c.opts);
        std::string path = base;
        // An empty function means that the maker's options alone already give a file to refuse.
        if (c.edit) {
            file_edit e(base);
            c.edit(e);
            path = e.write(std::string("edit_") + c.name);
        }
        // A new model for each case, so nothing a refused load left behind can affect the next. It
        // gets no team, as the load is meant to end before any pass runs.
        vek_orsek o;
        testing::internal::CaptureStderr();
        bool ok = o.load(path, 1, 64, nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.message), std::string::npos) << "got: " << err;
    }
}

// Files may leave these keys out. The values are checked one by one, and then scores are compared
// with the reference loaded from the same file, so the defaults must also be what the passes
// really use.
TEST(OrsekLoad, OptionalKeysTakeTheirDefaults) {
    file_edit e(model_file("ref_mixed", {{"q4", "mixed"}}));
    for (const char* k : {"orsek.attention.sliding_window_pattern", "orsek.attention.layer_norm_rms_epsilon",
                          "orsek.rope.freq_base", "orsek.rope.freq_base_swa"})
        e.drop_key(k);
    e.drop("rope_freqs.weight");
    std::string path = e.write("defaults");
    loaded m(path);
    EXPECT_EQ(m.o.rope_freqs, nullptr);
    EXPECT_EQ(m.o.eps, 1e-5f);
    EXPECT_EQ(m.o.rope_base, 1000000.0f);
    EXPECT_EQ(m.o.rope_base_swa, 10000.0f);
    for (const auto& L : m.o.layers) EXPECT_FALSE(L.sliding);
    // Still the reference's model: with no pattern no layer slides.
    ref_model ref;
    ref.load(path);
    ref_model::state rs = ref.fresh();
    // 12 words are more than the sliding window of 8, whose key is still in the file. A layer that
    // went on sliding would miss the first words at the end and drift away from the reference.
    for (int i = 0; i < 12; ++i) {
        m.o.step(i * 3, nullptr, i == 11);
        ref.step(rs, i * 3, nullptr, i == 11);
    }
    EXPECT_LT(rel_err(m.o.logits, rs.logits), end_to_end_bound);
}

// The option takes a word's number or the name im_end, which is word 4. Thirty random words are
// fed, and the favoured one must have the highest score after each, not just at the end.
TEST(OrsekLoad, FavouredWordAlwaysWins) {
    for (std::string f : {"77", "im_end"}) {
        std::string path = model_file("favour_" + f, {{"favour", f}});
        loaded m(path);
        const int want = f == "im_end" ? 4 : 77;
        std::vector<int32_t> ids = words(30, m.o.n_vocab, 8);
        for (size_t i = 0; i < ids.size(); ++i) {
            m.o.step(ids[i], nullptr, true);
            EXPECT_EQ(best(m.o.logits), want) << i;
        }
    }
}

// Random weights keep picking special words ("</think>" after a prompt that ends in one); plain files
// let only the end of a turn win among them, after ordinary and special inputs alike, and write words
// led by a blank (so a repeat check can see them), and leave the file of the same seed unchanged when
// the option is off.
TEST(OrsekLoad, PlainFileNeverPicksSpecialWords) {
    // Rebuilds the word list from the seed that model_file passes and the same 512 words. If
    // either changed there, the ids looked up below would no longer be those of the model files.
    const maker_words list = maker_make_words(7, 512);
    // A text that is not in the list gives the length of the list, 512, which is not a valid word.
    auto id_of = [&](const std::string& t) {
        return int32_t(std::find(list.tokens.begin(), list.tokens.end(), t) - list.tokens.begin());
    };
    std::vector<int32_t> specials;
    for (const auto& sp : maker_words_specials())
        if (sp.first != "<|im_end|>") specials.push_back(id_of(sp.first));
    const int32_t im_end = id_of("<|im_end|>");
    // Stops here if the list is not the one expected, since the counts below would mean nothing
    // with wrong ids.
    ASSERT_EQ(im_end, 4);

    EXPECT_EQ(morvel_test::read_file(model_file("plain_off", {{"plain", "0"}})),
              morvel_test::read_file(model_file("ref_default")));

    std::map<std::string, int> special_wins, blank_led;
    for (std::string plain : {"0", "1"}) {
        loaded m(model_file(plain == "1" ? "plain" : "ref_default",
                            plain == "1" ? maker_opts{{"plain", "1"}} : maker_opts{}));
        // A prompt shaped like the interpreter's: specials around some words, ending in a special.
        std::vector<int32_t> prompt = {id_of("<|startoftext|>"), id_of("<|im_start|>")};
        // Random words that happen to be special are left out, so the special words in the prompt
        // are just those placed on purpose. The prompt may therefore be shorter than its full 18
        // entries.
        for (int32_t w : words(12, 400, 3))
            if (std::count(specials.begin(), specials.end(), w) == 0 && w != im_end) prompt.push_back(w);
        for (const char* t : {"<|im_end|>", "<|im_start|>", "<think>", "</think>"}) prompt.push_back(id_of(t));
        for (size_t i = 0; i < prompt.size(); ++i) m.o.step(prompt[i], nullptr, i + 1 == prompt.size());
        for (int step = 0; step < 12; ++step) {
            const int32_t next = best(m.o.logits);
            const bool special = std::count(specials.begin(), specials.end(), next) > 0;
            special_wins[plain] += special;
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the word begins with the two bytes that stand for a blank.
            blank_led[plain] += list.tokens[size_t(next)].rfind("\xC4\xA0", 0) == 0;
            if (plain == "1") {
                EXPECT_FALSE(special) << "step " << step << " picked " << list.tokens[size_t(next)];
            }
            // The end of a turn is counted like any pick and then ends the run, so there can be
            // fewer than 12 picks.
            if (next == im_end) break;
            m.o.step(next, nullptr, true);
        }
    }
    // Without the option the fault is there to see.
    EXPECT_GT(special_wins["0"], 0);
    // Also requires the plain run to last: with an end of turn among the first picks, six words
    // led by a blank could not be reached.
    EXPECT_GE(blank_led["1"], 6);
}

// The tables of cosines and sines are extended as positions are reached. Their room doubles, so a
// long conversation rarely moves them, while the count of filled rows goes up by one per step.
TEST(OrsekLoad, RotaryTablesGrowByDoubling) {
    loaded m(model_file("ref_mixed", {{"q4", "mixed"}}));
    // Rows of room after each step: the third position needs 3 rows and gets 4, the fifth needs 5
    // and gets 8, the ninth needs 9 and gets 16.
    size_t seen[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        m.o.step(1, nullptr, false);
        EXPECT_EQ(m.o.rot[0].size(), seen[i] * 32) << i;
        EXPECT_EQ(m.o.rot_rows[1], i + 1);
    }
    loaded n(model_file("ref_mixed", {{"q4", "mixed"}}));
    // Asked for 100 rows at once from nothing, the table gets exactly 100, where doubling from 1
    // would have given 128.
    n.o.rot_fill(100);
    EXPECT_EQ(n.o.rot[1].size(), 100u * 32);
    // Row p holds the cosines then the sines of the angles the single-vector rotation uses.
    std::vector<float> x(32, 0.0f);
    // Value 3 turns together with value 19, half a head further on. Starting from 1 and 0, the
    // turn leaves the cosine in the first and the sine in the second, which can be read straight
    // against entries 3 and 16 + 3 of the table's row.
    x[3] = 1.0f;
    // The second table belongs to the sliding layers, so the rotation is given their base and no
    // table of frequencies. Position 57 lies within the 100 rows filled above.
    vek_orsek::rope(x.data(), 32, 57, n.o.rope_base_swa, nullptr);
    const float* row = n.o.rot[1].data() + 57 * 32;
    EXPECT_FLOAT_EQ(x[3], row[3]);
    EXPECT_FLOAT_EQ(x[19], row[16 + 3]);
}

}  // namespace
