// Skill add-on on a tiny synthetic Orsek: loading and refusing add-on files, each table's low-rank
// correction against a double-precision reference, scale 0 bit-identical to no add-on, and the batch
// pass agreeing with the per-token pass while the add-on is active.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "runtime/model.h"
#include "orsek/orsek.h"
#include "support/made_models.h"
#include "runtime/tables.h"

namespace {

const std::string& temp_dir() { return made_folder(); }

std::string made(const std::string& kind, const std::string& name, const std::map<std::string, std::string>& opts) {
    return made_model(kind, name, opts, 5);
}

std::string model_path() { return made("orsek", "model", {}); }
std::string skill_path() { return made("skill", "skill", {}); }

struct loaded {
    vek_orsek m;
    // The constructor cannot use ASSERT_TRUE, which returns from a void function, so the outcome
    // is stored and each test checks it before using the model.
    bool ok = false;
    explicit loaded(int32_t threads = 2, int32_t n_ctx = 160) {
        testing::internal::CaptureStderr();
        ok = m.load(model_path(), threads, n_ctx, nullptr);
        testing::internal::GetCapturedStderr();
    }
    // Captures stderr itself, so it must not be called while the test is capturing. The text is
    // handed back only when asked for.
    bool skill(const std::string& path, std::string* said = nullptr) {
        testing::internal::CaptureStderr();
        const bool r = m.load_skill(path);
        const std::string s = testing::internal::GetCapturedStderr();
        if (said) *said = s;
        return r;
    }
};

// The sequence of mt19937 is fixed by the C++ standard and is reduced by a plain remainder here,
// so a seed gives the same ids on every platform.
std::vector<int32_t> words(int32_t n, int32_t vocab, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> ids(static_cast<size_t>(n));
    for (int32_t& id : ids) id = int32_t(rng() % uint32_t(vocab));
    return ids;
}

// The largest single difference over the root mean square of the expected vector. Dividing by the
// whole vector's size keeps elements near zero from dominating: for {3, 4} against {3, 4.1} it is
// 0.1 / 3.54 = 0.028. The expected vector must not be empty or all zeros.
double rel_err(const std::vector<float>& got, const std::vector<float>& want) {
    double ss = 0, most = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        ss += double(want[i]) * want[i];
        most = std::max(most, std::fabs(double(got[i]) - double(want[i])));
    }
    return most / std::sqrt(ss / double(want.size()));
}

// The phases the last per-token pass claimed items in: the parallel regions it used.
int32_t regions_used(const vek_orsek& m) {
    int32_t n = 0;
    // A phase counts once however many items were claimed in it, since the test is whether its
    // counter has moved from 0.
    for (size_t p = 0; p < m.step_claims.room; ++p) n += m.step_claims.next[p].load() != 0;
    return n;
}

// ---- loading ---------------------------------------------------------------------------------------

TEST(SkillLoad, EmptyFileLoadsAndChangesNothing) {
    loaded a, b;
    ASSERT_TRUE(a.ok && b.ok);
    std::string said;
    ASSERT_TRUE(b.skill(made("skill", "empty", {{"tables", ""}}), &said));
    EXPECT_NE(said.find("vek-orsek: skill add-on 0 MB"), std::string::npos) << said;
    EXPECT_TRUE(b.m.skill_on);
    // The scale is raised on purpose: with scale 0 equal logits would prove little. Here the
    // add-on is on and scaled, and what keeps it out is that every slot has zero B rows.
    b.m.skill_scale = 1.0f;
    for (const vek_orsek::layer& L : b.m.layers)
        for (const vek_orsek::skill_t& s : L.skill) EXPECT_EQ(s.b.rows, 0);
    for (int32_t id : words(6, a.m.n_vocab, 1)) {
        a.m.step(id, nullptr, true);
        b.m.step(id, nullptr, true);
        ASSERT_EQ(a.m.logits, b.m.logits);
    }
}

