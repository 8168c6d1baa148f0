// The Gemma 4 model's add-on and overlays on the maker's tiny file: every loader refusal from a crafted
// file (the reason said, the earlier add-on or overlay kept), the armed hooks of the one-position pass
// against the double reference, the batch pass against the one-position pass with the hooks on (and the
// same bits for any member count), the parts each add-on part reaches, the position mask and the
// attention sums; then the graph path's pieces that run without a device: its refusal, the away gate
// on a scripted clock, the retries of a failed compute and the add-on cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gemma/gemma4.h"
#include "gemma/gemma4_graph.h"
#include "gemma/gemma4_kernels.h"
#include "gemma/gemma4_math.h"
#include "gemma_reference.h"
#include "maker/maker.h"
#include "runtime/team.h"
#include "support/eventually.h"
#include "support/made_models.h"
#include "support/temp_dir.h"

namespace {

using gemma_test::Reference;

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"gemma4_addons"};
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

// ---- crafted files ----

struct bytes {
    std::vector<uint8_t> b;
    template <class T>
    bytes& put(T v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        b.insert(b.end(), p, p + sizeof v);
        return *this;
    }
    bytes& tag(const char* s) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(s[i]));
        return *this;
    }
    bytes& halves(size_t n, std::mt19937& rng, float spread) {
        std::normal_distribution<float> d(0.0f, spread);
        for (size_t i = 0; i < n; ++i) put(vek_f2h(d(rng)));
        return *this;
    }
    bytes& floats(size_t n, std::mt19937& rng, float spread, float shift = 0.0f) {
        std::normal_distribution<float> d(0.0f, spread);
        for (size_t i = 0; i < n; ++i) put(d(rng) + shift);
        return *this;
    }
    std::string save(const std::string& name) const {
        const std::string path = dir().path(name);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return path;
    }
};

// An add-on's parts: (layer, part).
using parts = std::vector<std::pair<int, int>>;

// The shape of a part on a model (in, out).
std::pair<int, int> shape(const vek_gemma4& m, int L, int part) {
    const auto& l = m.layers[size_t(L)];
    const int q = m.n_heads * l.head_width, kv = m.n_kv_heads * l.head_width;
    const std::pair<int, int> s[7] = {{m.n_embd, q},     {m.n_embd, kv},    {m.n_embd, kv},   {q, m.n_embd},
                                      {m.n_embd, l.ffn}, {m.n_embd, l.ffn}, {l.ffn, m.n_embd}};
    return s[part];
}

bytes addon_header(int layers, int rank, float scale, int entries) {
    bytes f;
    f.tag("MLRA").put<int32_t>(1).put<int32_t>(layers).put<int32_t>(rank).put(scale).put<int32_t>(entries);
    return f;
}

bytes addon_file(const vek_gemma4& m, const parts& ps, int rank = 16, float scale = 0.5f, unsigned seed = 3) {
    std::mt19937 rng(seed);
    bytes f = addon_header(m.n_layers, rank, scale, int(ps.size()));
    for (auto [L, part] : ps) {
        const auto [in, out] = shape(m, L, part);
        f.put<int32_t>(L).put<int32_t>(part).put<int32_t>(in).put<int32_t>(out);
        f.halves(size_t(rank) * size_t(in), rng, 1.0f / std::sqrt(float(in)));
        f.halves(size_t(out) * size_t(rank), rng, 0.4f / std::sqrt(float(rank)));
    }
    return f;
}

// A what-if mask: per layer a byte per neuron from `byte` (layer, neuron).
template <class F>
bytes what_if(const vek_gemma4& m, F byte) {
    bytes f;
    f.put<uint32_t>(uint32_t(m.n_layers));
    for (int L = 0; L < m.n_layers; ++L) {
        f.put<uint32_t>(uint32_t(m.layers[size_t(L)].ffn));
        for (int j = 0; j < m.layers[size_t(L)].ffn; ++j) f.put<uint8_t>(byte(L, j));
    }
    return f;
}

// A transplant of the given rank per layer (0: none), "MOVX" with a gain and caps when compressed.
bytes transplant_file(const vek_gemma4& m, const std::vector<int>& ranks, bool compressed, uint32_t flags = 0,
                      float gain = 2.0f) {
    std::mt19937 rng(11);
    bytes f;
    f.tag(compressed ? "MOVX" : "MOVL").put<uint32_t>(uint32_t(m.n_layers));
    if (compressed) f.put(flags).put(gain);
    for (int L = 0; L < m.n_layers; ++L) {
        const size_t F = size_t(m.layers[size_t(L)].ffn), k = size_t(ranks[size_t(L)]);
        f.put<uint32_t>(uint32_t(k)).put<uint32_t>(uint32_t(F));
        if (!k) continue;
        f.floats(k * F, rng, 0.3f);
        f.floats(k * F, rng, 0.3f);
        f.floats(F, rng, 0.05f);
        if (compressed)
            for (size_t j = 0; j < F; ++j) f.put(j % 3 == 0 ? 0.02f : 5.0f);  // some caps that bite
    }
    return f;
}

// A neuron edit: per layer the entries (neuron, factor, value).
bytes edit_file(const vek_gemma4& m, const std::vector<std::vector<std::tuple<int32_t, float, float>>>& per_layer) {
    bytes f;
    f.tag("MEDT").put<uint32_t>(uint32_t(m.n_layers));
    for (int L = 0; L < m.n_layers; ++L) {
        const auto& e =
            size_t(L) < per_layer.size() ? per_layer[size_t(L)] : std::vector<std::tuple<int32_t, float, float>>{};
        f.put<uint32_t>(uint32_t(e.size()));
        for (auto [n, fac, v] : e) f.put(n).put(fac).put(v);
    }
    return f;
}

