// Orsek's memory states: fresh states, swapping, reset, moving rows with re-rotated keys, and what the
// passes do when the memory is full.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "orsek/orsek.h"
#include "support/made_models.h"
#include "support/orsek_on_team.h"

namespace {

std::string model_file(const std::string& name, const std::map<std::string, std::string>& opts = {}) {
    return made_model("orsek", name, opts, 3);
}

// The default of 128 positions is the factor the size checks below multiply by; the full-memory
// tests pass a smaller n_ctx so that a few dozen words reach the end.
struct loaded : morvel_test::orsek_on_team {
    explicit loaded(const std::string& path, int32_t n_ctx = 128, int32_t members = 2)
        : orsek_on_team(path, n_ctx, members) {}
};

// Ids stay below 512, the length of the logits, so each one is a word of the tiny model. Equal
// seeds give equal lists, which lets two models be fed the same text.
std::vector<int32_t> words(int n, uint64_t seed) {
    maker_rng rng(seed);
    std::vector<int32_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(int32_t(rng.below(512)));
    return ids;
}

// The current memory as a state value, copied.
vek_orsek_state copy_of(const vek_orsek& o) { return vek_orsek_state{o.k, o.v, o.conv, o.pos, o.hidden, o.logits}; }

// Exact comparison of all six members, floats included. A test that uses it claims that not one
// bit of meaning changed, so a pass that merely recomputes a value with other rounding would fail
// here.
bool same(const vek_orsek_state& a, const vek_orsek_state& b) {
    return a.k == b.k && a.v == b.v && a.conv == b.conv && a.pos == b.pos && a.hidden == b.hidden &&
           a.logits == b.logits;
}

// ---- new, swap, reset -------------------------------------------------------------------------------

TEST(OrsekState, NewStateIsEmptyAndSizedLikeTheModel) {
    loaded m(model_file("tiny"));
    vek_orsek_state s = m.o.new_state();
    EXPECT_EQ(s.pos, 0);
    ASSERT_EQ(s.k.size(), 3u);
    // One row is 2 key heads of 32 values, 64 in all, and 128 rows give 8192 halves. Keys and
    // values have an entry per attention layer (3), while conv has one per layer of the model (6)
    // and stays empty where the layer is no convolution, as at index 1.
    EXPECT_EQ(s.k[2].size(), 128u * 2 * 32);
    EXPECT_EQ(s.v[2].size(), 128u * 2 * 32);
    ASSERT_EQ(s.conv.size(), 6u);
    EXPECT_EQ(s.conv[0].size(), 2u * 256);
    EXPECT_TRUE(s.conv[1].empty());
    EXPECT_EQ(s.hidden.size(), 256u);
    EXPECT_EQ(s.logits.size(), 512u);
    EXPECT_TRUE(std::all_of(s.k[0].begin(), s.k[0].end(), [](uint16_t h) { return h == 0; }));
}

// The swap exchanges contents both ways: after the first one s holds the five-word memory and the
// model starts at position 0, after the second the model has its five words back and s the three
// new ones. The exact comparison shows that the steps in between left no trace in the parked
// state.
TEST(OrsekState, SwapInStepAndSwapOutRestoresTheModel) {
    loaded m(model_file("tiny"));
    for (int32_t id : words(5, 1)) m.o.step(id, nullptr, true);
    vek_orsek_state before = copy_of(m.o);
    vek_orsek_state s = m.o.new_state();
    m.o.swap_state(s);
    EXPECT_EQ(m.o.pos, 0);
    for (int32_t id : words(3, 2)) m.o.step(id, nullptr, true);
    m.o.swap_state(s);
    EXPECT_EQ(s.pos, 3);
    EXPECT_TRUE(same(copy_of(m.o), before));
    // Swapping twice changes nothing.
    m.o.swap_state(s);
    m.o.swap_state(s);
    EXPECT_TRUE(same(copy_of(m.o), before));
}

TEST(OrsekState, InterleavedConversationsMatchSeparateRuns) {
    std::string path = model_file("tiny");
    loaded one(path), two(path), both(path);
    std::vector<int32_t> a = words(20, 3), b = words(20, 4);
    for (int32_t id : a) one.o.step(id, nullptr, true);
    for (int32_t id : b) two.o.step(id, nullptr, true);
    // Each round ends with conversation a in the model and b in the other state, so the final
    // logits are read from those two places. Equality with the separate runs is exact: anything a
    // step kept outside the swapped members would leak from one conversation into the other and
    // show here.
    vek_orsek_state other = both.o.new_state();
    for (size_t i = 0; i < 20; ++i) {
        both.o.step(a[i], nullptr, true);
        both.o.swap_state(other);
        both.o.step(b[i], nullptr, true);
        both.o.swap_state(other);
    }
    EXPECT_EQ(both.o.logits, one.o.logits);
    EXPECT_EQ(other.logits, two.o.logits);
    EXPECT_EQ(other.pos, 20);
}

// After a reset, hidden and logits still hold the results of the last word before it. A caller
// must run a word before reading them as the output of the new conversation.
TEST(OrsekState, ResetEmptiesPositionAndConvolutionOnly) {
    std::string path = model_file("tiny");
    loaded m(path), fresh(path);
    for (int32_t id : words(9, 5)) m.o.step(id, nullptr, true);
    std::vector<float> hidden = m.o.hidden, logits = m.o.logits;
    m.o.reset();
    EXPECT_EQ(m.o.pos, 0);
    // The entries of attention layers are empty vectors, for which all_of is true, so the loop
    // needs no test of the layer kind.
    for (const auto& c : m.o.conv) EXPECT_TRUE(std::all_of(c.begin(), c.end(), [](float x) { return x == 0.0f; }));
    EXPECT_EQ(m.o.hidden, hidden);
    EXPECT_EQ(m.o.logits, logits);
    // What follows a reset is what follows an empty memory.
    for (int32_t id : words(6, 6)) {
        m.o.step(id, nullptr, true);
        fresh.o.step(id, nullptr, true);
    }
    EXPECT_EQ(m.o.logits, fresh.o.logits);
}

// A default-made state has no rows at all. Both entry points must notice this before touching
// anything: the swap leaves the model as it was, and the paired step refuses both halves, so pos
// stays 1 although the model's own memory had room.
TEST(OrsekState, StateOfAnotherShapeIsNotSwappedIn) {
    loaded m(model_file("tiny"));
    m.o.step(1, nullptr, true);
    vek_orsek_state before = copy_of(m.o);
    vek_orsek_state empty;  // e.g. a slot that was moved from
    testing::internal::CaptureStderr();
    m.o.swap_state(empty);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("another shape"), std::string::npos);
    EXPECT_TRUE(same(copy_of(m.o), before));
    testing::internal::CaptureStderr();
    m.o.step2(1, nullptr, true, empty, 2, nullptr, true);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit"), std::string::npos);
    EXPECT_EQ(m.o.pos, 1);
}