TEST(SkillLoad, FillsTheSlotsOfEachLayerKind) {
    loaded t;
    ASSERT_TRUE(t.ok);
    std::string said;
    ASSERT_TRUE(t.skill(skill_path(), &said));
    EXPECT_NE(said.find("skill add-on"), std::string::npos);
    const int32_t rank = 32;
    for (const vek_orsek::layer& L : t.m.layers) {
        // Slots 0 to 5 stand for in_proj, out_proj, qkvg, attn_out, gate_up and down. A layer kind
        // lacks some of these tables, and a B with 0 rows marks the slot as unused.
        const vek_orsek::skill_t* s = L.skill;
        if (L.is_conv) {
            EXPECT_EQ(s[0].a.rows, rank);
            EXPECT_EQ(s[0].b.rows, L.in_proj.rows);
            EXPECT_EQ(s[1].b.rows, L.out_proj.rows);
            EXPECT_EQ(s[2].b.rows, 0);
            EXPECT_EQ(s[3].b.rows, 0);
            // in_proj has a single block of A-products, so every group of output rows reads from
            // the start.
            for (int32_t off : s[0].offsets) EXPECT_EQ(off, 0);
        } else {
            EXPECT_EQ(s[0].b.rows, 0);
            EXPECT_EQ(s[1].b.rows, 0);
            EXPECT_EQ(s[2].a.rows, 4 * rank);
            EXPECT_EQ(s[2].b.rows, L.qkvg.rows);
            EXPECT_EQ(s[3].b.rows, L.attn_out.rows);
            // Queries 256 rows, keys and values 64 each, then the 8 gates.
            ASSERT_EQ(s[2].offsets.size(), 49u);
            // 392 rows make 49 groups of eight. Groups 0..31 are the queries, 32..39 the keys,
            // 40..47 the values and 48 the gates. Each part has its own 32 A-products, so the
            // offsets step through 0, 32, 64 and 96.
            EXPECT_EQ(s[2].offsets[0], 0);
            EXPECT_EQ(s[2].offsets[31], 0);
            EXPECT_EQ(s[2].offsets[32], rank) << "a group in the key rows reads A-products 32..63";
            EXPECT_EQ(s[2].offsets[39], rank);
            EXPECT_EQ(s[2].offsets[40], 2 * rank);
            EXPECT_EQ(s[2].offsets[48], 3 * rank);
        }
        EXPECT_EQ(s[4].a.rows, 2 * rank);
        // Gate and up rows alternate in groups of eight. Even groups read A-products 0..31, odd
        // ones 32..63, which is why A has twice the rank in rows.
        for (size_t g = 0; g < s[4].offsets.size(); ++g) EXPECT_EQ(s[4].offsets[g], g % 2 ? rank : 0);
        // down is the table that takes the wide feed-forward vector, so its A is n_ff wide, while
        // the B of a slot is as wide as the rank.
        EXPECT_EQ(s[5].a.cols, t.m.n_ff);
        EXPECT_EQ(s[5].b.cols, rank);
    }
}

// A skill file written table by table: (name, type, ne) with random values.
std::string write_skill(const std::string& name,
                        const std::vector<std::tuple<std::string, int32_t, std::vector<int64_t>>>& tables) {
    gguf_writer w;
    maker_rng rng(3);
    // The dimensions are given with the width first: {256, 32} is 32 rows of 256 values. The fixed
    // seed makes the same list of tables give the same file.
    for (const auto& [t, type, ne] : tables) EXPECT_TRUE(maker_add_random(w, rng, t, type, ne, 0.05f)) << t;
    const std::string path = temp_dir() + "/" + name + ".gguf";
    std::string err;
    EXPECT_TRUE(w.write(path, err)) << err;
    return path;
}

