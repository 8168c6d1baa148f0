// Code generator of the own voice: the projection, both passes and the feedback against a plain
// double-precision reference read from the same file; member counts; list order; load refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include "orsek/ears.h"
#include "maker/maker.h"
#include "maker/voice_maker.h"
#include "runtime/model.h"
#include "support/made_models.h"
#include "runtime/team.h"
#include "support/late_member.h"
#include "orsek/voice.h"

namespace fs = std::filesystem;

namespace {

using morvel_test::late_member;
using morvel_test::temp_dir;

// The generator as plain arrays, computed in double.
struct reference {
    int E, C, B, I, H, KV, D, F;
    std::vector<float> embd, out_embd, mask, onorm, hnorm, proj, pbias;
    struct layer {
        std::vector<float> ln1, ln2, qn, kn, q, k, v, g, o, fg, fu, fd;
    };
    std::vector<layer> layers;

    // The weights are read without going through the generator under test, so a mistake in its
    // loading shows up as a difference in the scores.
    explicit reference(const std::string& path) {
        vek_file f;
        EXPECT_TRUE(f.load(path, false, false));
        const std::string P = "a.gen.code.";
        // The first dimension is the one that runs fastest, so the table is C rows of E values for
        // one codebook, then the same for the next. The row of code c in codebook b is b x C + c.
        const vek_tensor* e = f.get(P + "embd.weight", true);
        E = int(e->ne[0]), C = int(e->ne[1]), B = int(e->ne[2]);
        embd = values(e);
        out_embd = values(f.get(P + "out_embd.weight", true));
        I = int(f.get(P + "out_embd.weight", true)->ne[0]);
        mask = values(f.get(P + "mask_embd", true));
        onorm = values(f.get(P + "output_norm.weight", true));
        hnorm = values(f.get(P + "head_norm.weight", true));
        proj = values(f.get(P + "proj_in.weight", true));
        pbias = values(f.get(P + "proj_in.bias", true));
        H = KV = D = F = 0;
        // The number of layers is not read from anywhere: the loop runs until a layer's first norm
        // is missing, which is why that lookup alone is made as optional.
        for (int i = 0;; ++i) {
            const std::string L = P + "blk." + std::to_string(i) + ".";
            if (!f.get(L + "ln1.weight", false)) break;
            layer y;
            y.ln1 = values(f.get(L + "ln1.weight", true));
            y.ln2 = values(f.get(L + "ln2.weight", true));
            y.qn = values(f.get(L + "attn_q_norm.weight", true));
            y.kn = values(f.get(L + "attn_k_norm.weight", true));
            y.q = values(f.get(L + "attn_q.weight", true));
            y.k = values(f.get(L + "attn_k.weight", true));
            y.v = values(f.get(L + "attn_v.weight", true));
            y.g = values(f.get(L + "attn_gate.weight", true));
            y.o = values(f.get(L + "attn_out.weight", true));
            y.fg = values(f.get(L + "ffn_gate.weight", true));
            y.fu = values(f.get(L + "ffn_up.weight", true));
            y.fd = values(f.get(L + "ffn_down.weight", true));
            // The head width is taken from the query norm and must be set before the head counts,
            // which divide by it. In the suite's file, 8192 query weights / 64 / 32 give 4 heads.
            // All layers are taken to have the same shape, as the last one's sizes remain.
            D = int(y.qn.size());
            H = int(y.q.size()) / E / D;
            KV = int(y.k.size()) / E / D;
            F = int(y.fg.size()) / E;
            layers.push_back(std::move(y));
        }
    }

