// The Gemma 4 model on the maker's tiny files: the load refusals (one row each), the one-position pass
// against a double-precision reference written here from the network's statement (inputs quantised the
// same way, keys and values kept as halves) over a sequence that wraps the sliding ring, results
// bit-identical for 1 to 4 team members, forget against a recompute, resume_at, and the memory rows file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gemma/gemma4.h"
#include "gemma/gemma4_math.h"
#include "maker/maker.h"
#include "runtime/model.h"
#include "runtime/team.h"
#include "support/temp_dir.h"

namespace {

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"gemma4"};
    return d;
}

std::string make(const std::string& name, std::map<std::string, std::string> opts = {}) {
    maker_args a;
    a.out = dir().path(name);
    a.size = "tiny";
    a.seed = 5;
    a.opts = std::move(opts);
    std::string err;
    if (!maker_run("gemma", a, err)) throw std::runtime_error(err);
    return a.out;
}

const std::string& tiny() {
    static const std::string p = make("tiny.gguf");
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
        {{{"word_rows", "508"}}, "word table 64 x 508 (needs rows in 8s)"},
        {{{"pattern", "sssf"}}, "layer 3 has no memory to share"},
        {{{"drop", "blk.1.attn_k.weight"}}, "missing tensor blk.1.attn_k.weight"},
        {{{"rope_freqs", "0"}}, "missing tensor rope_freqs.weight"},
        {{{"ple_type", "q4_1"}}, "per-layer word table must be Q4_0 [128 x 512]"},
        {{{"head_dim", "1024"}}, "must be multiples of 32 of at most 512"},
        {{{"head_dim_swa", "128"}}, "the sliding one not above the full one"},
        {{{"heads", "3"}, {"kv_heads", "2"}}, "do not divide into key/value groups"},
        {{{"layers", "260"}, {"n_embd", "32"}, {"ffn", "32"}, {"head_dim", "32"}},
         "4422 work counters needed, 2048 made"},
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

// ---- the reference ----

struct Reference {
    struct Layer {
        std::vector<float> attn_norm, post_attn, ffn_norm, post_ffn, q_norm, k_norm, post_norm;
        float out_scale = 1;
        std::vector<std::vector<float>> q, k, v, o, gate, up, down, inp_gate, proj;
        bool sliding = false, own = false;
        int d = 0, source = 0;
    };
    int n_embd, n_per, n_layers, heads, kv, window, n_words, n_own;
    float eps, softcap, base, base_swa;
    std::vector<std::vector<float>> words, plp, ple;
    std::vector<float> out_norm, pl_norm, freqs;
    std::vector<Layer> layers;
    std::vector<std::vector<std::vector<float>>> K, V;  // per layer with memory: [position][values]

    static std::vector<std::vector<float>> rows(vek_file& f, const std::string& name) {
        vek_tensor* t = f.get(name, true);
        std::vector<std::vector<float>> out;
        for (int64_t r = 0; r < t->ne[1]; ++r)
            out.push_back(maker_dequantize(t->type, static_cast<const uint8_t*>(t->data) + r * t->nb[1], t->ne[0]));
        return out;
    }
    static std::vector<float> vec(vek_file& f, const std::string& name) {
        vek_tensor* t = f.get(name, true);
        const float* p = static_cast<const float*>(t->data);
        return std::vector<float>(p, p + t->nelements());
    }

    explicit Reference(const vek_gemma4& m) {
        vek_file f;
        if (!f.load(m.path, false, false)) throw std::runtime_error("cannot read " + m.path);
        n_embd = m.n_embd, n_per = m.n_per_layer, n_layers = m.n_layers, heads = m.n_heads, kv = m.n_kv_heads;
        window = m.window, n_words = m.n_words, n_own = m.n_own, eps = m.rms_eps, softcap = m.softcap;
        base = m.rope_base, base_swa = m.rope_base_swa;
        words = rows(f, "token_embd.weight");
        plp = rows(f, "per_layer_model_proj.weight");
        ple = rows(f, "per_layer_token_embd.weight");
        out_norm = vec(f, "output_norm.weight");
        pl_norm = vec(f, "per_layer_proj_norm.weight");
        freqs = vec(f, "rope_freqs.weight");
        for (int i = 0; i < n_layers; ++i) {
            const std::string p = "blk." + std::to_string(i) + ".";
            Layer l;
            l.sliding = m.layers[size_t(i)].sliding;
            l.own = i < n_own;
            l.d = m.layers[size_t(i)].head_width;
            l.source = l.own ? i : (l.sliding ? n_own - 2 : n_own - 1);
            l.attn_norm = vec(f, p + "attn_norm.weight"), l.post_attn = vec(f, p + "post_attention_norm.weight");
            l.ffn_norm = vec(f, p + "ffn_norm.weight"), l.post_ffn = vec(f, p + "post_ffw_norm.weight");
            l.q_norm = vec(f, p + "attn_q_norm.weight"), l.post_norm = vec(f, p + "post_norm.weight");
            l.out_scale = vec(f, p + "layer_output_scale.weight")[0];
            l.q = rows(f, p + "attn_q.weight");
            if (l.own) {
                l.k_norm = vec(f, p + "attn_k_norm.weight");
                l.k = rows(f, p + "attn_k.weight");
                l.v = rows(f, p + "attn_v.weight");
            }
            l.o = rows(f, p + "attn_output.weight");
            l.gate = rows(f, p + "ffn_gate.weight"), l.up = rows(f, p + "ffn_up.weight");
            l.down = rows(f, p + "ffn_down.weight");
            l.inp_gate = rows(f, p + "inp_gate.weight"), l.proj = rows(f, p + "proj.weight");
            layers.push_back(std::move(l));
        }
        K.resize(size_t(n_layers));
        V.resize(size_t(n_layers));
    }

    // The input as the kernels see it: 8-bit codes times block scales.
    static std::vector<double> quantised(const std::vector<double>& x) {
        std::vector<float> f(x.begin(), x.end());
        vek_q8 q;
        q.from(f.data(), int32_t(f.size()));
        std::vector<double> out(x.size());
        for (size_t i = 0; i < x.size(); ++i) out[i] = double(q.d[i / 32]) * double(q.q[i]);
        return out;
    }
    static std::vector<double> product(const std::vector<std::vector<float>>& w, const std::vector<double>& x,
                                       bool two_term = false) {
        std::vector<double> q = quantised(x);
        if (two_term) {
            std::vector<double> rest(x.size());
            for (size_t i = 0; i < x.size(); ++i) rest[i] = x[i] - q[i];
            const std::vector<double> qr = quantised(rest);
            for (size_t i = 0; i < x.size(); ++i) q[i] += qr[i];
        }
        std::vector<double> out(w.size());
        for (size_t r = 0; r < w.size(); ++r) {
            double s = 0;
            for (size_t i = 0; i < q.size(); ++i) s += double(w[r][i]) * q[i];
            out[r] = s;
        }
        return out;
    }
    std::vector<double> norm(const std::vector<double>& v, const std::vector<float>* w) const {
        double ss = 0;
        for (double x : v) ss += x * x;
        const double s = 1.0 / std::sqrt(ss / double(v.size()) + double(eps));
        std::vector<double> out(v.size());
        for (size_t i = 0; i < v.size(); ++i) out[i] = s * v[i] * (w ? double((*w)[i]) : 1.0);
        return out;
    }
    static double gelu(double g) { return 0.5 * g * (1.0 + std::tanh(0.7978845834732056 * (g + 0.044715 * g * g * g))); }
    void rotate(std::vector<double>& v, int p, bool sliding) const {
        const int d = int(v.size()), h = d / 2;
        for (int i = 0; i < h; ++i) {
            double theta = double(p) * std::pow(double(sliding ? base_swa : base), -2.0 * i / d);
            if (!sliding) theta /= double(freqs[size_t(i)]);
            const double a = v[size_t(i)], b = v[size_t(h + i)];
            v[size_t(i)] = a * std::cos(theta) - b * std::sin(theta);
            v[size_t(h + i)] = a * std::sin(theta) + b * std::cos(theta);
        }
    }
    static double half(double x) { return double(vek_h2f(vek_f2h(float(x)))); }

    // Feeds a token at position p; gives the final hidden vector and the scores.
    std::pair<std::vector<double>, std::vector<double>> step(int token, int p) {
        std::vector<double> x(words[size_t(token)].begin(), words[size_t(token)].end());
        for (double& v : x) v *= std::sqrt(double(n_embd));
        const std::vector<double> P = product(plp, x);
        std::vector<std::vector<double>> pl_in(static_cast<size_t>(n_layers));
        for (int L = 0; L < n_layers; ++L) {
            std::vector<double> v(static_cast<size_t>(n_per));
            for (int j = 0; j < n_per; ++j) v[size_t(j)] = P[size_t(L * n_per + j)] / std::sqrt(double(n_embd));
            const std::vector<double> m = norm(v, &pl_norm);
            for (int j = 0; j < n_per; ++j)
                pl_in[size_t(L)].push_back((double(ple[size_t(token)][size_t(L * n_per + j)]) * std::sqrt(double(n_per)) +
                                            m[size_t(j)]) /
                                           std::sqrt(2.0));
        }
        for (int L = 0; L < n_layers; ++L) {
            Layer& l = layers[size_t(L)];
            const int d = l.d;
            const std::vector<double> a = norm(x, &l.attn_norm);
            const std::vector<double> Q = product(l.q, a);
            if (l.own) {
                const std::vector<double> Kr = product(l.k, a), Vr = product(l.v, a);
                std::vector<float> krow, vrow;
                for (int h = 0; h < kv; ++h) {
                    std::vector<double> k(Kr.begin() + h * d, Kr.begin() + (h + 1) * d);
                    std::vector<double> v(Vr.begin() + h * d, Vr.begin() + (h + 1) * d);
                    k = norm(k, &l.k_norm);
                    rotate(k, p, l.sliding);
                    v = norm(v, nullptr);
                    for (double e : k) krow.push_back(float(half(e)));
                    for (double e : v) vrow.push_back(float(half(e)));
                }
                K[size_t(L)].resize(size_t(p) + 1);
                V[size_t(L)].resize(size_t(p) + 1);
                K[size_t(L)][size_t(p)] = krow;
                V[size_t(L)][size_t(p)] = vrow;
            }
            const auto& Km = K[size_t(l.source)];
            const auto& Vm = V[size_t(l.source)];
            std::vector<double> att(size_t(heads * d));
            const int first = l.sliding ? std::max(0, p - window + 1) : 0;
            for (int h = 0; h < heads; ++h) {
                const int k = h / (heads / kv);
                std::vector<double> q(Q.begin() + h * d, Q.begin() + (h + 1) * d);
                q = norm(q, &l.q_norm);
                rotate(q, p, l.sliding);
                std::vector<double> s;
                double mx = -1e300;
                for (int j = first; j <= p; ++j) {
                    double dot = 0;
                    for (int i = 0; i < d; ++i) dot += q[size_t(i)] * double(Km[size_t(j)][size_t(k * d + i)]);
                    s.push_back(dot);
                    mx = std::max(mx, dot);
                }
                double total = 0;
                for (double& e : s) total += (e = std::exp(e - mx));
                for (int j = first; j <= p; ++j)
                    for (int i = 0; i < d; ++i)
                        att[size_t(h * d + i)] += s[size_t(j - first)] / total * double(Vm[size_t(j)][size_t(k * d + i)]);
            }
            auto add = [&](const std::vector<double>& v, const std::vector<float>& w) {
                const std::vector<double> n = norm(v, &w);
                for (size_t i = 0; i < x.size(); ++i) x[i] += n[i];
            };
            add(product(l.o, att), l.post_attn);
            const std::vector<double> f = norm(x, &l.ffn_norm);
            const std::vector<double> g = product(l.gate, f), u = product(l.up, f);
            std::vector<double> act(g.size());
            for (size_t i = 0; i < g.size(); ++i) act[i] = gelu(g[i]) * u[i];
            add(product(l.down, act), l.post_ffn);
            const std::vector<double> gate = product(l.inp_gate, x, true);
            std::vector<double> b(gate.size());
            for (size_t j = 0; j < b.size(); ++j) b[j] = gelu(gate[j]) * pl_in[size_t(L)][j];
            add(product(l.proj, b, true), l.post_norm);
            for (double& e : x) e *= double(l.out_scale);
        }
        const std::vector<double> hn = norm(x, &out_norm);
        std::vector<double> scores = product(words, hn);
        if (softcap > 0)
            for (double& s : scores) s = double(softcap) * std::tanh(s / double(softcap));
        return {hn, scores};
    }
};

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
        for (int i = 0; i < m.n_embd; ++i) worst = std::max(worst, std::fabs(double(m.hidden[size_t(i)]) - hidden[size_t(i)]));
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
    for (int w = 0; w < a.n_words; ++w) worst = std::max(worst, double(std::fabs(a.logits[size_t(w)] - b.logits[size_t(w)])));
    EXPECT_LT(worst, 0.5);
    EXPECT_GT(worst, 0.0);
}