TEST(SkillLoad, RefusesTablesThatDoNotFit) {
    const int32_t Q8 = VEK_TYPE_Q8_0;
    // Layer 1 is an attention layer, 2 a convolution layer (pattern cacscs); n_embd 256, n_ff 512.
    struct bad_case {
        // Each entry breaks one rule. 65 rows cannot be halved for gate and up, 130 cannot be
        // split into four parts, and an A of 32 rows needs a B 32 wide, not 64. The entry with 384
        // A-products is otherwise consistent, four parts of 96 with a B 96 wide, so it is the
        // limit of 256 that refuses it.
        const char* what;
        std::vector<std::tuple<std::string, int32_t, std::vector<int64_t>>> tables;
        const char* layer;
    } cases[] = {
        {"gate_up A of an odd row count",
         {{"blk.2.gate_up.a", Q8, {256, 65}}, {"blk.2.gate_up.b", Q8, {32, 1024}}},
         "2"},
        {"qkvg A not in four parts", {{"blk.1.qkvg.a", Q8, {256, 130}}, {"blk.1.qkvg.b", Q8, {32, 392}}}, "1"},
        {"ranks disagree", {{"blk.0.down.a", Q8, {512, 32}}, {"blk.0.down.b", Q8, {64, 256}}}, "0"},
        {"A of another width", {{"blk.0.down.a", Q8, {256, 32}}, {"blk.0.down.b", Q8, {32, 256}}}, "0"},
        {"B of another row count", {{"blk.1.o.a", Q8, {256, 32}}, {"blk.1.o.b", Q8, {32, 128}}}, "1"},
        {"more than 256 A-products", {{"blk.1.qkvg.a", Q8, {256, 384}}, {"blk.1.qkvg.b", Q8, {96, 392}}}, "1"},
        {"not Q8_0", {{"blk.2.in_proj.a", VEK_TYPE_F32, {256, 32}}, {"blk.2.in_proj.b", Q8, {32, 768}}}, "2"},
        {"three-dimensional", {{"blk.2.out_proj.a", Q8, {256, 32, 2}}, {"blk.2.out_proj.b", Q8, {32, 256}}}, "2"},
    };
    int n = 0;
    for (const bad_case& bc : cases) {
        // A new model for every case, since a refused file can leave filled slots behind that
        // would carry over into the next one.
        loaded t(1);
        ASSERT_TRUE(t.ok);
        std::string said;
        EXPECT_FALSE(t.skill(write_skill("bad" + std::to_string(n++), bc.tables), &said)) << bc.what;
        EXPECT_NE(said.find(std::string("vek-orsek: skill file layer ") + bc.layer + " does not fit this brain"),
                  std::string::npos)
            << bc.what << ": " << said;
        EXPECT_FALSE(t.m.skill_on) << bc.what;
    }
}

TEST(SkillLoad, SlotsFilledBeforeARefusalStayAndHalfPairsAreSkipped) {
    const int32_t Q8 = VEK_TYPE_Q8_0;
    loaded t(1);
    ASSERT_TRUE(t.ok);
    // Layer 0: a good in_proj pair and a lone down.a; layer 1: a bad o pair.
    const std::string path = write_skill("partial", {{"blk.0.in_proj.a", Q8, {256, 32}},
                                                     {"blk.0.in_proj.b", Q8, {32, 768}},
                                                     {"blk.0.down.a", Q8, {512, 32}},
                                                     {"blk.1.o.a", Q8, {256, 32}},
                                                     {"blk.1.o.b", Q8, {32, 8}}});
    // Loading is not all or nothing. Layer 0 was filled before layer 1 failed and keeps its 768
    // rows, so the return value and skill_on, not the slots, tell whether an add-on is in use.
    EXPECT_FALSE(t.skill(path));
    EXPECT_EQ(t.m.layers[0].skill[0].b.rows, 768);
    // A lone .a is passed over, not refused: the error comes from the o pair of layer 1, whose B
    // has 8 rows where the table needs 256.
    EXPECT_EQ(t.m.layers[0].skill[5].b.rows, 0) << "a pair without its .b is left out";
    EXPECT_EQ(t.m.layers[1].skill[3].b.rows, 0);
    EXPECT_FALSE(t.m.skill_on);

    // Tables of layers the model does not have are never asked for.
    loaded u(1);
    ASSERT_TRUE(u.ok);
    // The loader goes through the model's own layers and asks for their tables by name, so a file
    // that has tables for layer 40 alone counts as a valid add-on without effect.
    EXPECT_TRUE(u.skill(write_skill("beyond", {{"blk.40.down.a", Q8, {512, 32}}, {"blk.40.down.b", Q8, {32, 256}}})));
    EXPECT_TRUE(u.m.skill_on);

    EXPECT_FALSE(u.skill(temp_dir() + "/no such skill.gguf"));
    vek_orsek empty;
    testing::internal::CaptureStderr();
    // This model has not been loaded, so it has no layers to match the file against; the call must
    // return false rather than go on.
    EXPECT_FALSE(empty.load_skill(skill_path()));
    testing::internal::GetCapturedStderr();
}

// ---- one table product with its correction --------------------------------------------------------