// ---- move_rows ----------------------------------------------------------------------------------

// What move_rows must do, through a separate buffer, in double precision: values copied, keys rotated
// by the distance with the layer's base (and rope_freqs on full-attention layers).
void move_through_buffer(const vek_orsek& o, std::vector<std::vector<float>>& keys,
                         std::vector<std::vector<float>>& values, int from, int n, int to) {
    const size_t row = size_t(o.kv_heads) * o.head_dim;
    const int half = o.head_dim / 2;
    for (const auto& L : o.layers) {
        if (L.is_conv) continue;
        std::vector<float>& kc = keys[size_t(L.attn_index)];
        std::vector<float>& vc = values[size_t(L.attn_index)];
        // The source rows are copied out before anything is written, which makes overlapping moves
        // come out right. Moving 5 rows from 10 to 8 writes rows 8..12 while rows 10..12 are still
        // source.
        std::vector<float> kb(kc.begin() + long(from * row), kc.begin() + long((from + n) * row));
        std::vector<float> vb(vc.begin() + long(from * row), vc.begin() + long((from + n) * row));
        for (size_t r = 0; r < size_t(n); ++r)
            for (int h = 0; h < o.kv_heads; ++h) {
                float* x = kb.data() + r * row + size_t(h) * o.head_dim;
                for (int j = 0; j < half; ++j) {
                    // Rotations add up, so turning a key by the distance alone carries it from its
                    // old position to the new one. Pair j turns by distance x base^(-2j/head_dim):
                    // for a move from 10 to 8, pair 0 turns by -2 radians and later pairs by less.
                    double th = double(to - from) *
                                std::pow(double(L.sliding ? o.rope_base_swa : o.rope_base), -2.0 * j / o.head_dim);
                    if (!L.sliding && o.rope_freqs) th /= o.rope_freqs[j];
                    // Both halves of the pair are read first because the second line needs the old
                    // x[j], which the first has already overwritten. The partners lie half a head
                    // apart, not side by side.
                    double a = x[j], b = x[j + half];
                    x[j] = float(a * std::cos(th) - b * std::sin(th));
                    x[j + half] = float(a * std::sin(th) + b * std::cos(th));
                }
            }
        // Rows outside the target range keep their old content, including source rows that were
        // not overwritten. The tests compare whole layers, so move_rows must leave those rows
        // alone too.
        std::copy(kb.begin(), kb.end(), kc.begin() + long(to * row));
        std::copy(vb.begin(), vb.end(), vc.begin() + long(to * row));
    }
}