// Runs a load, giving its result and what it wrote.
template <class F>
std::pair<bool, std::string> said(F&& load) {
    testing::internal::CaptureStderr();
    const bool ok = load();
    return {ok, testing::internal::GetCapturedStderr()};
}

TEST(Gemma4Addons, AddonFiles) {
    vek_gemma4 m, nv;
    ASSERT_TRUE(m.load(tiny(), 1, 64, nullptr)) << m.error;
    ASSERT_TRUE(nv.load(make("nov.gguf", {{"no_v", "1"}}), 1, 64, nullptr)) << nv.error;
    // Nothing given: 24 bytes, every part empty.
    const std::string empty = addon_header(4, 8, 1.0f, 0).save("empty.mlra");
    auto [ok, text] = said([&] { return m.adapter_from(empty); });
    ASSERT_TRUE(ok) << text;
    EXPECT_NE(text.find("rank 8, 0 parts"), std::string::npos) << text;
    for (const auto& layer : m.addons)
        for (const auto& p : layer) EXPECT_EQ(p.in, 0);
    // Every part on both own-memory layers, the query on a shared one.
    const parts all = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 0}, {1, 1}, {1, 2}, {3, 0}};
    const bytes good = addon_file(m, all);
    ASSERT_TRUE(m.adapter_from(good.save("good.mlra")));
    EXPECT_EQ(m.addon_rank, 16);
    EXPECT_EQ(m.addon_scale, 0.5f);
    uint64_t h = 14695981039346656037ull;
    for (uint8_t c : good.b) h = (h ^ c) * 1099511628211ull;
    EXPECT_EQ(m.addon_id, h);
    EXPECT_EQ(m.addons[0][6].in, 64);
    EXPECT_EQ(m.addons[0][1].out, 32);  // one key head of the sliding width
    EXPECT_EQ(m.addons[2][0].in, 0);
    const uint64_t id = m.addon_id;

    bytes extra = good;
    extra.b.push_back(0);
    bytes cut = good;
    cut.b.resize(cut.b.size() - 1);
    bytes cut_head = addon_header(4, 16, 1.0f, 1);
    cut_head.put<int32_t>(0).put<int32_t>(0);
    bytes twice = addon_file(m, {{0, 3}, {0, 3}});
    bytes wrong_size = addon_header(4, 8, 1.0f, 1);
    wrong_size.put<int32_t>(0).put<int32_t>(0).put<int32_t>(64).put<int32_t>(32);
    bytes huge = addon_header(4, 64, 1.0f, 1);  // sizes whose product overflows 32 bits
    huge.put<int32_t>(0).put<int32_t>(0).put<int32_t>(64).put<int32_t>(64);
    bytes wrong_version = good;
    wrong_version.b[4] = 2;
    bytes wrong_magic = good;
    wrong_magic.b[0] = 'X';
    struct Case {
        std::string name;
        bytes file;
        vek_gemma4* model;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"short", bytes{}.tag("MLRA"), &m, "not an add-on file"},
        {"magic", wrong_magic, &m, "not an add-on file"},
        {"version", wrong_version, &m, "(version)"},
        {"layers", addon_header(3, 8, 1.0f, 0), &m, "made for another number of layers"},
        {"rank72", addon_header(4, 72, 1.0f, 0), &m, "rank (a multiple of 8 up to 64)"},
        {"rank4", addon_header(4, 4, 1.0f, 0), &m, "rank (a multiple of 8 up to 64)"},
        {"rank0", addon_header(4, 0, 1.0f, 0), &m, "rank (a multiple of 8 up to 64)"},
        {"scale", addon_header(4, 8, NAN, 0), &m, "scale or entries"},
        {"entries", addon_header(4, 8, 1.0f, -1), &m, "scale or entries"},
        {"more entries than given", addon_header(4, 8, 1.0f, 1), &m, "cut short"},
        {"entry header cut", cut_head, &m, "cut short"},
        {"layer",
         [&] {
             bytes f = addon_header(4, 8, 1.0f, 1);
             f.put<int32_t>(4).put<int32_t>(0).put<int32_t>(64).put<int32_t>(64);
             return f;
         }(),
         &m, "a layer or part this model hasn't"},
        {"part",
         [&] {
             bytes f = addon_header(4, 8, 1.0f, 1);
             f.put<int32_t>(0).put<int32_t>(7).put<int32_t>(64).put<int32_t>(64);
             return f;
         }(),
         &m, "a layer or part this model hasn't"},
        {"k on a shared layer", addon_file(m, {{2, 1}}), &m, "k or v on a layer that has none"},
        {"v on a shared layer", addon_file(m, {{3, 2}}), &m, "k or v on a layer that has none"},
        {"v without value rows", addon_file(nv, {{0, 2}}), &nv, "k or v on a layer that has none"},
        {"size", wrong_size, &m, "a part's size"},
        {"twice", twice, &m, "a part twice"},
        {"values cut", cut, &m, "cut short"},
        {"values far past the end", huge, &m, "cut short"},
        {"extra byte", extra, &m, "bytes after the last entry"},
    };
    for (const Case& c : cases) {
        const std::string path = c.file.save("bad.mlra");
        auto [ok2, text2] = said([&] { return c.model->adapter_from(path); });
        EXPECT_FALSE(ok2) << c.name;
        EXPECT_NE(text2.find("doesn't fit this model (" + c.reason.substr(c.reason[0] == '(' ? 1 : 0)),
                  std::string::npos)
            << c.name << ": " << text2;
    }
    EXPECT_EQ(m.addon_id, id);  // the good add-on is still there
    EXPECT_EQ(m.addons[0][6].in, 64);
    auto [none, why] = said([&] { return m.adapter_from(dir().path("no such file")); });
    EXPECT_FALSE(none);
    EXPECT_NE(why.find("can't open add-on"), std::string::npos);
    // On a model without value rows a key part is fine.
    EXPECT_TRUE(nv.adapter_from(addon_file(nv, {{0, 1}}).save("nv.mlra")));
}