struct skill_tables {
    vek_file f;
    std::vector<float> a, b;  // row-major, dequantised
    int64_t a_rows = 0, a_cols = 0, b_rows = 0, rank = 0;
    bool read(const std::string& path, const std::string& name) {
        // The file is opened at the first read and kept, so later reads through the same object
        // use that file whatever path they are given.
        if (!f.gguf && !f.load(path, false, false)) return false;
        const vek_tensor* ta = f.get(name + ".a", false);
        const vek_tensor* tb = f.get(name + ".b", false);
        if (!ta || !tb) return false;
        a = maker_dequantize(VEK_TYPE_Q8_0, static_cast<const uint8_t*>(ta->data), ta->nelements());
        b = maker_dequantize(VEK_TYPE_Q8_0, static_cast<const uint8_t*>(tb->data), tb->nelements());
        // The rank is taken from the width of B. The row count of A is no substitute, being the
        // rank times the number of parts: 128 for qkvg at rank 32.
        a_rows = ta->ne[1], a_cols = ta->ne[0], b_rows = tb->ne[1], rank = tb->ne[0];
        return true;
    }
};

// B (A v) in double for every output row; `part` gives the row's block of A-products.
std::vector<double> correction(const skill_tables& s, const std::vector<float>& v,
                               const std::function<int32_t(int64_t)>& part) {
    std::vector<double> av(size_t(s.a_rows));
    for (int64_t i = 0; i < s.a_rows; ++i) {
        double sum = 0;
        for (int64_t j = 0; j < s.a_cols; ++j) sum += double(s.a[size_t(i * s.a_cols + j)]) * v[size_t(j)];
        av[size_t(i)] = sum;
    }
    std::vector<double> out(size_t(s.b_rows));
    for (int64_t r = 0; r < s.b_rows; ++r) {
        // The part selects a block of A-products. Row 260 of qkvg lies in the keys, part 1, so its
        // sum runs over products 32..63.
        const int64_t off = part(r) * s.rank;
        double sum = 0;
        for (int64_t i = 0; i < s.rank; ++i) sum += double(s.b[size_t(r * s.rank + i)]) * av[size_t(off + i)];
        out[size_t(r)] = sum;
    }
    return out;
}

// Runs one product of table T (with gate and up when gate_up) on the team; the add-on applies when
// the model's scale is not 0.
std::vector<float> run_product(vek_orsek& m, const vek_q4& T, const vek_orsek::skill_t& slot,
                               const std::vector<float>& v, bool gate_up, const vek_orsek::layer& L) {
    // With gate_up, 16 table rows (8 gates, 8 ups) merge into 8 results, so the output is half as
    // long as the table.
    std::vector<float> out(size_t(gate_up ? T.rows / 2 : T.rows), 0.0f);
    vek_q8 q;
    // The main table is multiplied with the vector quantised to 8 bits, whereas the A-products
    // below take the float vector itself.
    q.from(v.data(), T.cols);
    const vek_orsek::skill_t* s = m.skill_live(slot) ? &slot : nullptr;
    vek_claims claims;
    // The A-products have to be complete before any group of the main product runs, because the B
    // part reads them from shared memory. They get a job of their own for that reason, and it is
    // left out when the slot is not live.
    if (s)
        vek_claimed_job(*m.team, claims, m.skill_groups(slot), 1,
                        [&](int32_t, int32_t g) { m.skill_a_group(slot, v.data(), g); });
    const int32_t groups = T.rows / 8;
    vek_claimed_job(*m.team, claims, groups, 4, [&](int32_t, int32_t g) {
        if (gate_up) {
            // Gate group g and up group g + 1 must be handled together, so the even item does both
            // and the odd item does nothing. This relies on an even number of groups.
            if (g % 2 == 0) m.gate_up_groups(L, q, out.data(), g, g + 2, s);
        } else {
            m.product_groups(T, q, out.data(), g, g + 1, s);
        }
    });
    return out;
}

