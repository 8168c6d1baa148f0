// Compact snapshots on a tiny synthetic Orsek: exact snapshots restore rows bit for bit, sink rows and
// sliding windows decide what is kept, squeezed rows come back within the codec's error (keys rotated
// for their own rows), and snapshots or codecs that do not fit are refused or kept exact.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "orsek/snapshot.h"
#include "support/made_models.h"
#include "runtime/tables.h"

namespace {

// Builds a small model, feeds it words, keeps a snapshot and picks it up again, then compares the
// memory with copies taken before. In most round trips scramble overwrites the caches between keep
// and pick_up, so a row that was not written back shows up. The codec passed to keep decides
// whether rows are squeezed, and a squeezed snapshot needs that same codec again at pick_up.
// Models and codecs are all made here with the same last argument, so the tests share one set of
// synthetic data.
std::string made(const std::string& kind, const std::string& name, const std::map<std::string, std::string>& opts) {
    return made_model(kind, name, opts, 21);
}

std::string model_path() { return made("orsek", "model", {}); }

// The constructor only records whether loading worked, since gtest's ASSERT macros cannot be used
// in a constructor. Each test therefore has to check ok before it touches m.
struct loaded {
    vek_orsek m;
    explicit loaded(int32_t n_ctx, const std::string& path = model_path()) {
        testing::internal::CaptureStderr();
        ok = m.load(path, 2, n_ctx, nullptr);
        testing::internal::GetCapturedStderr();
    }
    bool ok = false;
    // Advances the memory by n words with a repeatable sequence. From first_word 5 the ids run 5,
    // 42, 79 and so on, wrapped at n_vocab so that each is a valid word.
    void feed(int32_t n, int32_t first_word = 5) {
        std::vector<int32_t> ids(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) ids[size_t(i)] = (first_word + 37 * i) % m.n_vocab;
        m.step_batch(ids.data(), nullptr, n, false, nullptr);
    }
    // Every cache element set to one value, so rows that are not written back are seen.
    void scramble(uint16_t h) {
        for (auto& c : m.k) std::fill(c.begin(), c.end(), h);
        for (auto& c : m.v) std::fill(c.begin(), c.end(), h);
        for (auto& c : m.conv) std::fill(c.begin(), c.end(), 7.0f);
        // The position is spoiled as well, so a later check of pos passes only if pick_up restored
        // it.
        m.pos = 3;
    }
};

// EXPECT is used because ASSERT needs a function that returns void. After a failed load the test
// goes on with the codec as it is.
vek_ogg codec(const std::string& name, const std::map<std::string, std::string>& opts) {
    vek_ogg g;
    EXPECT_TRUE(g.load(made("ogg", name, opts))) << g.error;
    return g;
}

// Keys and values have rows of the same length, so row r of either cache starts at r * row_halves,
// and one kept position costs twice this many halves.
size_t row_halves(const vek_orsek& m) { return size_t(m.kv_heads) * m.head_dim; }

// Finds the layer behind index a of k, v, raw, squeezed and first. These count attention layers
// only, so a is not an index into m.layers. The pointer refers into m, and it is null when no
// attention layer has that index.
const vek_orsek::layer* attn_layer(const vek_orsek& m, int32_t a) {
    for (const vek_orsek::layer& L : m.layers)
        if (!L.is_conv && L.attn_index == a) return &L;
    return nullptr;
}

// ---- exact snapshots -------------------------------------------------------------------------------

TEST(SnapshotExact, AtPositionZeroEverythingIsEmpty) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    // Four bits are asked for, but without a codec nothing can be squeezed, so the snapshot must
    // report 16.
    vek_orsek_kept s = t.m.keep(nullptr, 4.0f);
    EXPECT_EQ(s.pos, 0);
    EXPECT_EQ(s.bits, 16.0f);
    ASSERT_EQ(s.raw.size(), 3u);
    ASSERT_EQ(s.squeezed.size(), 3u);
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_TRUE(s.raw[a].empty());
        EXPECT_TRUE(s.squeezed[a].empty());
        EXPECT_EQ(s.first[a], 0);
    }
    // Move the model away from the empty state first, otherwise a pick_up that did nothing could
    // pass.
    t.feed(10);
    ASSERT_TRUE(t.m.pick_up(s, nullptr));
    EXPECT_EQ(t.m.pos, 0);
    for (size_t i = 0; i < t.m.conv.size(); ++i) EXPECT_EQ(t.m.conv[i], s.conv[i]);
}