TEST(Gemma4Addons, OverlayFiles) {
    vek_gemma4 m;
    ASSERT_TRUE(m.load(tiny(), 1, 64, nullptr)) << m.error;
    // A transplant with nothing in it loads and reports no layers.
    auto [ok0, text0] = said([&] { return m.mask_from(transplant_file(m, {0, 0, 0, 0}, false).save("t0")); });
    EXPECT_TRUE(ok0);
    EXPECT_NE(text0.find("team transplant, 0 layers, rank up to 0\n"), std::string::npos) << text0;
    // A compressed transplant, answers only.
    auto [ok1, text1] = said([&] { return m.mask_from(transplant_file(m, {4, 0, 8, 0}, true, 1, 3.0f).save("t1")); });
    ASSERT_TRUE(ok1);
    EXPECT_NE(text1.find("2 layers, rank up to 8, his answers only, compressed"), std::string::npos) << text1;
    EXPECT_EQ(m.transplant_gain, 3.0f);
    EXPECT_TRUE(m.answers_only);
    EXPECT_EQ(m.transplant_tmp.size(), 8u);
    EXPECT_EQ(m.transplants[0].td.size(), 64u);
    // A neuron edit: factors other than 1 scale, values other than 0 add; then a what-if mask keeps the
    // transplant and clears the edit's additions.
    ASSERT_TRUE(m.mask_from(edit_file(m, {{{3, 2.0f, 0.0f}, {5, 1.0f, 0.25f}, {7, 0.5f, -1.0f}}}).save("e")));
    ASSERT_EQ(m.scale_lists[0].size(), 2u);
    ASSERT_EQ(m.add_lists[0].size(), 2u);
    EXPECT_TRUE(m.zero_lists.empty());
    const int version = m.overlay_version;
    auto [ok2, text2] = said([&] {
        return m.mask_from(what_if(m, [](int L, int j) {
                               return uint8_t(L == 1 ? (j < 16 ? 0 : j == 20 ? 25 : 1) : 1);
                           }).save("w"));
    });
    ASSERT_TRUE(ok2);
    EXPECT_NE(text2.find("what-if mask, 16 of 256 neurons give nothing (6.2%), 1 scaled"), std::string::npos) << text2;
    EXPECT_EQ(m.overlay_version, version + 1);
    EXPECT_EQ(m.zero_lists[1].size(), 16u);
    ASSERT_EQ(m.scale_lists[1].size(), 1u);
    EXPECT_EQ(m.scale_lists[1][0], std::make_pair(20, 2.5f));  // byte 25
    EXPECT_TRUE(m.scale_lists[0].empty());                     // byte 1 lists nothing
    EXPECT_TRUE(m.add_lists.empty());
    EXPECT_EQ(m.transplants[2].rank, 8);

    // Refusals leave all of it.
    bytes short_mask = what_if(m, [](int, int) { return uint8_t(1); });
    short_mask.b.resize(short_mask.b.size() - 1);
    bytes edit_extra = edit_file(m, {});
    edit_extra.b.push_back(0);
    bytes movx_gain = transplant_file(m, {1, 0, 0, 0}, true, 0, 0.5f);
    bytes movx_cap = transplant_file(m, {1, 0, 0, 0}, true);
    std::memcpy(movx_cap.b.data() + movx_cap.b.size() - 4 * 64, "\0\0\x80\xbf", 4);  // a cap of -1
    bytes bias_nan = transplant_file(m, {1, 0, 0, 0}, false);
    const float nan = NAN;
    std::memcpy(bias_nan.b.data() + bias_nan.b.size() - 4, &nan, 4);
    bytes trans_extra = transplant_file(m, {1, 0, 0, 0}, false);
    trans_extra.b.push_back(0);
    bytes rank257;
    rank257.tag("MOVL").put<uint32_t>(4).put<uint32_t>(257).put<uint32_t>(64);
    bytes wide;
    wide.put<uint32_t>(4).put<uint32_t>(65);
    struct Case {
        std::string name;
        bytes file;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"nothing", bytes{}, "mask"},
        {"layers", bytes{}.put<uint32_t>(3), "mask"},
        {"width", wide, "mask"},
        {"mask cut", short_mask, "mask"},
        {"edit layers", bytes{}.tag("MEDT").put<uint32_t>(5), "neuron edit"},
        {"edit count", bytes{}.tag("MEDT").put<uint32_t>(4).put<uint32_t>(65), "neuron edit"},
        {"edit neuron", edit_file(m, {{{64, 2.0f, 0.0f}}}), "neuron edit"},
        {"edit factor", edit_file(m, {{{1, INFINITY, 0.0f}}}), "neuron edit"},
        {"edit value", edit_file(m, {{}, {{1, 1.0f, NAN}}}), "neuron edit"},
        {"edit extra", edit_extra, "neuron edit"},
        {"rank 257", rank257, "transplant"},
        {"gain below 1", movx_gain, "transplant"},
        {"negative cap", movx_cap, "transplant"},
        {"bias not finite", bias_nan, "transplant"},
        {"transplant extra", trans_extra, "transplant"},
        {"transplant layers", bytes{}.tag("MOVA").put<uint32_t>(1), "transplant"},
    };
    for (const Case& c : cases) {
        const std::string path = c.file.save("bad.overlay");
        auto [ok, text] = said([&] { return m.mask_from(path); });
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(text, "vek-gemma4: " + c.kind + " " + path + " doesn't fit this model\n") << c.name;
    }
    EXPECT_EQ(m.overlay_version, version + 1);
    EXPECT_EQ(m.zero_lists[1].size(), 16u);
    EXPECT_EQ(m.transplants[2].rank, 8);
    auto [none, why] = said([&] { return m.mask_from(dir().path("no such file")); });
    EXPECT_FALSE(none);
    EXPECT_NE(why.find("can't open mask"), std::string::npos);
}