    // The weights are stored row by row, and the sum is kept in double, so its rounding error is
    // tiny next to the tolerances used below.
    static std::vector<double> matvec(const std::vector<float>& w, int rows, int cols, const std::vector<double>& x,
                                      size_t off = 0) {
        std::vector<double> y(size_t(rows), 0.0);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) y[size_t(r)] += double(w[size_t(r) * cols + c]) * x[off + size_t(c)];
        return y;
    }
    // This is a root-mean-square norm with a learned scale per value; no mean is subtracted. The
    // small constant inside the root keeps an all-zero vector from dividing by zero. For 3 and 4
    // the mean square is 12.5, which gives about 0.85 and 1.13 before the scale. The pointer lets
    // callers pass a single head out of a longer vector.
    static std::vector<double> norm(const double* x, const std::vector<float>& w, int n) {
        double ss = 0;
        for (int i = 0; i < n; ++i) ss += x[i] * x[i];
        const double s = 1.0 / std::sqrt(ss / n + 1e-5);
        std::vector<double> y(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) y[size_t(i)] = s * x[i] * w[size_t(i)];
        return y;
    }
    // Value i is rotated together with value i + D/2, not with its neighbour. With a width of 32
    // the angle is p for the first pair and p / 1000 for pair 8; position 0 leaves the vector
    // unchanged.
    void rope(double* v, int p) const {
        const int half = D / 2;
        for (int i = 0; i < half; ++i) {
            const double a = p * std::pow(1e6, -2.0 * i / D);
            const double x = v[i], y = v[i + half];
            v[i] = x * std::cos(a) - y * std::sin(a);
            v[i + half] = x * std::sin(a) + y * std::cos(a);
        }
    }

    // The hidden vector is projected once per frame to B x E values, so each codebook has its own
    // slice to add to its input. Both passes of a frame use the same result.
    std::vector<double> cond(const std::vector<float>& hidden) const {
        std::vector<double> h(hidden.begin(), hidden.end());
        std::vector<double> c = matvec(proj, B * E, I, h);
        for (int i = 0; i < B * E; ++i) c[size_t(i)] += pbias[size_t(i)];
        return c;
    }