TEST(Gemma4, MembersGiveTheSameBits) {
    const std::vector<int> tokens = sequence(20);
    std::vector<float> first;
    for (int members = 1; members <= 4; ++members) {
        vek_team team;
        team.start(members);
        team.active = members;
        vek_gemma4 m;
        ASSERT_TRUE(m.load(tiny(), 1, 64, &team)) << m.error;
        EXPECT_EQ(m.threads, members);
        for (int t : tokens) m.step(t, true);
        std::vector<float> got = m.logits;
        got.insert(got.end(), m.hidden.begin(), m.hidden.end());
        if (first.empty()) first = got;
        else EXPECT_EQ(got, first) << members << " members";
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

    // Batches give the same bits for 1 to 4 members.
    std::vector<float> first;
    for (int members = 1; members <= 4; ++members) {
        vek_team team;
        team.start(members);
        team.active = members;
        vek_gemma4 g;
        g.stepwise = false;
        ASSERT_TRUE(g.load(tiny(), 1, 80, &team));
        g.step_batch(prompt.data(), 70, true);
        if (first.empty()) first = g.logits;
        else EXPECT_EQ(g.logits, first) << members << " members";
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
    for (int w = 0; w < cut.n_words; ++w) worst = std::max(worst, double(std::fabs(cut.logits[size_t(w)] - fresh.logits[size_t(w)])));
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