// Every half has an exact float value, so nothing is lost here and values that were merely copied
// can be compared with ==.
std::vector<std::vector<float>> as_floats(const std::vector<std::vector<uint16_t>>& c) {
    std::vector<std::vector<float>> f;
    for (const auto& v : c) {
        f.emplace_back();
        for (uint16_t h : v) f.back().push_back(vek_h2f(h));
    }
    return f;
}

// Keys go through one rounding to halves: allow two steps of a half's precision.
bool close_keys(const std::vector<std::vector<float>>& want, const std::vector<std::vector<uint16_t>>& got,
                std::string& why) {
    for (size_t l = 0; l < want.size(); ++l)
        for (size_t e = 0; e < want[l].size(); ++e) {
            float g = vek_h2f(got[l][e]), w = want[l][e];
            // The allowance is absolute for values up to 1 and relative above: 0.002 for a key of
            // 0.1, 0.01 for a key of 5. Only the first element beyond it is described in why.
            if (std::fabs(g - w) > 2e-3f * std::max(1.0f, std::fabs(w))) {
                why = "layer " + std::to_string(l) + " element " + std::to_string(e) + ": " + std::to_string(g) +
                      " vs " + std::to_string(w);
                return false;
            }
        }
    return true;
}

TEST(OrsekState, MoveRowsMatchesMovingThroughABuffer) {
    // The first two moves overlap in opposite directions. From 10 to 8 the rows must be copied in
    // ascending order, from 8 to 10 in descending order, or rows 10..12 would be overwritten
    // before they are read. The others have no overlap, and the last moves a single row.
    struct mv {
        int from, n, to;
    } moves[] = {{10, 5, 8}, {8, 5, 10}, {0, 15, 20}, {30, 20, 2}, {40, 10, 0}, {3, 1, 60}};
    for (const mv& c : moves) {
        SCOPED_TRACE(std::to_string(c.from) + " " + std::to_string(c.n) + " " + std::to_string(c.to));
        loaded m(model_file("tiny"));
        for (int32_t id : words(64, 7)) m.o.step(id, nullptr, false);
        auto keys = as_floats(m.o.k), values = as_floats(m.o.v);
        // The expected tables are built from copies taken before the model moves its own rows;
        // afterwards the source content may be gone.
        move_through_buffer(m.o, keys, values, c.from, c.n, c.to);
        m.o.move_rows(c.from, c.n, c.to);
        // move_rows leaves pos alone even when the moved rows end below it. The caller decides how
        // many positions count from then on.
        EXPECT_EQ(m.o.pos, 64);
        EXPECT_EQ(as_floats(m.o.v), values);
        std::string why;
        EXPECT_TRUE(close_keys(keys, m.o.k, why)) << why;
    }
}