    // Scores of the listed codebooks, list order.
    std::vector<double> pass(const std::vector<double>& cond, const int* codes, const std::vector<int>& list) const {
        // Each codebook is one position of the sequence. An undecided one, with a negative code,
        // starts from the shared mask vector; a decided one from its own embedding row. With 33
        // codes, code 5 of codebook 2 is row 2 x 33 + 5 = 71.
        std::vector<std::vector<double>> x(static_cast<size_t>(B), std::vector<double>(static_cast<size_t>(E)));
        for (int p = 0; p < B; ++p)
            for (int i = 0; i < E; ++i)
                x[size_t(p)][size_t(i)] =
                    (codes[p] < 0 ? mask[size_t(i)] : embd[(size_t(p) * C + size_t(codes[p])) * E + size_t(i)]) +
                    cond[size_t(p) * E + size_t(i)];
        for (const layer& L : layers) {
            std::vector<std::vector<double>> q(B), k(B), v(B), g(B);
            std::vector<std::vector<double>> n1(B);
            // Queries, keys, values and gates of all positions are worked out before any position
            // is changed, because attention at each position reads the keys and values of all the
            // others.
            for (int p = 0; p < B; ++p) {
                n1[size_t(p)] = norm(x[size_t(p)].data(), L.ln1, E);
                q[size_t(p)] = matvec(L.q, H * D, E, n1[size_t(p)]);
                k[size_t(p)] = matvec(L.k, KV * D, E, n1[size_t(p)]);
                v[size_t(p)] = matvec(L.v, KV * D, E, n1[size_t(p)]);
                g[size_t(p)] = matvec(L.g, H, E, n1[size_t(p)]);
                // Each query head is normed on its own and then rotated by its position. Keys get
                // the same treatment below, while values are used as they are.
                for (int h = 0; h < H; ++h) {
                    std::vector<double> t = norm(q[size_t(p)].data() + h * D, L.qn, D);
                    rope(t.data(), p);
                    std::copy(t.begin(), t.end(), q[size_t(p)].begin() + h * D);
                }
                for (int h = 0; h < KV; ++h) {
                    std::vector<double> t = norm(k[size_t(p)].data() + h * D, L.kn, D);
                    rope(t.data(), p);
                    std::copy(t.begin(), t.end(), k[size_t(p)].begin() + h * D);
                }
            }
            for (int p = 0; p < B; ++p) {
                std::vector<double> cat(static_cast<size_t>(H * D), 0.0);
                for (int h = 0; h < H; ++h) {
                    // Neighbouring query heads share one key-value head: with 4 and 2, heads 0 and
                    // 1 use 0, heads 2 and 3 use 1. This needs H to be a multiple of KV.
                    const int j = h / (H / KV);
                    std::vector<double> s(B);
                    double mx = -1e300, sum = 0;
                    // No position is masked, so a codebook also sees those after it. That is what
                    // lets decided codes anywhere in the frame influence the rest.
                    for (int t = 0; t < B; ++t) {
                        double d = 0;
                        for (int c = 0; c < D; ++c)
                            d += q[size_t(p)][size_t(h * D + c)] * k[size_t(t)][size_t(j * D + c)];
                        s[size_t(t)] = d / std::sqrt(double(D));
                        mx = std::max(mx, s[size_t(t)]);
                    }
                    // The largest score is subtracted first so that the exponentials stay at or
                    // below 1. The weights are left unnormalised here and their sum is divided out
                    // when the head's output is stored.
                    for (double& e : s) sum += (e = std::exp(e - mx));
                    // Each head's output is scaled by a sigmoid gate between 0 and 1, computed
                    // from the position's normed input rather than from the attention result.
                    const double gate = 1.0 / (1.0 + std::exp(-g[size_t(p)][size_t(h)]));
                    for (int c = 0; c < D; ++c) {
                        double a = 0;
                        for (int t = 0; t < B; ++t) a += s[size_t(t)] * v[size_t(t)][size_t(j * D + c)];
                        cat[size_t(h * D + c)] = gate * a / sum;
                    }
                }
                std::vector<double> o = matvec(L.o, E, H * D, cat);
                for (int i = 0; i < E; ++i) x[size_t(p)][size_t(i)] += o[size_t(i)];
            }
            for (int p = 0; p < B; ++p) {
                std::vector<double> n2 = norm(x[size_t(p)].data(), L.ln2, E);
                std::vector<double> a = matvec(L.fg, F, E, n2), b = matvec(L.fu, F, E, n2), m(F);
                // The gate branch goes through a / (1 + exp(-a)) and then multiplies the other
                // branch value by value.
                for (int i = 0; i < F; ++i) m[size_t(i)] = a[size_t(i)] / (1 + std::exp(-a[size_t(i)])) * b[size_t(i)];
                std::vector<double> d = matvec(L.fd, E, F, m);
                for (int i = 0; i < E; ++i) x[size_t(p)][size_t(i)] += d[size_t(i)];
            }
        }
        std::vector<double> out;
        for (int b : list) {
            // Two norms with separate weights follow one another here. The second one works on the
            // result of the first, so they cannot be swapped or merged into one.
            std::vector<double> n = norm(x[size_t(b)].data(), onorm, E);
            n = norm(n.data(), hnorm, E);
            // There is no separate output matrix: a code's score is the dot product with its own
            // input embedding in that codebook.
            for (int c = 0; c < C; ++c) {
                double s = 0;
                for (int i = 0; i < E; ++i)
                    s += double(embd[(size_t(b) * C + size_t(c)) * E + size_t(i)]) * n[size_t(i)];
                out.push_back(s);
            }
        }
        return out;
    }
};

// A fixed seed makes a failing comparison repeatable.
std::vector<float> random_hidden(int n, uint32_t seed) {
    std::mt19937 r(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> h(static_cast<size_t>(n));
    for (float& x : h) x = d(r);
    return h;
}

// The error is relative for large values and absolute near zero: 9.01 against 9 gives 0.01 / 10 =
// 0.001, while a wanted 0 is divided by 1. Only the worst place is reported, so a broken pass does
// not flood the output.
void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double e = std::abs(double(got[i]) - want[i]) / (1.0 + std::abs(want[i]));
        if (e > worst) worst = e, at = i;
    }
    EXPECT_LT(worst, tol) << what << ": worst at " << at << " got " << got[at] << " want " << want[at];
}