// Arms every hook that the passes share on m: an add-on of every part from position `from`, a
// compressed answers-only transplant from `answers`, a what-if mask, steering from `steer`, one masked
// position. With `edit`, a neuron edit takes the what-if mask's place.
void arm(vek_gemma4& m, int from, int answers, int steer, bool edit, const std::vector<int>& ranks = {4, 0, 8, 2}) {
    const parts all = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {1, 0},
                       {1, 1}, {1, 2}, {1, 6}, {2, 0}, {2, 3}, {3, 4}, {3, 5}, {3, 6}};
    ASSERT_TRUE(m.adapter_from(addon_file(m, all).save("arm.mlra")));
    m.addon_on = true;
    m.addon_from = from;
    ASSERT_TRUE(m.mask_from(transplant_file(m, ranks, true, 1).save("arm.movx")));
    m.answers_from = answers;
    if (edit)
        ASSERT_TRUE(
            m.mask_from(edit_file(m, {{{3, 2.0f, 0.0f}, {5, 1.0f, 0.25f}}, {}, {{7, 0.5f, -1.0f}}}).save("arm.e")));
    else
        ASSERT_TRUE(m.mask_from(what_if(m, [](int L, int j) {
                                    return uint8_t(j % 7 == L ? 0 : j % 11 == 0 ? 15 : 1);
                                }).save("arm.w")));
    std::mt19937 rng(2);
    std::normal_distribution<float> d(0.0f, 0.3f);
    m.steering.assign(size_t(m.n_layers), {});
    for (int L : {1, 3})
        for (int i = 0; i < m.n_embd; ++i) m.steering[size_t(L)].push_back(d(rng));
    m.steering_from = steer;
    m.pos_mask.assign(size_t(m.context), 0);
    m.pos_mask[2] = 1;
}

std::vector<int> sequence(int n) {
    std::vector<int> t;
    for (int i = 0; i < n; ++i) t.push_back(int((i * 37 + 11) % 500));
    return t;
}

double worst(const std::vector<float>& a, const std::vector<float>& b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
    return m;
}

TEST(Gemma4Addons, HooksAgainstReference) {
    for (bool edit : {false, true}) {
        vek_gemma4 m, plain;
        ASSERT_TRUE(m.load(tiny(), 1, 64, nullptr)) << m.error;
        ASSERT_TRUE(plain.load(tiny(), 1, 64, nullptr));
        arm(m, 3, 5, 6, edit);
        Reference ref(m);
        double off = 0;
        const std::vector<int> tokens = sequence(12);
        for (int p = 0; p < int(tokens.size()); ++p) {
            m.step(tokens[size_t(p)], true);
            plain.step(tokens[size_t(p)], true);
            const auto [hidden, scores] = ref.step(tokens[size_t(p)], p, &m);
            for (int i = 0; i < m.n_embd; ++i)
                off = std::max(off, std::fabs(double(m.hidden[size_t(i)]) - hidden[size_t(i)]));
            for (int w = 0; w < m.n_words; ++w)
                off = std::max(off, std::fabs(double(m.logits[size_t(w)]) - scores[size_t(w)]) / 4.0);
            // The hooks change the network: the first two positions differ only through the overlay.
            EXPECT_GT(worst(m.hidden, plain.hidden), 1e-3) << p;
        }
        EXPECT_LT(off, 0.05) << (edit ? "with the edit" : "with the what-if mask");
    }
}