TEST(OrsekState, MoveRowsThereAndBackKeepsTheRows) {
    loaded m(model_file("tiny"));
    for (int32_t id : words(40, 8)) m.o.step(id, nullptr, false);
    auto keys = as_floats(m.o.k);
    auto values = m.o.v;
    // Rows 20..39 go to 13..32 and come back. Rows 13..19 are left with moved content, which is
    // why the comparison below covers rows 20..39 alone.
    m.o.move_rows(20, 20, 13);
    m.o.move_rows(13, 20, 20);
    // Rows 20..39 went there and back: values exactly, keys within two roundings to halves.
    const size_t row = 64;
    for (size_t l = 0; l < values.size(); ++l) {
        EXPECT_TRUE(
            std::equal(values[l].begin() + 20 * row, values[l].begin() + 40 * row, m.o.v[l].begin() + 20 * row));
        int off = 0;
        for (size_t e = 20 * row; e < 40 * row; ++e) {
            const float w = keys[l][e], g = vek_h2f(m.o.k[l][e]);
            off += std::fabs(g - w) > 3e-3f * std::max(1.0f, std::fabs(w));
        }
        EXPECT_EQ(off, 0) << "layer " << l;
    }
}

TEST(OrsekState, NothingToMoveChangesNothing) {
    loaded m(model_file("tiny"));
    for (int32_t id : words(12, 9)) m.o.step(id, nullptr, true);
    vek_orsek_state before = copy_of(m.o);
    // A count of zero, a negative count and a move onto the same place each return with every
    // member unchanged, keys included: a distance of 0 must not send the keys through another
    // rounding.
    m.o.move_rows(3, 0, 7);
    m.o.move_rows(3, -4, 7);
    m.o.move_rows(5, 6, 5);
    EXPECT_TRUE(same(copy_of(m.o), before));
}

// Keys of a first attention layer depend on the word and the position only: rows moved from position
// p to q equal the rows computed at q from the start.
TEST(OrsekState, MovedKeysEqualKeysComputedAtTheNewPosition) {
    for (const char* layers : {"ac", "sc"}) {
        SCOPED_TRACE(layers);
        std::string path = model_file(std::string("first_") + layers, {{"layers", layers}});
        loaded moved(path), direct(path);
        std::vector<int32_t> head = words(5, 10), body = words(10, 11);
        for (int32_t id : head) moved.o.step(id, nullptr, false);
        for (int32_t id : body) moved.o.step(id, nullptr, false);
        for (int32_t id : body) direct.o.step(id, nullptr, false);
        // The body was computed at positions 5..14 after a five-word head and is moved to 0..9,
        // where the direct model computed it from the start. Setting pos to 10 then drops the
        // leftover rows 10..14.
        moved.o.move_rows(5, 10, 0);
        moved.o.pos = 10;
        // Ten rows of 64 values. Beyond them the two memories differ, since the moved one still
        // holds old rows there, so both sides are cut to this length.
        const size_t n = 10 * 64;
        EXPECT_TRUE(std::equal(direct.o.v[0].begin(), direct.o.v[0].begin() + long(n), moved.o.v[0].begin()));
        std::vector<std::vector<float>> want = {as_floats(direct.o.k)[0]};
        want[0].resize(n);
        std::vector<std::vector<uint16_t>> got = {
            std::vector<uint16_t>(moved.o.k[0].begin(), moved.o.k[0].begin() + long(n))};
        std::string why;
        EXPECT_TRUE(close_keys(want, got, why)) << why;
    }
}