TEST(SnapshotExact, WithoutACodecEveryVisibleRowComesBackBitForBit) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    t.feed(20);
    // These are deep copies, needed because both the next step and scramble write into the model's
    // own caches.
    const std::vector<std::vector<uint16_t>> k0 = t.m.k, v0 = t.m.v;
    const std::vector<std::vector<float>> conv0 = t.m.conv;
    vek_orsek_kept s = t.m.keep(nullptr, 3.0f);
    EXPECT_EQ(s.bits, 16.0f);
    EXPECT_EQ(s.skill_scale, t.m.skill_scale);
    EXPECT_EQ(t.m.k, k0) << "keep does not change the model";

    // The next word's scores from the memory as it was.
    t.m.step(11, nullptr, true);
    // Copied out, because the second step below overwrites logits.
    const std::vector<float> want = t.m.logits;

    t.scramble(0x3C00);
    ASSERT_TRUE(t.m.pick_up(s, nullptr));
    EXPECT_EQ(t.m.pos, 20);
    EXPECT_EQ(t.m.conv, conv0);
    const size_t row = row_halves(t.m);
    for (int32_t a = 0; a < 3; ++a) {
        const vek_orsek::layer* L = attn_layer(t.m, a);
        ASSERT_NE(L, nullptr);
        // The next word sits at position 20 and sees window positions counting itself, so the
        // oldest row it needs is 20 - window + 1. There is no clamp at 0, so this holds only for a
        // window of at most 21.
        const int32_t f = L->sliding ? 20 - t.m.window + 1 : 0;
        EXPECT_EQ(s.first[size_t(a)], f);
        // Each kept position stores one key row and one value row, hence the factor 2.
        EXPECT_EQ(s.raw[size_t(a)].size(), size_t(20 - f) * 2 * row);
        for (size_t i = 0; i < size_t(20) * row; ++i) {
            // Rows before the first kept one must still hold the scramble value: pick_up leaves
            // them unwritten instead of clearing them.
            const bool kept = i >= size_t(f) * row;
            ASSERT_EQ(t.m.k[size_t(a)][i], kept ? k0[size_t(a)][i] : uint16_t(0x3C00)) << a << " " << i;
            ASSERT_EQ(t.m.v[size_t(a)][i], kept ? v0[size_t(a)][i] : uint16_t(0x3C00)) << a << " " << i;
        }
    }
    // Position 20 is computed again from the restored rows and conv states. Exact equality of the
    // scores would break if anything this step reads came back changed.
    t.m.step(11, nullptr, true);
    EXPECT_EQ(t.m.logits, want) << "the picked-up memory reads on exactly as the original";
}