// Every layer with memory of its own, an edit and a transplant: the pass at its most phases, against the
// reference, with one member and with four.
TEST(Gemma4Addons, EveryHookOnEveryLayerAgainstReference) {
    const std::string file = make("own_memory", {{"shared", "0"}});
    std::vector<float> first;
    for (int members : {1, 4}) {
        vek_team team;
        team.start(members);
        team.set_active(members);
        vek_gemma4 m;
        ASSERT_TRUE(m.load(file, 1, 64, &team)) << m.error;
        for (const auto& l : m.layers) ASSERT_TRUE(l.own_kv);
        arm(m, 3, 2, 6, true, std::vector<int>(size_t(m.n_layers), 2));
        Reference ref(m);
        double off = 0;
        const std::vector<int> tokens = sequence(8);
        for (int p = 0; p < int(tokens.size()); ++p) {
            m.step(tokens[size_t(p)], true);
            const auto [hidden, scores] = ref.step(tokens[size_t(p)], p, &m);
            for (int i = 0; i < m.n_embd; ++i)
                off = std::max(off, std::fabs(double(m.hidden[size_t(i)]) - hidden[size_t(i)]));
        }
        EXPECT_LT(off, 0.05) << members << " members";
        std::vector<float> got = m.logits;
        got.insert(got.end(), m.hidden.begin(), m.hidden.end());
        if (first.empty()) first = got;
        else EXPECT_EQ(got, first) << members << " members";
    }
}

TEST(Gemma4Addons, BatchAgreesWithTheOnePositionPass) {
    const std::vector<int> prompt = sequence(40);
    vek_gemma4 one, batch;
    one.stepwise = true;
    batch.stepwise = false;
    ASSERT_TRUE(one.load(tiny(), 1, 80, nullptr));
    ASSERT_TRUE(batch.load(tiny(), 1, 80, nullptr));
    for (vek_gemma4* m : {&one, &batch}) arm(*m, 9, 14, 20, false);
    // Chunks 0-31 (add-on from row 9) and 32-39 after a few single steps.
    one.step_batch(prompt.data(), 32, true);
    batch.step_batch(prompt.data(), 32, true);
    EXPECT_LT(worst(one.logits, batch.logits), 2e-3);
    EXPECT_LT(worst(one.hidden, batch.hidden), 2e-3);
    one.step_batch(prompt.data() + 32, 8, true);
    batch.step_batch(prompt.data() + 32, 8, true);
    EXPECT_LT(worst(one.logits, batch.logits), 2e-3);
    // With the add-on starting after the chunk, the chunk runs as without it.
    vek_gemma4 late, none;
    for (vek_gemma4* m : {&late, &none}) {
        m->stepwise = false;
        ASSERT_TRUE(m->load(tiny(), 1, 80, nullptr));
    }
    ASSERT_TRUE(late.adapter_from(addon_file(late, {{0, 0}, {1, 6}}).save("late.mlra")));
    late.addon_on = true;
    late.addon_from = 20;
    late.step_batch(prompt.data(), 20, true);
    none.step_batch(prompt.data(), 20, true);
    EXPECT_EQ(late.logits, none.logits);
    late.step_batch(prompt.data(), 1, true);
    none.step_batch(prompt.data(), 1, true);
    EXPECT_GT(worst(late.logits, none.logits), 1e-3);

    // The same bits for 1 to 4 members, both passes.
    std::vector<float> first;
    for (int members = 1; members <= 4; ++members) {
        vek_team team;
        team.start(members);
        team.set_active(members);
        vek_gemma4 g;
        g.stepwise = false;
        ASSERT_TRUE(g.load(tiny(), 1, 80, &team));
        arm(g, 9, 14, 20, false);
        g.step_batch(prompt.data(), 30, false);
        g.step(prompt[30], true);
        std::vector<float> got = g.logits;
        got.insert(got.end(), g.hidden.begin(), g.hidden.end());
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first) << members << " members";
    }
}

TEST(Gemma4Addons, WhatEachPartReaches) {
    const std::vector<int> tokens = sequence(6);
    // A query part changes no key or value in memory, though it changes the output.
    vek_gemma4 q, plain;
    ASSERT_TRUE(q.load(tiny(), 1, 64, nullptr));
    ASSERT_TRUE(plain.load(tiny(), 1, 64, nullptr));
    ASSERT_TRUE(q.adapter_from(addon_file(q, {{0, 0}}).save("q.mlra")));
    q.addon_on = true;
    for (int t : tokens) {
        q.step(t, true);
        plain.step(t, true);
    }
    EXPECT_EQ(q.kmem[0], plain.kmem[0]);
    EXPECT_EQ(q.vmem[0], plain.vmem[0]);
    EXPECT_GT(worst(q.hidden, plain.hidden), 1e-3);
    // On a layer without value rows a key part changes the keys and the values.
    const std::string nov = make("nov2.gguf", {{"no_v", "1"}});
    vek_gemma4 k, nk;
    ASSERT_TRUE(k.load(nov, 1, 64, nullptr));
    ASSERT_TRUE(nk.load(nov, 1, 64, nullptr));
    ASSERT_TRUE(k.adapter_from(addon_file(k, {{0, 1}}).save("k.mlra")));
    k.addon_on = true;
    for (int t : tokens) {
        k.step(t, false);
        nk.step(t, false);
    }
    EXPECT_NE(k.kmem[0], nk.kmem[0]);
    EXPECT_NE(k.vmem[0], nk.vmem[0]);

    // A mask silencing every neuron of layer 1 zeroes its activations and its down product; the
    // captures hold them.
    vek_gemma4 s;
    ASSERT_TRUE(s.load(tiny(), 1, 64, nullptr));
    ASSERT_TRUE(s.mask_from(what_if(s, [](int L, int) { return uint8_t(L == 1 ? 0 : 1); }).save("silent")));
    s.probe_pos = 3;
    for (int t : tokens) s.step(t, false);
    const std::vector<float> zeros(64, 0.0f);
    EXPECT_EQ(s.probe[1 * 8 + 2], zeros);
    EXPECT_EQ(s.probe[1 * 8 + 3], zeros);
    EXPECT_EQ(s.probe_ffn[1], zeros);
    EXPECT_NE(s.probe[0 * 8 + 3], zeros);
    for (int kind = 0; kind < 8; ++kind) EXPECT_FALSE(s.probe[2 * 8 + size_t(kind)].empty()) << kind;
}