// Moving rows outside the memory is refused: nothing moves, the reason is kept for the interpreter's log,
// and the process goes on (it used to end).
TEST(OrsekState, MovingOutsideTheMemoryIsRefusedWithItsReason) {
    std::string path = model_file("tiny");
    vek_orsek o;
    ASSERT_TRUE(o.load(path, 1, 32, nullptr));
    const auto keys = o.k;
    // The source 0..9 fits, but the target would end at 25 + 10 = 35, past the 32 rows. The range
    // check has to cover both ends of the move.
    o.move_rows(0, 10, 25);
    EXPECT_EQ(o.pass_error, "move_rows(0, 10, 25) outside the memory (32)");
    EXPECT_EQ(o.k, keys);
    // Cleared by hand so that the next text is known to come from the second call, whose start is
    // negative although its target fits.
    o.pass_error.clear();
    o.move_rows(-1, 3, 5);
    EXPECT_EQ(o.pass_error, "move_rows(-1, 3, 5) outside the memory (32)");
    EXPECT_EQ(o.k, keys);
}

// ---- a full memory -------------------------------------------------------------------------------

TEST(OrsekState, PerTokenStepStopsAtAFullMemory) {
    // Sixteen words take positions 0..15, so pos equal to the size is a valid, full state. The
    // next word is refused whole, and the logits remain those of word sixteen.
    loaded m(model_file("tiny"), 16);
    for (int32_t id : words(16, 12)) m.o.step(id, nullptr, true);
    EXPECT_EQ(m.o.pos, 16);
    vek_orsek_state before = copy_of(m.o);
    testing::internal::CaptureStderr();
    m.o.step(3, nullptr, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek-orsek: context full (16)\n");
    EXPECT_TRUE(same(copy_of(m.o), before));
}

// The batch runs in chunks of 64 words. From position 30 the first chunk ends at 94; the remaining
// 36 would end at 130, beyond 100, so they are dropped rather than cut to the 6 free places. The
// logits were wanted for the last word, which did not run, so the old ones stay.
TEST(OrsekState, BatchKeepsTheChunksThatFit) {
    loaded m(model_file("tiny"), 100);
    for (int32_t id : words(30, 13)) m.o.step(id, nullptr, true);
    std::vector<float> logits = m.o.logits;
    std::vector<int32_t> ids = words(100, 14);
    testing::internal::CaptureStderr();
    m.o.step_batch(ids.data(), nullptr, 100, true, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek-orsek: context full (100)\n");
    EXPECT_EQ(m.o.pos, 94);
    EXPECT_EQ(m.o.logits, logits);
}

TEST(OrsekState, PairedStepStopsWhenEitherMemoryIsFull) {
    std::string path = model_file("tiny");
    loaded m(path, 24);
    vek_orsek_state other = m.o.new_state();
    for (int32_t id : words(23, 15)) m.o.step(id, nullptr, false);
    // Swapping puts the second state into the model to be filled by plain steps, and the swap
    // after the loop takes it out again. That leaves 23 of 24 positions used in the model and all
    // 24 in the other state.
    m.o.swap_state(other);
    for (int32_t id : words(24, 16)) m.o.step(id, nullptr, false);
    m.o.swap_state(other);
    ASSERT_EQ(m.o.pos, 23);
    ASSERT_EQ(other.pos, 24);
    vek_orsek_state before = copy_of(m.o), other_before = other;
    testing::internal::CaptureStderr();
    // The model itself still has one place, yet neither side may advance: a paired step that moved
    // just one of them would leave the two conversations out of step with what the caller handed
    // over.
    m.o.step2(1, nullptr, true, other, 2, nullptr, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek-orsek: context full (24)\n");
    EXPECT_TRUE(same(copy_of(m.o), before));
    EXPECT_TRUE(same(other, other_before));
    // With room on both sides the last position is taken.
    vek_orsek_state fresh = m.o.new_state();
    m.o.step2(1, nullptr, true, fresh, 2, nullptr, true);
    EXPECT_EQ(m.o.pos, 24);
    EXPECT_EQ(fresh.pos, 1);
}

}  // namespace