class voice_fixture : public ::testing::Test {
protected:
    // The file and the reference are made once because the tests only read them; each test loads a
    // generator of its own, so the state of a frame does not pass between tests.
    static void SetUpTestSuite() {
        dir = new temp_dir();
        path = write_voice(*dir, {}, "voice.gguf", 3);
        ref = new reference(path);
    }
    static void TearDownTestSuite() {
        delete ref;
        delete dir;
    }
    static temp_dir* dir;
    static std::string path;
    static reference* ref;
};
temp_dir* voice_fixture::dir = nullptr;
std::string voice_fixture::path;
reference* voice_fixture::ref = nullptr;

}  // namespace

TEST_F(voice_fixture, LoadReadsTheShapes) {
    vek_voice v;
    ASSERT_TRUE(v.load(path, 2, nullptr)) << v.error;
    EXPECT_EQ(v.n_embd, 64);
    EXPECT_EQ(v.n_codes, 33);
    EXPECT_EQ(v.n_books, 12);
    EXPECT_EQ(v.n_in, 256);
    EXPECT_EQ(v.layers.size(), 2u);
    EXPECT_EQ(v.head_dim, 32);
    EXPECT_EQ(v.n_head, 4);
    EXPECT_EQ(v.n_head_kv, 2);
    EXPECT_EQ(v.n_ff, 96);
    // The four attention projections are counted as one block of rows: 4 x 32 for the queries, 2 x
    // 32 each for keys and values, and one gate row per head, 260 in all.
    EXPECT_EQ(v.qkvg_rows, (4 + 2 * 2) * 32 + 4);
}

TEST_F(voice_fixture, BothPassesMatchTheReference) {
    vek_voice v;
    ASSERT_TRUE(v.load(path, 2, nullptr));
    const std::vector<float> hidden = random_hidden(v.n_in, 7);
    // The frame must be begun before a pass, as this fills cond, which both passes add to their
    // inputs. Checking it first separates a projection error from one in the layers.
    v.begin_frame(hidden.data());
    const std::vector<double> cond = ref->cond(hidden);
    expect_close(v.cond, cond, 2e-4, "projected hidden vector");

    // First pass: all undecided, six codebooks in a scrambled order.
    int codes[12];
    std::fill(codes, codes + 12, -1);
    // The order is scrambled so that scores returned in codebook order instead of list order would
    // fail.
    const std::vector<int32_t> first = {7, 2, 11, 0, 5, 9};
    std::vector<float> logits;
    v.pass(codes, first, logits);
    expect_close(logits, ref->pass(cond, codes, {7, 2, 11, 0, 5, 9}), 2e-3, "first pass");

    // Second pass: the first six decided (end code included), the other six scored.
    const int decided[6] = {3, 32, 0, 17, 31, 1};
    // The codes go to the place of their codebook, not of the list: codebook 7 gets 3 and codebook
    // 2 gets 32, the end code. The others stay at -1, so this pass mixes mask vectors with real
    // embeddings.
    for (int i = 0; i < 6; ++i) codes[first[size_t(i)]] = decided[i];
    const std::vector<int32_t> second = {1, 3, 4, 6, 8, 10};
    // The frame is not begun again: the second pass reuses the projection and differs from the
    // first only in the decided codes.
    v.pass(codes, second, logits);
    expect_close(logits, ref->pass(cond, codes, {1, 3, 4, 6, 8, 10}), 2e-3, "second pass");
}

TEST_F(voice_fixture, ListOrderOnlyOrdersTheScores) {
    vek_voice v;
    ASSERT_TRUE(v.load(path, 2, nullptr));
    const std::vector<float> hidden = random_hidden(v.n_in, 8);
    v.begin_frame(hidden.data());
    int codes[12];
    std::fill(codes, codes + 12, -1);
    std::vector<float> a, b;
    v.pass(codes, {4, 9}, a);
    v.pass(codes, {9, 4}, b);
    ASSERT_EQ(a.size(), size_t(2 * v.n_codes));
    for (int j = 0; j < v.n_codes; ++j) {
        // The rows must be equal to the last bit, not just close: the list selects what is scored
        // and must not affect the values.
        EXPECT_EQ(a[size_t(j)], b[size_t(v.n_codes + j)]);
        EXPECT_EQ(a[size_t(v.n_codes + j)], b[size_t(j)]);
    }
}