TEST(Gemma4Addons, PositionMaskAndAttentionSums) {
    vek_gemma4 m;
    ASSERT_TRUE(m.load(tiny(), 1, 64, nullptr));
    m.pos_mask.assign(8, 0);
    m.pos_mask[2] = 1;
    for (int t : sequence(5)) m.step(t, false);
    m.attn_sums_on = true;
    m.layer_states_on = true;
    m.step(9, false);  // position 5: the sliding layers see 2 to 5, the full ones 0 to 5
    for (int h = 0; h < m.n_heads; ++h) {
        double total = 0;
        for (int j = 0; j <= 5; ++j) total += double(m.attn_sums[size_t(h * m.context + j)]);
        EXPECT_NEAR(total, double(m.n_layers), 1e-5) << h;  // each layer's weights sum to one
        EXPECT_EQ(m.attn_sums[size_t(h * m.context + 2)], 0.0f);
        EXPECT_GT(m.attn_sums[size_t(h * m.context + 1)], 0.0f);
    }
    // The last layer's state is the residual before the final norm.
    std::vector<float> last(m.layer_states.end() - m.n_embd, m.layer_states.end());
    std::vector<float> normed(size_t(m.n_embd));
    gemma4::norm_into(last.data(), m.out_norm.data(), normed.data(), m.n_embd, m.rms_eps);
    EXPECT_EQ(normed, m.hidden);
}

// The batch pass's research counters against the double reference, with every hook armed: over a chunk
// from position 0 and one after it, every layer's activation sums and largest magnitude; on the layer
// given per-neuron weights, the down product's shares of the edited activations, their count at 0.05
// and the first row's squares; a layer whose weights do not fit its neurons counts no shares. The
// counts are the same bits for any member count.
TEST(Gemma4Addons, ResearchCountersAgainstReference) {
    const std::vector<int> prompt = sequence(50);
    auto counted = [&](int members, const std::vector<float>& weights) {
        vek_team team;
        team.start(members);
        team.set_active(members);
        auto m = std::make_unique<vek_gemma4>();
        m->stepwise = false;
        EXPECT_TRUE(m->load(tiny(), 1, 80, &team));
        arm(*m, 9, 14, 20, false);
        m->counters_on = true;
        m->counters.resize(size_t(m->n_layers));
        m->counters[1].weights = weights;
        m->counters[2].weights.assign(size_t(m->layers[2].ffn) - 1, 1.0f);
        m->step_batch(prompt.data(), 40, false);
        m->step_batch(prompt.data() + 40, 10, true);
        EXPECT_EQ(m->counted_tokens, 50);
        std::vector<vek_gemma4::counter_set> out = m->counters;
        return out;
    };

    vek_gemma4 shape;
    ASSERT_TRUE(shape.load(tiny(), 1, 80, nullptr));
    arm(shape, 9, 14, 20, false);
    Reference ref(shape);
    const size_t NL = size_t(shape.n_layers);
    std::vector<std::vector<std::vector<double>>> made(NL), edited(NL);
    std::vector<std::vector<double>> norms(NL);
    ref.tap = [&](int L, const std::vector<double>& act, const std::vector<double>& e,
                  const std::vector<double>& down) {
        made[size_t(L)].push_back(act);
        edited[size_t(L)].push_back(e);
        double n = 0;
        for (size_t i = 0; i < down.size(); ++i) {
            const double y = down[i] * double(shape.layers[size_t(L)].post_ffn_norm[i]);
            n += y * y;
        }
        norms[size_t(L)].push_back(std::sqrt(n));
    };
    for (int p = 0; p < int(prompt.size()); ++p) ref.step(prompt[size_t(p)], p, &shape);

    // Weights that put the shares on both sides of 0.05.
    const size_t F1 = size_t(shape.layers[1].ffn);
    double typical = 0;
    for (size_t p = 0; p < prompt.size(); ++p)
        for (size_t j = 0; j < F1; ++j) typical += std::fabs(edited[1][p][j]) / norms[1][p];
    typical /= double(prompt.size() * F1);
    std::vector<float> weights(F1);
    for (size_t j = 0; j < F1; ++j) weights[j] = float(0.05 / typical * (0.25 + 1.5 * double(j % 7) / 6.0));

    const std::vector<vek_gemma4::counter_set> got = counted(1, weights);
    ASSERT_EQ(got.size(), NL);
    auto near = [](double a, double b) { return std::fabs(a - b) <= 0.03 * std::fabs(b) + 1e-4; };
    for (size_t L = 0; L < NL; ++L) {
        const size_t F = size_t(shape.layers[L].ffn);
        ASSERT_EQ(got[L].abs_sum.size(), F);
        for (size_t j = 0; j < F; ++j) {
            double abs_sum = 0, sq_sum = 0, abs_max = 0;
            for (const std::vector<double>& a : made[L]) {
                abs_sum += std::fabs(a[j]);
                sq_sum += a[j] * a[j];
                abs_max = std::max(abs_max, std::fabs(a[j]));
            }
            EXPECT_PRED2(near, got[L].abs_sum[j], abs_sum) << L << " " << j;
            EXPECT_PRED2(near, got[L].sq_sum[j], sq_sum) << L << " " << j;
            EXPECT_PRED2(near, got[L].abs_max[j], abs_max) << L << " " << j;
        }
        if (L == 1) continue;
        for (size_t j = 0; j < F; ++j)
            EXPECT_EQ(got[L].share_sq[j] + got[L].share_max[j] + double(got[L].share_hits[j]), 0.0);
    }
    int64_t hits = 0, want_hits = 0, edge = 0;
    for (size_t j = 0; j < F1; ++j) {
        double share_sq = 0, share_max = 0;
        for (size_t p = 0; p < prompt.size(); ++p) {
            const double v = std::fabs(edited[1][p][j]) * double(weights[j]) / norms[1][p];
            share_sq += v * v;
            share_max = std::max(share_max, v);
            want_hits += v >= 0.05;
            edge += std::fabs(v - 0.05) < 0.0025;
        }
        hits += got[1].share_hits[j];
        EXPECT_PRED2(near, got[1].share_sq[j], share_sq) << j;
        EXPECT_PRED2(near, got[1].share_max[j], share_max) << j;
        EXPECT_PRED2(near, got[1].first_sq[j], edited[1][0][j] * edited[1][0][j]) << j;
    }
    EXPECT_LE(std::abs(hits - want_hits), edge);
    EXPECT_GT(want_hits, 0);
    EXPECT_LT(want_hits, int64_t(prompt.size() * F1));

    const std::vector<vek_gemma4::counter_set> three = counted(3, weights);
    for (size_t L = 0; L < NL; ++L) {
        EXPECT_EQ(three[L].abs_sum, got[L].abs_sum) << L;
        EXPECT_EQ(three[L].share_sq, got[L].share_sq) << L;
        EXPECT_EQ(three[L].share_hits, got[L].share_hits) << L;
    }
}