TEST(SnapshotExact, SlidingLayerOfWindow512AtPosition1000KeepsFrom489) {
    loaded t(1024, made("orsek", "window512", {{"window", "512"}}));
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(t.m.window, 512);
    t.feed(1000);
    ASSERT_EQ(t.m.pos, 1000);
    const std::vector<std::vector<uint16_t>> k0 = t.m.k;
    vek_orsek_kept s = t.m.keep(nullptr, 16.0f);
    const size_t row = row_halves(t.m);
    t.scramble(0x7BFF);
    ASSERT_TRUE(t.m.pick_up(s, nullptr));
    for (int32_t a = 0; a < 3; ++a) {
        const bool sliding = attn_layer(t.m, a)->sliding;
        // 1000 - 512 + 1 = 489, so a sliding layer keeps rows 489 to 999, which is 511 rows. The
        // word at position 1000 completes the window of 512.
        const int32_t f = sliding ? 489 : 0;
        EXPECT_EQ(s.first[size_t(a)], f);
        EXPECT_EQ(s.raw[size_t(a)].size(), size_t(1000 - f) * 2 * row);
        // Rows 488 and 489 straddle the cut: the first is dropped in a sliding layer and the
        // second is kept. An error of one row in either direction fails here.
        EXPECT_EQ(t.m.k[size_t(a)][size_t(488) * row], sliding ? uint16_t(0x7BFF) : k0[size_t(a)][size_t(488) * row]);
        EXPECT_EQ(t.m.k[size_t(a)][size_t(489) * row], k0[size_t(a)][size_t(489) * row]);
        EXPECT_EQ(t.m.k[size_t(a)][size_t(999) * row + row - 1], k0[size_t(a)][size_t(999) * row + row - 1]);
    }
}

// ---- squeezed snapshots ----------------------------------------------------------------------------

TEST(SnapshotSqueezed, BelowTheSinkEveryRowIsExact) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    vek_ogg g = codec("sink4", {{"sink", "4"}});
    // Three words fill rows 0 to 2, all below the sink of 4, so no row is left for the codec.
    t.feed(3);
    const std::vector<std::vector<uint16_t>> k0 = t.m.k;
    vek_orsek_kept s = t.m.keep(&g, 4.0f);
    // The snapshot still counts as a 4-bit one although nothing was squeezed, unlike the fallback
    // to 16 when no codec is given.
    EXPECT_EQ(s.bits, 4.0f);
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_TRUE(s.squeezed[a].empty());
        // All three rows are expected in sliding layers too, which needs a window of at least 4: 3
        // - 4 + 1 = 0.
        EXPECT_EQ(s.raw[a].size(), 3 * 2 * row_halves(t.m));
    }
    t.scramble(0);
    ASSERT_TRUE(t.m.pick_up(s, &g));
    for (size_t a = 0; a < 3; ++a)
        for (size_t i = 0; i < 3 * row_halves(t.m); ++i) ASSERT_EQ(t.m.k[a][i], k0[a][i]);
}

TEST(SnapshotSqueezed, TwentyBitsWithACodecIsExact) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    vek_ogg g = codec("sink4", {{"sink", "4"}});
    t.feed(30);
    const std::vector<std::vector<uint16_t>> k0 = t.m.k, v0 = t.m.v;
    // A request above the 16 bits of a stored half gains nothing, so keep stores the rows exactly
    // and reports 16 even though a fitting codec was passed.
    vek_orsek_kept s = t.m.keep(&g, 20.0f);
    EXPECT_EQ(s.bits, 16.0f);
    for (size_t a = 0; a < 3; ++a) EXPECT_TRUE(s.squeezed[a].empty());
    t.scramble(0);
    ASSERT_TRUE(t.m.pick_up(s, nullptr)) << "an exact snapshot needs no codec";
    for (size_t a = 0; a < 3; ++a) {
        // Rows before first were dropped by the sliding window and now hold the scramble value, so
        // the comparison starts at the first kept row.
        const size_t from = size_t(s.first[a]) * row_halves(t.m), to = 30 * row_halves(t.m);
        for (size_t i = from; i < to; ++i) ASSERT_EQ(t.m.v[a][i], v0[a][i]);
    }
}

// Rotation of one head row by position p in double: pairs (i, i + n/2), angle p x base^(-2i/n) / freqs[i].
void rotate_ref(std::vector<double>& x, double p, double base, const float* freqs) {
    const size_t half = x.size() / 2;
    for (size_t i = 0; i < half; ++i) {
        // For a row of 4 values and base 10000, pair i = 1 gets 10000^(-0.5) = 0.01 radians per
        // position, so position 30 turns it by 0.3.
        double a = p * std::pow(base, -2.0 * double(i) / double(x.size()));
        if (freqs) a /= double(freqs[i]);
        // Both values are read before either is written, because the second result needs the old
        // x[i].
        const double x0 = x[i], x1 = x[i + half];
        x[i] = x0 * std::cos(a) - x1 * std::sin(a);
        x[i + half] = x0 * std::sin(a) + x1 * std::cos(a);
    }
}