// The same scores for 1, 2 and 4 members, and with a fourth member that comes to each pass late: at its
// second phase, half-way or at the scores.
TEST_F(voice_fixture, SameScoresForOneTwoAndFourMembers) {
    const std::vector<float> hidden = random_hidden(256, 9);
    std::vector<float> first;
    // The first entry, a single member, sets the result the others are held against, so it has to
    // stay in front.
    const std::pair<int, std::string> cases[] = {{1, ""}, {2, ""}, {4, ""}, {4, "second"}, {4, "middle"}, {4, "last"}};
    for (const auto& [n, late] : cases) {
        vek_team team;
        team.start(n);
        vek_voice v;
        ASSERT_TRUE(v.load(path, 1, &team));
        // The load asks for one thread, but the given team decides, so the count follows the team.
        EXPECT_EQ(v.threads, n);
        // A pass has five phases per layer and one for the scores. With two layers that is 11, so
        // the late member arrives at phase 1, 5 or 10.
        const int phases = 5 * int(v.layers.size()) + 1;
        v.begin_frame(hidden.data());
        // The hold lasts until the end of the loop body and so covers both passes. The other
        // members must be able to finish the work without the late one and still give the same
        // numbers.
        const late_member hold(v.pass_claims, late == "second"   ? 1
                                              : late == "middle" ? phases / 2
                                              : late == "last"   ? phases - 1
                                                                 : -1);
        int codes[12];
        std::fill(codes, codes + 12, -1);
        // The projection goes in front of the scores, so it is compared across team sizes as well.
        std::vector<float> out = v.cond, logits;
        v.pass(codes, {0, 1, 2, 3, 4, 5}, logits);
        out.insert(out.end(), logits.begin(), logits.end());
        codes[0] = 5, codes[3] = 12;
        v.pass(codes, {6, 7, 8, 9, 10, 11}, logits);
        out.insert(out.end(), logits.begin(), logits.end());
        EXPECT_GT(v.pass_claims.next[size_t(phases - 1)].load(), 0);  // every phase was entered
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first) << n << " members, late: " << late;
    }
}

TEST_F(voice_fixture, FeedbackSumsOneRowPerCodebook) {
    vek_voice v;
    ASSERT_TRUE(v.load(path, 1, nullptr));
    struct frame_case {
        const char* name;
        int codes[12];
    };
    // Code 32 is the last of 33, so the first case reads the end of every codebook's block; the
    // end code has a feedback row like any other code.
    const frame_case cases[] = {
        {"end codes", {32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32}},
        {"mixed", {0, 1, 2, 3, 4, 5, 31, 30, 29, 28, 27, 26}},
    };
    for (const frame_case& c : cases) {
        std::vector<float> out(size_t(v.n_in));
        v.feedback(c.codes, out.data());
        for (int i = 0; i < v.n_in; ++i) {
            double want = 0;
            // Each codebook owns 33 consecutive rows of 256 values, so code 1 of codebook 1 is row
            // 34. An index without the codebook offset would read codebook 0 for all of them.
            for (int k = 0; k < 12; ++k) want += ref->out_embd[(size_t(k) * 33 + size_t(c.codes[k])) * 256 + size_t(i)];
            EXPECT_NEAR(out[size_t(i)], want, 1e-4) << c.name << " value " << i;
        }
    }
}

TEST(voice_load, TeamChoice) {
    temp_dir d;
    const std::string p = write_voice(d, {}, "v.gguf", 3);
    {
        // A given team is used as it is: its 8 members win over the 2 threads asked for, and the
        // generator's own team is never started.
        vek_team team;
        team.start(8);
        vek_voice v;
        ASSERT_TRUE(v.load(p, 2, &team));
        EXPECT_EQ(v.threads, 8);
        EXPECT_EQ(v.team, &team);
        EXPECT_EQ(v.own_team.threads(), 0);
    }
    {
        // Without a team the generator starts its own with the number of threads asked for and
        // points to it, so later code need not tell the two cases apart.
        vek_voice v;
        ASSERT_TRUE(v.load(p, 4, nullptr));
        EXPECT_EQ(v.threads, 4);
        EXPECT_EQ(v.team, &v.own_team);
        EXPECT_EQ(v.own_team.members(), 4);
    }
}