TEST(Gemma4Addons, AddonKernelsAgainstPlainSums) {
    std::mt19937 rng(9);
    std::normal_distribution<float> d(0.0f, 1.0f);
    vek_gemma4::lora part;
    part.in = 48;
    part.out = 16;
    const int rank = 24;
    for (int i = 0; i < rank * part.in; ++i) part.a.push_back(vek_f2h(d(rng)));
    for (int i = 0; i < part.out * rank; ++i) part.b.push_back(vek_f2h(d(rng)));
    std::vector<float> x(static_cast<size_t>(part.in)), t(static_cast<size_t>(rank)), y(16);
    for (float& v : x) v = d(rng);
    for (float& v : y) v = d(rng);
    const std::vector<float> y0 = y;
    gemma4::ad_a(part, x.data(), t.data(), rank);
    for (int j = 0; j < rank; ++j) {
        double s = 0;
        for (int i = 0; i < part.in; ++i) s += double(vek_h2f(part.a[size_t(j * part.in + i)])) * double(x[size_t(i)]);
        EXPECT_NEAR(t[size_t(j)], s, 1e-4) << j;
    }
    gemma4::ad_b8(part, 8, t.data(), y.data() + 8, rank, 0.25f);
    for (int j = 0; j < 16; ++j) {
        if (j < 8) {
            EXPECT_EQ(y[size_t(j)], y0[size_t(j)]);
            continue;
        }
        double s = 0;
        for (int r = 0; r < rank; ++r) s += double(vek_h2f(part.b[size_t(j * rank + r)])) * double(t[size_t(r)]);
        EXPECT_NEAR(y[size_t(j)], double(y0[size_t(j)]) + 0.25 * s, 1e-4) << j;
    }
}

// ---- the graph path ----

// A clock the test moves: `now` reports `ms` and then counts the reading in `reads`; with `tick` above
// 0 every reading also moves it on by `tick` milliseconds.
struct scripted_clock {
    using duration = std::chrono::milliseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<scripted_clock>;
    static constexpr bool is_steady = true;
    static std::atomic<int64_t> ms, reads, tick;
    static time_point now() {
        const int64_t t = ms.fetch_add(tick.load());
        ++reads;
        return time_point(duration(t));
    }
    // Back to 0 ms, standing still.
    static void reset() {
        ms = 0;
        tick = 0;
        reads = 0;
    }
};
std::atomic<int64_t> scripted_clock::ms{0}, scripted_clock::reads{0}, scripted_clock::tick{0};

TEST(Gemma4Graph, RefusedWithoutTheLibrary) {
    vek_gemma4::gpu_wanted = true;
    vek_gemma4 m;
    auto [ok, text] = said([&] { return m.load(tiny(), 1, 64, nullptr); });
    vek_gemma4::gpu_wanted = false;
    ASSERT_TRUE(ok) << text;
    EXPECT_FALSE(m.on_gpu);
    EXPECT_EQ(m.gpu_reason, "the graph path needs the ggml library, which this build does not include");
    EXPECT_NE(text.find("vek-gemma4: GPU: the graph path needs the ggml library"), std::string::npos);
    m.step(3, true);  // the processor passes run
    EXPECT_EQ(m.pos, 1);
}