// Works out for each head row how large the error may be, and compares that with the real one. The
// original row is taken into the codec's coefficients, each coefficient gets an error limit from
// the bits planned for it, and the squares are summed. The limit thus follows the data and the
// plan instead of being one fixed tolerance.
TEST(SnapshotSqueezed, RowsComeBackWithinTheCodecsErrorKeysRotatedForTheirRows) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    vek_ogg g = codec("sink4", {{"sink", "4"}});
    t.feed(30);
    const std::vector<std::vector<uint16_t>> k0 = t.m.k, v0 = t.m.v;
    const float bits = 5.0f;
    vek_orsek_kept s = t.m.keep(&g, bits);
    EXPECT_EQ(s.bits, bits);
    t.scramble(0);
    ASSERT_TRUE(t.m.pick_up(s, &g));
    const int32_t hd = t.m.head_dim;
    const size_t row = row_halves(t.m);
    double worst = 0;
    for (int32_t a = 0; a < 3; ++a) {
        const vek_orsek::layer* L = attn_layer(t.m, a);
        const int32_t f = s.first[size_t(a)];
        // Exact rows end at the sink or at the first kept row, whichever is later. With f = 0 rows
        // 0 to 3 are raw; with f = 10 no row is raw and all of them are squeezed.
        const int32_t e = std::max(f, std::min(30, 4));
        EXPECT_FALSE(s.squeezed[size_t(a)].empty());
        EXPECT_EQ(s.raw[size_t(a)].size(), size_t(e - f) * 2 * row);
        for (size_t i = size_t(f) * row; i < size_t(e) * row; ++i) ASSERT_EQ(t.m.k[size_t(a)][i], k0[size_t(a)][i]);
        // Sliding layers rotate with their own base and without the frequency factors. The wrong
        // pair here would undo the key rotation by wrong angles and make the bound meaningless.
        const double base = L->sliding ? t.m.rope_base_swa : t.m.rope_base;
        const float* freqs = L->sliding ? nullptr : t.m.rope_freqs;
        for (int32_t r = e; r < 30; ++r) {
            for (int32_t h = 0; h < t.m.kv_heads; ++h) {
                for (int32_t side = 0; side < 2; ++side) {
                    const auto& was = side == 0 ? k0[size_t(a)] : v0[size_t(a)];
                    const auto& now = side == 0 ? t.m.k[size_t(a)] : t.m.v[size_t(a)];
                    const size_t at = size_t(r) * row + size_t(h) * hd;
                    // The row the codec saw: keys taken back to position 0.
                    std::vector<double> x(static_cast<size_t>(hd));
                    for (int32_t d = 0; d < hd; ++d) x[size_t(d)] = vek_h2f(was[at + size_t(d)]);
                    // Only keys carry a rotation. Since rotating keeps lengths, a bound worked out
                    // at position 0 also holds for the error measured between the rotated rows.
                    if (side == 0) rotate_ref(x, -double(r), base, freqs);
                    const vek_ogg::codec& c = g.at(a, h, side);
                    const std::vector<uint8_t> plan = vek_ogg::plan(c, bits);
                    double bound2 = 0;
                    for (int32_t k = 0; k < hd; ++k) {
                        double ck = 0;
                        for (int32_t j = 0; j < hd; ++j)
                            ck += (x[size_t(j)] - c.mu[size_t(j)]) * c.enc[size_t(j) * hd + size_t(k)];
                        const double unit = std::sqrt(double(c.lam[size_t(k)])) * vek_ogg_step[plan[size_t(k)]];
                        // A coefficient with b planned bits is covered up to 2^(b-1) units, so 3
                        // bits reach 4 units to each side. With no bits the range is 0.
                        const double range = plan[size_t(k)] ? std::ldexp(1.0, plan[size_t(k)] - 1) * unit : 0.0;
                        // Inside the range rounding costs at most half a unit. Outside it only a
                        // thousandth of the value is allowed, so large coefficients must come back
                        // nearly whole; clipping them to the range would fail. A nonzero
                        // coefficient with no planned bits falls under this second limit too.
                        const double ek = std::fabs(ck) <= range ? unit / 2 : std::fabs(ck) * 1e-3;
                        bound2 += ek * ek;
                    }
                    // Plus the halves the rows are stored in, and float rotations.
                    double norm2 = 0, err2 = 0;
                    for (int32_t d = 0; d < hd; ++d) {
                        const double w = vek_h2f(was[at + size_t(d)]), n = vek_h2f(now[at + size_t(d)]);
                        norm2 += w * w;
                        err2 += (n - w) * (n - w);
                    }
                    // The slack is 1 percent of the codec bound, 0.2 percent of the row's length,
                    // and a small constant that keeps rows near zero from failing on rounding
                    // alone.
                    const double bound = std::sqrt(bound2) * 1.01 + std::sqrt(norm2) * 2e-3 + 1e-3;
                    ASSERT_LE(std::sqrt(err2), bound)
                        << "layer " << a << " row " << r << " head " << h << " side " << side;
                    // The floor under norm2 avoids dividing by zero for an all-zero row.
                    worst = std::max(worst, std::sqrt(err2 / std::max(norm2, 1e-12)));
                }
            }
        }
    }
    // Five bits per value are far from exact but far better than no memory at all.
    EXPECT_GT(worst, 0.0);
    EXPECT_LT(worst, 0.3);
}