TEST(SkillProduct, EachTablesCorrectionMatchesTheReference) {
    for (int32_t threads : {1, 3}) {
        loaded t(threads);
        ASSERT_TRUE(t.ok);
        ASSERT_TRUE(t.skill(skill_path()));
        vek_orsek& m = t.m;
        const int32_t q = m.n_heads * m.head_dim, kv = m.kv_heads * m.head_dim;
        struct table_case {
            int32_t layer;
            const char* name;
            int32_t slot;
        } cases[] = {{0, "in_proj", 0}, {0, "out_proj", 1}, {1, "qkvg", 2},   {1, "o", 3},
                     {3, "down", 5},    {2, "gate_up", 4},  {3, "gate_up", 4}};
        std::mt19937 rng(17);
        std::normal_distribution<float> nd(0.0f, 1.0f);
        for (const table_case& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + " of layer " + std::to_string(tc.layer) + ", " +
                         std::to_string(threads) + " members");
            const vek_orsek::layer& L = m.layers[size_t(tc.layer)];
            // Indexed by slot number, so the order here has to match the slots of the layer; a
            // swapped pair would apply one table's correction to another.
            const vek_q4* tables[6] = {&L.in_proj, &L.out_proj, &L.qkvg, &L.attn_out, &L.gate_up, &L.down};
            const vek_q4& T = *tables[tc.slot];
            skill_tables st;
            ASSERT_TRUE(st.read(skill_path(), "blk." + std::to_string(tc.layer) + "." + tc.name));
            ASSERT_EQ(st.b_rows, T.rows);
            std::vector<float> v(size_t(T.cols));
            for (float& x : v) x = nd(rng);
            std::function<int32_t(int64_t)> part = [](int64_t) { return 0; };
            // With 256 query rows and 64 each for keys and values, the borders lie at rows 256,
            // 320 and 384, and the rest are gates.
            if (tc.slot == 2) part = [&](int64_t r) { return r < q ? 0 : r < q + kv ? 1 : r < q + 2 * kv ? 2 : 3; };
            // Rows 0..7 are gates, 8..15 ups, 16..23 gates again, so the part changes every eight
            // rows.
            if (tc.slot == 4) part = [](int64_t r) { return int32_t((r / 8) % 2); };
            const std::vector<double> corr = correction(st, v, part);
            const float scale = 0.75f;

            m.skill_scale = 0.0f;
            // The product without the add-on serves as the baseline. It carries the rounding of
            // the quantised product, so the comparison below measures the correction alone. The
            // gate_up table too is run as a plain product here, to get its rows before they are
            // merged.
            const std::vector<float> raw = run_product(m, T, L.skill[tc.slot], v, false, L);
            m.skill_scale = scale;
            if (tc.slot != 4) {
                const std::vector<float> got = run_product(m, T, L.skill[tc.slot], v, false, L);
                double worst = 0, size = 0;
                for (size_t r = 0; r < got.size(); ++r) {
                    const double want = double(raw[r]) + scale * corr[r];
                    worst = std::max(worst, std::fabs(double(got[r]) - want));
                    size = std::max(size, std::fabs(scale * corr[r]));
                }
                // Guards the test itself: if the corrections were all close to zero, an add-on
                // that did nothing would also pass the next check.
                EXPECT_GT(size, 1e-3) << "the correction is not negligible";
                EXPECT_LT(worst, 1e-5 * (1.0 + size));
            } else {
                // Both groups of a pair get their correction before SiLU(gate) x up.
                const std::vector<float> got = run_product(m, T, L.skill[tc.slot], v, true, L);
                double worst = 0;
                for (int64_t pair = 0; pair < T.rows / 16; ++pair)
                    for (int64_t k = 0; k < 8; ++k) {
                        // Pair 1 with k = 2 takes gate row 18 and up row 26 and gives output 10.
                        // The correction has to be added to both rows before the SiLU, which is
                        // not linear, so adding it afterwards would give another result.
                        const size_t gr = size_t(pair * 16 + k), ur = gr + 8;
                        const double g = double(raw[gr]) + scale * corr[gr];
                        const double u = double(raw[ur]) + scale * corr[ur];
                        const double want = g / (1.0 + std::exp(-g)) * u;
                        worst = std::max(worst, std::fabs(double(got[size_t(pair * 8 + k)]) - want));
                    }
                EXPECT_LT(worst, 1e-4);
            }
        }
    }
}

// ---- whole passes ----------------------------------------------------------------------------------