TEST(Gemma4Graph, AwayGateOnAScriptedClock) {
    using morvel_test::eventually;
    vek_away_gate<scripted_clock> gate;
    scripted_clock::reset();
    // Not away: a 200 ms wait ends when the clock has moved 200 ms, not before. The waiter sets its
    // deadline at 0 ms; once it has read the clock three times after the clock moved to 150 ms, it has
    // seen 150 ms and waited on.
    std::atomic<int64_t> ended_at{-1};
    std::thread a([&] {
        gate.wait_back(200);
        ended_at = scripted_clock::ms.load();
    });
    ASSERT_TRUE(eventually([] { return scripted_clock::reads >= 1; }));
    scripted_clock::ms += 150;
    int64_t seen = scripted_clock::reads;
    ASSERT_TRUE(eventually([&] { return scripted_clock::reads >= seen + 3; }));
    EXPECT_EQ(ended_at, -1);
    scripted_clock::ms += 50;
    a.join();
    EXPECT_EQ(ended_at, 200);
    // Going away within the 200 ms: the wait lasts until the app is back, whatever the clock says.
    std::atomic<bool> back{false};
    std::atomic<int> ended_back{-1};
    seen = scripted_clock::reads;
    std::thread b([&] {
        gate.wait_back(200);
        ended_back = back ? 1 : 0;
    });
    ASSERT_TRUE(eventually([&] { return scripted_clock::reads >= seen + 1; }));
    gate.set_away(true);
    ASSERT_TRUE(eventually([&] { return gate.parked() == 1; }));
    scripted_clock::ms += 10000;
    EXPECT_EQ(ended_back, -1);
    back = true;
    gate.set_away(false);
    b.join();
    EXPECT_EQ(ended_back, 1);
    EXPECT_EQ(gate.parked(), 0);
    // A chunk ready while the app is away computes only once it is back.
    gate.set_away(true);
    std::atomic<int> computes{0};
    int fail_next = 0;
    std::atomic<bool> result{false};
    std::thread c([&] {
        result = vek_graph_compute(
            gate, fail_next, [&] { return ++computes, true; }, [] { return true; }, [] {});
    });
    ASSERT_TRUE(eventually([&] { return gate.parked() == 1; }));
    EXPECT_EQ(computes, 0);
    gate.set_away(false);
    c.join();
    EXPECT_EQ(computes, 1);
    EXPECT_TRUE(result);
}

TEST(Gemma4Graph, RetriesOfAFailedCompute) {
    vek_away_gate<scripted_clock> gate;
    struct Run {
        int fail_next;
        bool compute_ok, remake_ok;
        bool result;
        int computes, remakes, failures;
    };
    const Run runs[] = {
        {2, true, true, true, 3, 2, 2},     // two forced failures, then the work is done
        {0, false, true, false, 5, 5, 5},   // the fifth failure gives up
        {0, false, false, false, 1, 1, 1},  // a back end that cannot be made again ends at once
    };
    for (const Run& r : runs) {
        int fail_next = r.fail_next, computes = 0, remakes = 0, resends = 0;
        // Each retry first gives the app 200 ms to go away: each reading moves the clock 50 ms on.
        scripted_clock::reset();
        scripted_clock::tick = 50;
        auto [ok, text] = said([&] {
            return vek_graph_compute(
                gate, fail_next, [&] { return ++computes, r.compute_ok; }, [&] { return ++remakes, r.remake_ok; },
                [&] { ++resends; });
        });
        EXPECT_EQ(ok, r.result);
        EXPECT_EQ(computes, r.computes);
        EXPECT_EQ(remakes, r.remakes);
        EXPECT_EQ(fail_next, 0);
        size_t failures = 0;
        for (size_t at = 0; (at = text.find("vek-gemma4: GPU: the work failed\n", at)) != std::string::npos; ++at)
            ++failures;
        EXPECT_EQ(failures, size_t(r.failures)) << text;
        EXPECT_EQ(text.find("given up") != std::string::npos, !r.result) << text;
    }
    // Failures while the app is away say so and do not count: six of them, then the work is done.
    int fail_next = 6, tries = 0;
    scripted_clock::reset();
    scripted_clock::tick = 50;
    auto [ok, text] = said([&] {
        return vek_graph_compute(
            gate, fail_next,
            [&] {
                ++tries;
                gate.set_away(true);  // the app went away while the work ran
                return true;
            },
            [&] {
                gate.set_away(false);
                return true;
            },
            [] {});
    });
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(tries, 7);
    size_t away = 0;
    for (size_t at = 0;
         (at = text.find("the work failed (the app is away: again once it's back)\n", at)) != std::string::npos; ++at)
        ++away;
    EXPECT_EQ(away, 6u) << text;
}

TEST(Gemma4Graph, AddonCacheKeepsTheTwoUsedLast) {
    vek_addon_cache<int> cache;
    int uploads = 0;
    auto upload = [&](int& e) {
        e = ++uploads;
        return true;
    };
    EXPECT_EQ(*cache.use(1, upload), 1);
    EXPECT_EQ(*cache.use(2, upload), 2);
    EXPECT_EQ(*cache.use(1, upload), 1);  // cached: nothing uploaded
    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(*cache.use(3, upload), 3);  // 2 was used least recently
    EXPECT_TRUE(cache.holds(1) && cache.holds(3) && !cache.holds(2));
    EXPECT_EQ(*cache.use(4, upload), 4);  // now 1 is the older one
    EXPECT_TRUE(cache.holds(3) && cache.holds(4) && !cache.holds(1));
    EXPECT_EQ(cache.use(5, [](int&) { return false; }), nullptr);  // no room: not cached
    EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