TEST(SnapshotSqueezed, SqueezedIsSmallerThanExact) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    vek_ogg g = codec("sink4", {{"sink", "4"}});
    t.feed(40);
    vek_orsek_kept exact = t.m.keep(nullptr, 16.0f), small = t.m.keep(&g, 3.0f);
    size_t exact_bytes = 0, small_bytes = 0;
    for (size_t a = 0; a < 3; ++a) {
        // raw counts halves of two bytes, while squeezed is already counted in bytes.
        exact_bytes += exact.raw[a].size() * 2 + exact.squeezed[a].size();
        small_bytes += small.raw[a].size() * 2 + small.squeezed[a].size();
    }
    // In a layer that keeps all 40 rows, 4 sink rows at 16 bits and 36 rows at about 3 bits make
    // 172 against 640, roughly 27 percent. That leaves some room below the third demanded here.
    EXPECT_LT(small_bytes * 3, exact_bytes);
}

// ---- what does not fit -----------------------------------------------------------------------------

TEST(SnapshotFit, CodecsOfOtherSizesKeepEveryRowExactly) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    t.feed(20);
    // Each codec differs from the model in one size, and the last was never loaded. For all of
    // them keep must fall back to exact rows and say so on stderr, not fail.
    vek_ogg fewer = codec("fewer", {{"layers", "2"}});
    vek_ogg narrow = codec("narrow", {{"head_dim", "16"}});
    vek_ogg heads = codec("heads", {{"heads", "4"}});
    vek_ogg unloaded;
    for (const vek_ogg* g : {&fewer, &narrow, &heads, &unloaded}) {
        testing::internal::CaptureStderr();
        vek_orsek_kept s = t.m.keep(g, 4.0f);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.bits, 16.0f);
        EXPECT_NE(said.find("keeps every row exactly"), std::string::npos) << said;
        for (size_t a = 0; a < 3; ++a) EXPECT_TRUE(s.squeezed[a].empty());
    }
}