TEST(SkillPass, ScaleZeroIsBitIdenticalAndUsesNoExtraRegion) {
    loaded a, b;
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_TRUE(b.skill(skill_path()));
    // Loading does not switch the correction on: the scale is still 0 and the caller has to raise
    // it.
    EXPECT_EQ(b.m.skill_scale, 0.0f);
    const std::vector<int32_t> ids = words(80, a.m.n_vocab, 2);
    for (int i = 0; i < 5; ++i) {
        a.m.step(ids[size_t(i)], nullptr, true);
        b.m.step(ids[size_t(i)], nullptr, true);
        ASSERT_EQ(a.m.logits, b.m.logits);
        // Equal numbers of parallel regions show that the A-products are skipped altogether at
        // scale 0, not computed and multiplied by zero.
        ASSERT_EQ(regions_used(a.m), regions_used(b.m));
    }
    a.m.step_batch(ids.data() + 5, nullptr, 75, true, nullptr);
    b.m.step_batch(ids.data() + 5, nullptr, 75, true, nullptr);
    EXPECT_EQ(a.m.hidden, b.m.hidden);
    EXPECT_EQ(a.m.logits, b.m.logits);
    EXPECT_EQ(a.m.k, b.m.k);

    // Switched on, every layer's four tables take a region each for their A-products.
    a.m.step(ids[0], nullptr, false);
    b.m.skill_scale = 0.5f;
    b.m.step(ids[0], nullptr, false);
    // Each layer kind uses four slots: in_proj and out_proj, or qkvg and attn_out, and in both
    // cases gate_up and down. That gives four more regions per layer, 24 for six layers.
    EXPECT_EQ(regions_used(b.m), regions_used(a.m) + 4 * int32_t(a.m.layers.size()));
    // Both models had identical memories up to this word, so any difference comes from the add-on
    // in this one step.
    EXPECT_GT(rel_err(b.m.hidden, a.m.hidden), 1e-3) << "an active add-on changes the result";
}

TEST(SkillPass, BatchAgreesWithPerTokenWhileActive) {
    loaded a, b;
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_TRUE(a.skill(skill_path()));
    ASSERT_TRUE(b.skill(skill_path()));
    a.m.skill_scale = b.m.skill_scale = 0.6f;
    const int32_t n = 70;  // a chunk of 64 and one of 6
    const std::vector<int32_t> ids = words(n, a.m.n_vocab, 4);
    std::vector<std::vector<float>> per;
    for (int32_t i = 0; i < n; ++i) {
        a.m.step(ids[size_t(i)], nullptr, i + 1 == n);
        // The hidden vector is overwritten by the next step, so it is copied after each word to
        // compare with the batch's row for the same position.
        per.push_back(a.m.hidden);
    }
    std::vector<float> out(size_t(n) * size_t(a.m.n_embd));
    b.m.step_batch(ids.data(), nullptr, n, true, out.data());
    double worst = 0;
    for (int32_t r = 0; r < n; ++r) {
        std::vector<float> row(out.begin() + r * a.m.n_embd, out.begin() + (r + 1) * a.m.n_embd);
        worst = std::max(worst, rel_err(row, per[size_t(r)]));
    }
    // The two passes have to agree closely, not bit for bit. The worst row counts, so an error
    // confined to the second, shorter chunk cannot be averaged away.
    EXPECT_LT(worst, 1e-4);
    EXPECT_LT(rel_err(b.m.logits, a.m.logits), 1e-4);
}

// The add-on is loaded and its scale is 0.8, yet both halves equal those of a model without one,
// bit for bit. A conversation that needs the add-on has to go through step or step_batch.
TEST(SkillPass, PairedPassLeavesTheAddOnOut) {
    loaded a, b;
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_TRUE(b.skill(skill_path()));
    b.m.skill_scale = 0.8f;
    vek_orsek_state sa = a.m.new_state(), sb = b.m.new_state();
    for (int32_t id : words(4, a.m.n_vocab, 6)) {
        // The second side gets the next id, wrapped at the end of the vocabulary, so the two
        // halves differ and an exchange of their results would be seen.
        a.m.step2(id, nullptr, true, sa, (id + 1) % a.m.n_vocab, nullptr, true);
        b.m.step2(id, nullptr, true, sb, (id + 1) % b.m.n_vocab, nullptr, true);
        ASSERT_EQ(a.m.logits, b.m.logits);
        ASSERT_EQ(sa.logits, sb.logits);
    }
}

}  // namespace