TEST(voice_load, StrayLayerIsNotRead) {
    temp_dir d;
    // Besides the six layers the file holds a stray one, numbered 7. Layers are counted without
    // gaps from 0, so the missing number 6 ends the count.
    const std::string p = write_voice(d, {{"gen.layers", "6"}, {"gen.stray", "7"}}, "v.gguf", 3);
    vek_voice v;
    ASSERT_TRUE(v.load(p, 1, nullptr));
    EXPECT_EQ(v.layers.size(), 6u);
}

TEST(voice_load, RefusesFilesBeyondTheLayout) {
    struct bad_case {
        const char* name;
        std::map<std::string, std::string> opts;
        const char* reason;  // a part of the error text
    };
    // Each file breaks one rule of the layout, and some need other options changed to keep the
    // rest consistent: two heads of 96 go with a width of 192. In the last one 12 heads of 32 make
    // 384 values, while input and feed-forward are brought down to 64.
    const bad_case cases[] = {
        {"16-bit embeddings", {{"gen.embd_type", "f16"}}, "genq8b"},
        {"eleven codebooks", {{"gen.books", "11"}}, "12 codebooks"},
        {"head of 16", {{"gen.head_dim", "16"}, {"gen.heads", "8"}, {"gen.kv_heads", "4"}}, "head width"},
        {"head of 96",
         {{"gen.head_dim", "96"}, {"gen.heads", "2"}, {"gen.kv_heads", "1"}, {"gen.embd", "192"}},
         "head width"},
        {"sixteen layers", {{"gen.layers", "16"}}, "more than 15"},
        {"heads not a multiple of kv heads", {{"gen.heads", "3"}, {"gen.kv_heads", "2"}}, "multiple of key-value"},
        {"attention wider than the work rows",
         {{"gen.heads", "12"}, {"gen.kv_heads", "2"}, {"gen.in", "64"}, {"gen.ff", "64"}},
         "wider"},
    };
    for (const bad_case& c : cases) {
        temp_dir d;
        const std::string p = write_voice(d, c.opts, "v.gguf", 3);
        vek_voice v;
        EXPECT_FALSE(v.load(p, 1, nullptr)) << c.name;
        // Matching a part of the message makes sure that the file was refused for the rule meant,
        // and not by an earlier check.
        EXPECT_NE(v.error.find(c.reason), std::string::npos) << c.name << ": " << v.error;
    }
}

TEST(voice_load, FileWithoutTheGeneratorFails) {
    temp_dir d;
    // This is a well-formed model file that merely lacks the generator, so the failure has to come
    // from looking up its tensors, and the message has to name the prefix.
    const std::string ears = write_model("ears", d, "ears.gguf", {}, 1);
    vek_voice v;
    EXPECT_FALSE(v.load(ears, 1, nullptr));
    EXPECT_NE(v.error.find("missing tensor a.gen.code."), std::string::npos) << v.error;

    // A path with no file behind it must give false as well, rather than throw.
    vek_voice none;
    EXPECT_FALSE(none.load(d.path("absent.gguf"), 1, nullptr));
}

TEST(voice_load, OrsekMmHoldsEarsAndVoice) {
    temp_dir d;
    const std::string mm = write_model("orsek-mm", d, "orsek-mm.gguf", {}, 1);
    vek_file f;
    ASSERT_TRUE(f.load(mm, false, false));
    // One tensor stands for each part of the combined file: the code generator, the codec decoder
    // and the ears.
    EXPECT_NE(f.get("a.gen.code.embd.weight", false), nullptr);
    EXPECT_NE(f.get("a.gen.wav.tfm.in_proj.weight", false), nullptr);
    EXPECT_NE(f.get("a.conv1d.0.weight", false), nullptr);
    vek_voice v;
    EXPECT_TRUE(v.load(mm, 1, nullptr)) << v.error;
    // The ears' rows have Orsek's width, as the generator's input does.
    vek_ears e;
    // The generator is loaded first because its input width is passed in here as the width the
    // ears' output must have.
    EXPECT_TRUE(e.load(mm, 1, nullptr, v.n_in));
}