TEST(SnapshotFit, RefusedSnapshotsLeaveTheMemoryAlone) {
    loaded t(64);
    ASSERT_TRUE(t.ok);
    vek_ogg g = codec("sink4", {{"sink", "4"}});
    vek_ogg other = codec("sink6", {{"sink", "6"}});
    vek_ogg fewer = codec("fewer", {{"layers", "2"}});
    t.feed(30);
    const vek_orsek_kept squeezed = t.m.keep(&g, 4.0f);
    const vek_orsek_kept exact = t.m.keep(nullptr, 16.0f);
    t.feed(5, 100);  // the memory moves on; a refused snapshot must not touch it
    const std::vector<std::vector<uint16_t>> k0 = t.m.k, v0 = t.m.v;
    const std::vector<std::vector<float>> conv0 = t.m.conv;
    const int32_t pos0 = t.m.pos;

    // The first three cases damage nothing; there the codec argument is what does not fit. The
    // limits are tested one step beyond the edge: position 65 in a memory of 64, and first 31 in a
    // snapshot at position 30.
    struct bad_case {
        const char* what;
        const vek_orsek_kept* base;
        const vek_ogg* codec;
        void (*damage)(vek_orsek_kept&);
    } cases[] = {
        {"squeezed without its codec", &squeezed, nullptr, [](vek_orsek_kept&) {}},
        {"codec of fewer layers", &squeezed, &fewer, [](vek_orsek_kept&) {}},
        {"codec of another sink", &squeezed, &other, [](vek_orsek_kept&) {}},
        {"stream cut short", &squeezed, &g, [](vek_orsek_kept& s) { s.squeezed[1].pop_back(); }},
        {"stream with a byte more", &squeezed, &g, [](vek_orsek_kept& s) { s.squeezed[0].push_back(0); }},
        {"stream emptied", &squeezed, &g, [](vek_orsek_kept& s) { s.squeezed[2].clear(); }},
        {"exact rows short", &exact, nullptr, [](vek_orsek_kept& s) { s.raw[0].pop_back(); }},
        {"squeezed rows in an exact snapshot", &exact, nullptr, [](vek_orsek_kept& s) { s.squeezed[0].push_back(1); }},
        {"past the memory", &exact, nullptr, [](vek_orsek_kept& s) { s.pos = 65; }},
        {"negative position", &exact, nullptr, [](vek_orsek_kept& s) { s.pos = -1; }},
        {"first past pos", &exact, nullptr, [](vek_orsek_kept& s) { s.first[1] = 31; }},
        {"negative first", &exact, nullptr, [](vek_orsek_kept& s) { s.first[0] = -2; }},
        {"layers missing", &exact, nullptr, [](vek_orsek_kept& s) { s.conv.pop_back(); }},
        {"a state of another width", &exact, nullptr, [](vek_orsek_kept& s) { s.conv[0].push_back(0); }},
        {"attention layers missing", &exact, nullptr, [](vek_orsek_kept& s) { s.raw.pop_back(); }},
    };
    for (const bad_case& bc : cases) {
        // Damage is done to a fresh copy, so the cases do not add up and both bases stay whole for
        // the checks after the loop.
        vek_orsek_kept s = *bc.base;
        bc.damage(s);
        testing::internal::CaptureStderr();
        const bool ok = t.m.pick_up(s, bc.codec);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << bc.what;
        EXPECT_NE(said.find("snapshot not picked up"), std::string::npos) << bc.what;
        // Nothing may have changed even when the fault lies in the last layer, such as the emptied
        // stream of layer 2. So pick_up has to check the whole snapshot before it writes its first
        // row.
        EXPECT_EQ(t.m.pos, pos0) << bc.what;
        EXPECT_EQ(t.m.k, k0) << bc.what;
        EXPECT_EQ(t.m.v, v0) << bc.what;
        EXPECT_EQ(t.m.conv, conv0) << bc.what;
    }
    // Undamaged, both go back in.
    EXPECT_TRUE(t.m.pick_up(squeezed, &g));
    EXPECT_TRUE(t.m.pick_up(exact, nullptr));
    EXPECT_TRUE(t.m.pick_up(exact, &fewer)) << "an exact snapshot does not read the codec";
}

}  // namespace
