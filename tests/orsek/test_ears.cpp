// Orsek's ears: the whole encoding against a plain double-precision reference written here, the row
// counts, silence, member-count independence, the team helpers, and the load refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "orsek/ears.h"
#include "runtime/gguf.h"
#include "maker/ears_maker.h"
#include "maker/maker.h"
#include "support/late_member.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using morvel_test::late_member;
using morvel_test::temp_dir;

// The seed is fixed, so two calls with the same options make the same tables. TablesComputedAtLoad
// relies on this when it compares a loaded file with tables made afresh.
maker_args tiny_args(std::map<std::string, std::string> opts = {}) {
    maker_args a;
    a.size = "tiny";
    a.seed = 7;
    a.opts = std::move(opts);
    return a;
}

// A fatal assertion cannot be used in a function that returns a value, so a failure is recorded
// and the writer is returned all the same.
gguf_writer make_ears(const maker_args& a) {
    gguf_writer w;
    EXPECT_TRUE(maker_add_ears(w, a));
    return w;
}

std::string write(const gguf_writer& w, const temp_dir& d, const std::string& name = "orsek-mm.gguf") {
    std::string path = d.path(name), err;
    EXPECT_TRUE(w.write(path, err)) << err;
    return path;
}

// The pointer goes straight into w.tables, so adding or dropping a table may leave it dangling.
// Null means that no table has the name.
gguf_writer::table* find_table(gguf_writer& w, const std::string& name) {
    for (auto& t : w.tables)
        if (t.name == name) return &t;
    return nullptr;
}

void drop_table(gguf_writer& w, const std::string& name) {
    std::erase_if(w.tables, [&](const gguf_writer::table& t) { return t.name == name; });
}

// Replaces a table with new values of a given type and shape.
void set_table(gguf_writer& w, const std::string& name, int32_t type, std::vector<int64_t> ne, float value = 0.5f) {
    // The old table goes first, so the file never holds two tables of one name.
    drop_table(w, name);
    ASSERT_TRUE(maker_add_fill(w, name, type, ne, value));
}

// The same seed gives the same samples, which lets a test feed equal sound to two encoders.
std::vector<float> noise(int64_t n, uint64_t seed, float amp = 0.3f) {
    maker_rng rng(seed);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = rng.uniform(-amp, amp);
    return x;
}

// ---- the reference: every stage from its definition, in double ----

struct ref_ears {
    // Only a reference is kept, so the writer must outlive this object. The weights come from the
    // writer and not from the written file, which keeps the reference independent of the loader.
    const gguf_writer& w;
    maker_ears_shape s;
    // At 16000 samples a second a frame of 400 is 25 ms and a hop of 160 is 10 ms. A real
    // transform of 400 samples has 400 / 2 + 1 = 201 distinct bins, 40 Hz apart.
    static constexpr int N = 400, hop = 160, nb = 201;

    // Weights are first turned into the floats that their stored type stands for and then widened.
    // The reference thus starts from the stored values, and only the arithmetic after that is more
    // precise.
    std::vector<double> tab(const std::string& name) const {
        for (const auto& t : w.tables)
            if (t.name == name) {
                std::vector<float> f = maker_dequantize(t.type, t.bytes.data(), maker_count(t.ne));
                return std::vector<double>(f.begin(), f.end());
            }
        ADD_FAILURE() << "no table " << name;
        return {};
    }
    static double silu(double v) { return v / (1.0 + std::exp(-v)); }

    // y[r][o] = b[o] + sum_i W[o][i] x[r][i]
    static std::vector<double> linear(const std::vector<double>& W, const std::vector<double>* b, int64_t out,
                                      int64_t in, const std::vector<double>& x, int64_t rows) {
        // W is row-major with one row per output, and a null b means no bias. The rows of x do not
        // affect each other, so the same function serves time steps and time-frequency cells.
        std::vector<double> y(size_t(rows * out));
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t o = 0; o < out; ++o) {
                double v = b ? (*b)[o] : 0.0;
                for (int64_t i = 0; i < in; ++i) v += W[o * in + i] * x[r * in + i];
                y[r * out + o] = v;
            }
        return y;
    }
    // Each value is divided by the root of the mean square, then scaled by its gain; no mean is
    // taken off. For (3, 4) with gains of 1 the mean square is 12.5, which gives about 0.849 and
    // 1.131. The 1e-5 inside the root keeps a row of zeros from dividing by zero.
    std::vector<double> rms(const double* x, const std::vector<double>& g, int64_t n) const {
        double ss = 0;
        for (int64_t k = 0; k < n; ++k) ss += x[k] * x[k];
        const double inv = 1.0 / std::sqrt(ss / n + 1e-5);
        std::vector<double> y(static_cast<size_t>(n));
        for (int64_t k = 0; k < n; ++k) y[k] = x[k] * inv * g[k];
        return y;
    }

    // 3x3 stride-2 convolution over (time, frequency) with zero padding; per channel unless full.
    std::vector<double> conv(const std::vector<double>& in, int64_t Ti, int64_t Fi, int64_t Ci, int64_t To, int64_t Fo,
                             const std::vector<double>& wt, const std::vector<double>& b) const {
        const int64_t W = s.width;
        std::vector<double> out(size_t(To * Fo * W));
        for (int64_t t = 0; t < To; ++t)
            for (int64_t f = 0; f < Fo; ++f)
                for (int64_t ch = 0; ch < W; ++ch) {
                    double v = b[ch];
                    for (int64_t df = 0; df < 3; ++df)
                        for (int64_t dt = 0; dt < 3; ++dt) {
                            // The window is centred on input 2t, so output 0 reads inputs -1, 0
                            // and 1. Skipping those outside the input is the zero padding.
                            const int64_t tt = 2 * t - 1 + dt, ff = 2 * f - 1 + df;
                            if (tt < 0 || tt >= Ti || ff < 0 || ff >= Fi) continue;
                            // The data lies as time, then frequency, then channel. With one input
                            // channel every output channel reads the same value; otherwise channel
                            // ch reads only channel ch.
                            const double xin = Ci == 1 ? in[tt * Fi + ff] : in[(tt * Fi + ff) * W + ch];
                            // Each channel has nine taps with time running fastest: the tap for df
                            // = 2, dt = 1 is number 7.
                            v += xin * wt[ch * 9 + 3 * df + dt];
                        }
                    out[(t * Fo + f) * W + ch] = v;
                }
        return out;
    }

    std::vector<double> encode(const std::vector<float>& x, std::vector<double>* mel_out = nullptr) const {
        const int64_t n = int64_t(x.size());
        // The frame count rounds up, so a partly filled last frame still counts, and an empty
        // sound gives one frame. 401 samples give 1 + 160 / 160 = 2 frames, and 16000 give 99.
        const int64_t T = n <= N ? 1 : 1 + (n - N + hop - 1) / hop;
        // Each of the three convolutions halves the time steps, rounding up: 99 frames become 50,
        // 25 and then 13 rows.
        const int64_t T1 = (T + 1) / 2, T2 = (T1 + 1) / 2, T3 = (T2 + 1) / 2;
        const int64_t F = s.mels, F2 = F / 2, F4 = F / 4, F8 = F / 8, W = s.width, E = s.embd;
        const double pi = std::numbers::pi;

        // Log-mel.
        std::vector<double> edge(size_t(F + 2));
        // Band m rises from edge m to edge m + 1 and falls to edge m + 2, so F bands need F + 2
        // edges, evenly spaced on the Slaney mel scale. That scale is linear up to 1000 Hz (mel
        // 15) and logarithmic above; 45.2456 is its value at 8000 Hz, half the sample rate.
        for (int64_t i = 0; i < F + 2; ++i) {
            const double m = i * 45.245640471924965 / double(F + 1);
            edge[i] = m < 15 ? m / 0.015 : 1000.0 * std::exp((m - 15) * std::log(6.4) / 27.0);
        }
        std::vector<double> lm(size_t(T * F));
        for (int64_t t = 0; t < T; ++t) {
            std::vector<double> pw(nb);
            for (int64_t k = 0; k < nb; ++k) {
                double re = 0, im = 0;
                for (int64_t l = 0; l < N; ++l) {
                    const int64_t i = hop * t + l;
                    // Samples past the end count as zero, which fills up the last frame. Dividing
                    // by N and not N - 1 makes this the periodic Hann window.
                    const double v = i < n ? x[i] * 0.5 * (1 - std::cos(2 * pi * l / N)) : 0.0;
                    // Taking l * k modulo N leaves the angle unchanged up to whole turns but keeps
                    // it small, so the sine and cosine stay accurate.
                    re += v * std::cos(2 * pi * double(l * k % N) / N);
                    im -= v * std::sin(2 * pi * double(l * k % N) / N);
                }
                pw[k] = re * re + im * im;
            }
            for (int64_t m = 0; m < F; ++m) {
                const double lo = edge[m], mid = edge[m + 1], hi = edge[m + 2];
                double sum = 0;
                for (int64_t k = 0; k < nb; ++k) {
                    const double f = k * 16000.0 / N;
                    double wt = 0;
                    if (lo <= f && f <= mid)
                        wt = (f - lo) / (mid - lo);
                    else if (mid < f && f <= hi)
                        wt = (hi - f) / (hi - mid);
                    // The factor 2 / (hi - lo) gives every triangle an area of one over frequency,
                    // so wide high bands do not outweigh narrow low ones.
                    sum += wt * 2.0 / (hi - lo) * pw[k];
                }
                // The floor of 1e-12 keeps the logarithm finite and sets the lowest value there
                // is: (-12 + 4) / 4 = -2. A band power of 1 gives 1.
                lm[t * F + m] = (std::log10(std::max(sum, 1e-12)) + 4.0) / 4.0;
            }
        }
        if (mel_out) *mel_out = lm;

        // Downsampler.
        std::vector<double> a = conv(lm, T, F, 1, T1, F2, tab("a.conv1d.0.weight"), tab("a.conv1d.0.bias"));
        for (double& v : a) v = silu(v);
        // The later convolutions keep their channels apart, and the linear step after each one
        // mixes them. SiLU comes only after that mixing, not between the two.
        a = conv(a, T1, F2, W, T2, F4, tab("a.conv1d.2.weight"), tab("a.conv1d.2.bias"));
        std::vector<double> b3 = tab("a.conv1d.3.bias");
        a = linear(tab("a.conv1d.3.weight"), &b3, W, W, a, T2 * F4);
        for (double& v : a) v = silu(v);
        a = conv(a, T2, F4, W, T3, F8, tab("a.conv1d.5.weight"), tab("a.conv1d.5.bias"));
        std::vector<double> b6 = tab("a.conv1d.6.bias");
        a = linear(tab("a.conv1d.6.weight"), &b6, W, W, a, T3 * F8);
        for (double& v : a) v = silu(v);
        std::vector<double> flat(size_t(T3 * W * F8));
        // The projection's columns run channel by channel with frequency inside, while the
        // convolution left channels innermost, so the values are transposed here. With 16 bands
        // and 12 channels a row has 12 x 2 = 24 values, and channel 3 at frequency 1 lands at 7.
        for (int64_t r = 0; r < T3; ++r)
            for (int64_t f = 0; f < F8; ++f)
                for (int64_t ch = 0; ch < W; ++ch) flat[r * W * F8 + ch * F8 + f] = a[(r * F8 + f) * W + ch];
        std::vector<double> bpre = tab("a.pre_encode.out.bias");
        std::vector<double> h = linear(tab("a.pre_encode.out.weight"), &bpre, E, W * F8, flat, T3);

        // Blocks.
        const int64_t H = s.heads, KV = s.kv_heads, D = s.head_dim, K = s.conv_len;
        // A block normalises its input, mixes across time and adds the result to h. It then
        // normalises the new h, runs the feed-forward and adds again. The letter in s.blocks
        // decides whether the mixing is a gated convolution or attention.
        for (size_t bi = 0; bi < s.blocks.size(); ++bi) {
            const std::string p = "a.blk." + std::to_string(bi) + ".";
            std::vector<double> ln1 = tab(p + "ln1.weight"), ln2 = tab(p + "ln2.weight");
            std::vector<double> y(size_t(T3 * E));
            for (int64_t r = 0; r < T3; ++r) {
                std::vector<double> v = rms(&h[r * E], ln1, E);
                std::copy(v.begin(), v.end(), y.begin() + r * E);
            }
            std::vector<double> mix;
            if (s.blocks[bi] == 'c') {
                // The projection makes three parts of E values each. The first and third are
                // multiplied before the convolution, and the second gates the result afterwards.
                std::vector<double> z = linear(tab(p + "conv_pw1.weight"), nullptr, 3 * E, E, y, T3);
                std::vector<double> dw = tab(p + "conv_dw.weight");
                mix.assign(size_t(T3 * E), 0.0);
                for (int64_t t = 0; t < T3; ++t)
                    for (int64_t k = 0; k < E; ++k) {
                        double v = 0;
                        for (int64_t m = 0; m < K; ++m) {
                            // The last tap meets the current step and earlier taps meet earlier
                            // steps, so no row depends on later sound. With K = 3 and t = 1 the
                            // taps would read steps -1, 0 and 1, and the first is skipped as zero.
                            const int64_t l = t - K + 1 + m;
                            if (l >= 0) v += z[l * 3 * E + k] * z[l * 3 * E + 2 * E + k] * dw[k * K + m];
                        }
                        // The gate is taken from the current step t, outside the sum over the
                        // taps.
                        mix[t * E + k] = v * z[t * 3 * E + E + k];
                    }
                h = add(h, linear(tab(p + "conv_pw2.weight"), nullptr, E, E, mix, T3));
            } else {
                std::vector<double> q = linear(tab(p + "attn_q.weight"), nullptr, H * D, E, y, T3);
                std::vector<double> kk = linear(tab(p + "attn_k.weight"), nullptr, KV * D, E, y, T3);
                std::vector<double> vv = linear(tab(p + "attn_v.weight"), nullptr, KV * D, E, y, T3);
                std::vector<double> qn = tab(p + "attn_q_norm.weight"), kn = tab(p + "attn_k_norm.weight");
                // The head's vector is normalised into a copy and then rotated in place, pairing
                // entry i with entry i + D / 2. The angle grows with the position and shrinks with
                // i: pair 0 turns by pos radians, and later pairs turn ever more slowly. Working
                // from the copy matters because the first store would otherwise spoil the second
                // line's input.
                auto norm_rot = [&](double* hp, const std::vector<double>& g, int64_t pos) {
                    std::vector<double> v = rms(hp, g, D);
                    for (int64_t i = 0; i < D / 2; ++i) {
                        const double ang = pos * std::pow(1e6, -2.0 * i / D);
                        hp[i] = v[i] * std::cos(ang) - v[i + D / 2] * std::sin(ang);
                        hp[i + D / 2] = v[i] * std::sin(ang) + v[i + D / 2] * std::cos(ang);
                    }
                };
                // Queries and keys are normalised and rotated, but values are left as projected.
                // All keys have to be ready before the scoring below, which looks back over
                // several steps.
                for (int64_t t = 0; t < T3; ++t) {
                    for (int64_t hh = 0; hh < H; ++hh) norm_rot(&q[(t * H + hh) * D], qn, t);
                    for (int64_t g = 0; g < KV; ++g) norm_rot(&kk[(t * KV + g) * D], kn, t);
                }
                mix.assign(size_t(T3 * H * D), 0.0);
                for (int64_t t = 0; t < T3; ++t)
                    for (int64_t hh = 0; hh < H; ++hh) {
                        // Several query heads share one key and value head. With 4 heads and 2 key
                        // heads, heads 0 and 1 use group 0 and heads 2 and 3 use group 1.
                        const int64_t g = hh / (H / KV);
                        // The window includes the current step. With a window of 4, step 5 sees
                        // steps 2 to 5, and step 1 sees only 0 and 1.
                        const int64_t st = std::max<int64_t>(0, t - s.window + 1);
                        std::vector<double> sc;
                        for (int64_t j = st; j <= t; ++j) {
                            double d = 0;
                            for (int64_t c = 0; c < D; ++c) d += q[(t * H + hh) * D + c] * kk[(j * KV + g) * D + c];
                            sc.push_back(d / std::sqrt(double(D)));
                        }
                        // Taking off the largest score keeps the exponentials at or below 1, so
                        // they cannot overflow. The ratios, and with them the weights, stay the
                        // same.
                        const double mx = *std::max_element(sc.begin(), sc.end());
                        double sum = 0;
                        // The scores are overwritten by their exponentials while the sum is
                        // formed, so sc[j - st] / sum below is the softmax weight.
                        for (double& v : sc) sum += (v = std::exp(v - mx));
                        for (int64_t j = st; j <= t; ++j)
                            for (int64_t c = 0; c < D; ++c)
                                mix[(t * H + hh) * D + c] += sc[j - st] / sum * vv[(j * KV + g) * D + c];
                    }
                h = add(h, linear(tab(p + "attn_out.weight"), nullptr, E, H * D, mix, T3));
            }
            // The buffer y is used again, now for the normalised h that already includes the
            // mixing step.
            for (int64_t r = 0; r < T3; ++r) {
                std::vector<double> v = rms(&h[r * E], ln2, E);
                std::copy(v.begin(), v.end(), y.begin() + r * E);
            }
            std::vector<double> g = linear(tab(p + "ffn_gate.weight"), nullptr, s.ff, E, y, T3);
            std::vector<double> u = linear(tab(p + "ffn_up.weight"), nullptr, s.ff, E, y, T3);
            // The gate passes through SiLU and multiplies the up projection, which itself has no
            // activation.
            for (size_t i = 0; i < g.size(); ++i) g[i] = silu(g[i]) * u[i];
            h = add(h, linear(tab(p + "ffn_down.weight"), nullptr, E, s.ff, g, T3));
        }

        // Projector.
        std::vector<double> post = tab("a.post_ln.weight"), w0 = tab("mm.a.mlp.0.weight"), b0 = tab("mm.a.mlp.0.bias");
        std::vector<double> z(size_t(T3 * E));
        for (int64_t r = 0; r < T3; ++r) {
            std::vector<double> y = rms(&h[r * E], post, E);
            // The row passes through two norms in turn: the root-mean-square one above, then a
            // layer norm that takes off the mean and divides by the standard deviation. The second
            // has both a scale and a bias.
            double mean = 0, var = 0;
            for (double v : y) mean += v;
            mean /= E;
            for (double v : y) var += (v - mean) * (v - mean);
            var /= E;
            for (int64_t k = 0; k < E; ++k) z[r * E + k] = (y[k] - mean) / std::sqrt(var + 1e-5) * w0[k] + b0[k];
        }
        std::vector<double> b1 = tab("mm.a.mlp.1.bias"), b3o = tab("mm.a.mlp.3.bias");
        std::vector<double> m1 = linear(tab("mm.a.mlp.1.weight"), &b1, s.hidden, E, z, T3);
        // This is GELU in its exact form with the error function, not the tanh approximation.
        for (double& v : m1) v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
        return linear(tab("mm.a.mlp.3.weight"), &b3o, s.out, s.hidden, m1, T3);
    }
    static std::vector<double> add(std::vector<double> a, const std::vector<double>& b) {
        for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
        return a;
    }
};

// Largest difference relative to the reference's largest magnitude.
double rel_err(const std::vector<float>& got, const std::vector<double>& want) {
    // Measuring against the largest reference value keeps outputs near zero from giving huge
    // ratios. The small starting scale avoids 0 / 0 when the reference is all zeros. The loop runs
    // over want, so the caller must see to it that got is at least as long.
    double diff = 0, scale = 1e-30;
    for (size_t i = 0; i < want.size(); ++i) {
        diff = std::max(diff, std::abs(double(got[i]) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return diff / scale;
}

// Members are initialised in the order they stand in: the writer needs args, and path needs both
// the writer and the directory. Moving path up would write from a writer that does not exist yet.
struct ears_fixture : ::testing::Test {
    temp_dir dir;
    maker_args args = tiny_args();
    gguf_writer w = make_ears(args);
    std::string path = write(w, dir);
};

// ---- the encoding ----

TEST_F(ears_fixture, MatchesDoubleReference) {
    vek_ears ears;
    ASSERT_TRUE(ears.load(path, 3, nullptr));
    ref_ears ref{w, maker_ears_shape_for(args)};
    // Lengths with a partial last block, several 12-row blocks and attention beyond the window.
    for (int64_t n : {int64_t(0), int64_t(1000), int64_t(16000), int64_t(37000)}) {
        // The four lengths give 1, 1, 13 and 29 rows. 13 is one full block of 12 and one row, 29
        // is two full blocks and five rows, and both go well beyond the attention window of 4.
        SCOPED_TRACE(n);
        std::vector<float> x = noise(n, 100 + n);
        // A tone on top, so the spectrum is not flat.
        for (int64_t i = 0; i < n; ++i) x[i] += 0.5f * float(std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0));
        std::vector<float> out;
        const int32_t rows = ears.encode(x.data(), int32_t(n), out);
        std::vector<double> mel_ref;
        std::vector<double> want = ref.encode(x, &mel_ref);
        ASSERT_EQ(size_t(rows) * ref.s.out, want.size());
        ASSERT_EQ(out.size(), want.size());
        ASSERT_EQ(ears.mel_out.size(), mel_ref.size());
        // The mel values are compared on their own first, so a failure shows whether the spectrum
        // or the network after it is off. Their limit is absolute because they are already scaled
        // to small numbers.
        double mel_diff = 0;
        for (size_t i = 0; i < mel_ref.size(); ++i)
            mel_diff = std::max(mel_diff, std::abs(ears.mel_out[i] - mel_ref[i]));
        EXPECT_LT(mel_diff, 1e-5);
        EXPECT_LT(rel_err(out, want), 2e-5);
    }
}

TEST_F(ears_fixture, RowCountsFollowTheFrames) {
    vek_ears ears;
    ASSERT_TRUE(ears.load(path, 2, nullptr));
    // Expected counts are written out, not computed. 400 samples fill one frame and one more
    // sample starts a second; 160000 samples give 999 frames, which halve to 500, 250 and 125
    // rows.
    struct {
        int32_t n, frames, rows;
    } cases[] = {
        {0, 1, 1}, {1, 1, 1}, {400, 1, 1}, {401, 2, 1}, {1280, 7, 1}, {1281, 7, 1}, {16000, 99, 13}, {160000, 999, 125},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<float> x = noise(c.n, 5);
        // The output starts with seven ones, so the size check also shows that encode sets the
        // length itself and does not append.
        std::vector<float> out(7, 1.0f);
        EXPECT_EQ(ears.encode(x.data(), c.n, out), c.rows);
        EXPECT_EQ(vek_ears::rows_for(c.n), c.rows);
        EXPECT_EQ(vek_ears::frames_for(c.n), c.frames);
        EXPECT_EQ(ears.mel_out.size(), size_t(c.frames) * ears.n_mels);
        EXPECT_EQ(out.size(), size_t(c.rows) * ears.n_out);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(ears_fixture, SilenceGivesFloorBandsAndNothingBeyondTheSound) {
    vek_ears ears;
    ASSERT_TRUE(ears.load(path, 2, nullptr));
    std::vector<float> zeros(16000, 0.0f), out, out0;
    ASSERT_EQ(ears.encode(zeros.data(), 16000, out), 13);
    // An exact comparison is possible because zero power hits the floor of 1e-12 in every band,
    // which maps to -2.
    for (float v : ears.mel_out) ASSERT_EQ(v, -2.0f);
    ref_ears ref{w, maker_ears_shape_for(args)};
    EXPECT_LT(rel_err(out, ref.encode(zeros)), 2e-5);
    // No samples at all is one frame of silence: the same row as 400 zeros.
    ASSERT_EQ(ears.encode(nullptr, 0, out0), 1);
    std::vector<float> out400;
    ASSERT_EQ(ears.encode(zeros.data(), 400, out400), 1);
    EXPECT_EQ(out0, out400);
}

TEST_F(ears_fixture, SameRowsForOneAndEightMembersAndAcrossCalls) {
    vek_ears one, eight;
    ASSERT_TRUE(one.load(path, 1, nullptr));
    // The second encoder runs on a team given from outside, so its thread argument of 0 does not
    // matter and n_threads has to follow the team.
    vek_team team;
    team.start(8);
    team.set_active(team.members());  // every member takes part, not just the first four
    ASSERT_TRUE(eight.load(path, 0, &team));
    EXPECT_EQ(eight.n_threads, team.members());
    std::vector<float> x = noise(52000, 9);
    std::vector<float> a, b, c;
    ASSERT_EQ(one.encode(x.data(), 52000, a), eight.encode(x.data(), 52000, b));
    // The bytes are compared, not values within a tolerance: how the rows are divided among
    // members must not change even the rounding.
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
    // A shorter call shrinks the output; the longer one again gives the same rows as before.
    ASSERT_EQ(eight.encode(x.data(), 3000, c), 3);
    EXPECT_EQ(c.size(), size_t(3) * eight.n_out);
    ASSERT_EQ(eight.encode(x.data(), 52000, c), int32_t(a.size() / eight.n_out));
    EXPECT_EQ(0, std::memcmp(a.data(), c.data(), a.size() * sizeof(float)));
}

// The encoding is one team job of claimed steps: a fourth member that comes to it late (at its second
// step, half-way or at its last step) changes no row.
TEST_F(ears_fixture, AMemberThatComesLateChangesNoRow) {
    // The rows of a single thread are the standard that each team run must match byte for byte.
    vek_ears one;
    ASSERT_TRUE(one.load(path, 1, nullptr));
    const std::vector<float> x = noise(52000, 9);
    std::vector<float> a;
    one.encode(x.data(), 52000, a);
    for (const char* late : {"second", "middle", "last"}) {
        vek_team team;
        team.start(4);
        team.set_active(4);
        vek_ears four;
        ASSERT_TRUE(four.load(path, 0, &team));
        std::vector<float> b;
        // This first run has two uses: it fills b to its full size, and it leaves the claim
        // counters set so that the steps can be counted.
        four.encode(x.data(), 52000, b);
        int steps = 0;
        // A step that was entered has a counter other than zero. The array has room for more steps
        // than a job may use, so the ones in use are counted rather than taking room.
        for (size_t p = 0; p < four.enc_claims.room; ++p) steps += four.enc_claims.next[p].load() != 0;
        const std::string at = late;
        {
            // The second argument is the step at which the late member joins: 1 for the second,
            // steps / 2 for the middle, steps - 1 for the last. The hold lasts until the end of
            // this scope, so the encoding has to run inside it.
            const late_member hold(four.enc_claims, at == "second" ? 1 : at == "middle" ? steps / 2 : steps - 1);
            // Clearing b keeps the rows of the first run from passing as the result of this one.
            std::fill(b.begin(), b.end(), 0.0f);
            four.encode(x.data(), 52000, b);
        }
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float))) << "late: " << late;
        EXPECT_GT(four.enc_claims.next[size_t(steps - 1)].load(), 0);  // every step was entered
    }
}

// ---- the helpers ----

TEST(ears_helpers, ExponentialIsDoubleExpRoundedToFloat) {
    maker_rng rng(3);
    for (int i = 0; i < 200000; ++i) {
        const float x = rng.uniform(-160.0f, 100.0f);
        // The clamp changes no float result: exp(-150) is already below the smallest float and
        // rounds to 0, and exp(90), about 1.2e39, is already beyond the largest and becomes
        // infinity.
        const double c = std::clamp(double(x), -150.0, 90.0);
        ASSERT_EQ(vek_ears_exp(x), float(std::exp(c))) << x;
    }
    EXPECT_EQ(vek_ears_exp(0.0f), 1.0f);
    EXPECT_EQ(vek_ears_exp(-1000.0f), 0.0f);
    EXPECT_TRUE(std::isinf(vek_ears_exp(1000.0f)));
    // SiLU of large magnitudes: x itself, and (minus) zero.
    EXPECT_EQ(vek_ears_silu(200.0f), 200.0f);
    EXPECT_EQ(vek_ears_silu(-200.0f), 0.0f);
    // Ten values are not a multiple of 4 or 8, so a routine that works in such groups has a
    // remainder to handle. Every result must still equal the one-value function exactly.
    std::vector<float> v = {-3.0f, -0.5f, 0.0f, 0.25f, 1.0f, 2.0f, 5.0f, -7.0f, 0.125f, 9.0f};
    std::vector<float> s = v;
    vek_ears_silu_n(s.data(), int64_t(s.size()));
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(s[i], vek_ears_silu(v[i]));
}

// A bare vek_ears on a team, for the helpers.
struct helper_ears : ::testing::Test {
    // No model is loaded, so the team that load would have set is set by hand in SetUp. The team
    // is declared before e, so it is destroyed after it and e.team does not dangle.
    vek_team team;
    vek_ears e;
    void SetUp() override {
        team.start(3);
        e.team = &team;
    }
};

TEST_F(helper_ears, ParRunsEveryItemOnce) {
    // The counters are atomic because several members may write at the same time. All 257 are
    // checked for each n, which also shows that no item at or past n is run and that n = 0 runs
    // nothing.
    std::vector<std::atomic<int>> hits(257);
    for (int32_t n : {0, 1, 5, 257}) {
        for (auto& h : hits) h = 0;
        e.par_each(n, [&](int32_t i) { hits[i]++; });
        for (int32_t i = 0; i < 257; ++i) ASSERT_EQ(hits[i].load(), i < n ? 1 : 0) << n << " " << i;
    }
}

TEST_F(helper_ears, TableProductsMatchPlainSums) {
    // Tables of at most and above 2048 columns take different column chunks; rows not a multiple
    // of 8 or 12 leave partial groups and blocks.
    struct {
        int32_t out, in, rows;
        bool bias, add;
    } cases[] = {
        {20, 64, 29, true, true},
        {13, 2100, 17, false, true},
        {40, 32, 200, true, false},
        {8, 2056, 12, false, false},
    };
    maker_rng rng(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<float> W = maker_random(rng, int64_t(c.out) * c.in, 0.1f);
        std::vector<float> X = maker_random(rng, int64_t(c.rows) * c.in, 1.0f);
        std::vector<float> B = maker_random(rng, c.out, 1.0f);
        vek_wg t;
        ASSERT_TRUE(t.build(W.data(), c.out, c.in));
        // Rows are packed in blocks of 12, so the room is rounded up: 29 rows need 36. The fill of
        // 99 makes padding that pack leaves unwritten visible in the last check.
        std::vector<float> packed(size_t((c.rows + 11) / 12 * 12) * c.in, 99.0f);
        e.pack(X.data(), c.rows, c.in, c.in, packed.data());
        // Three spare values follow each output row. The table must step over them, so they show
        // both a wrong stride and a write that is too wide.
        const int64_t stride = c.out + 3;
        std::vector<float> Y(size_t(c.rows) * stride, 0.0f), Y0;
        // The output starts with known values other than zero. With add they must be part of the
        // result, and without it they must be gone.
        for (size_t i = 0; i < Y.size(); ++i) Y[i] = float(i % 7) - 3.0f;
        Y0 = Y;
        e.table(t, packed.data(), c.rows, Y.data(), stride, c.bias ? B.data() : nullptr, c.add);
        for (int32_t r = 0; r < c.rows; ++r)
            for (int64_t o = 0; o < stride; ++o) {
                const size_t at = size_t(r * stride + o);
                // These are the three spare values at the end of the row; they must still hold
                // what was there before the call.
                if (o >= c.out) {
                    ASSERT_EQ(Y[at], Y0[at]);  // nothing past the table's rows is written
                    continue;
                }
                double want = (c.add ? Y0[at] : 0.0) + (c.bias ? B[o] : 0.0);
                for (int32_t i = 0; i < c.in; ++i) want += double(W[o * c.in + i]) * X[r * c.in + i];
                // The tolerance grows with the result because the table sums in float while want
                // is summed in double.
                ASSERT_NEAR(Y[at], want, 1e-4 * (1 + std::abs(want))) << r << " " << o;
            }
        // Rows past the last in the packed block are zero.
        const int32_t last = c.rows % 12;
        // Inside a block the 12 rows lie side by side for each column, so row i of column k in
        // block b is at (b * in + k) * 12 + i. When the rows fill the last block exactly, last is
        // 0 and there is no padding to check.
        for (int32_t k = 0; last && k < c.in; ++k)
            for (int32_t i = last; i < 12; ++i) ASSERT_EQ(packed[size_t(((c.rows / 12) * c.in + k) * 12 + i)], 0.0f);
    }
}

TEST(ears_helpers, OwnGroupKernelEqualsTheRuntimeKernel) {
    // Halves and floats, one group and several: every output bit for bit.
    maker_rng rng(13);
    for (int32_t type : {int32_t(VEK_TYPE_F32), int32_t(VEK_TYPE_F16)}) {
        // 21 rows are padded to 24, which makes three groups of 8 with the last only partly
        // filled.
        const int32_t rows = 21, cols = 70;
        std::vector<float> v = maker_random(rng, int64_t(rows) * cols, 1.0f);
        std::vector<uint8_t> bytes = maker_quantize(type, v.data(), cols, rows);
        vek_tensor t;
        t.name = "w";
        t.type = type;
        t.n_dims = 2;
        t.ne[0] = cols;
        t.ne[1] = rows;
        // Strides are in bytes and ne counts columns first. 70 columns make a row of 280 bytes in
        // floats and 140 in halves. The tensor only points into bytes, so that vector has to stay
        // alive while t is used.
        t.nb[0] = type == VEK_TYPE_F32 ? 4 : 2;
        t.nb[1] = t.nb[0] * cols;
        t.nb[2] = t.nb[3] = t.nb[1] * rows;
        t.data = bytes.data();
        vek_wg w;
        ASSERT_TRUE(w.build(&t));
        // Halves must stay halves inside the table; if they were widened, the second pass would
        // only test the float path again.
        ASSERT_EQ(w.is_f32, type == VEK_TYPE_F32);
        std::vector<float> x = maker_random(rng, int64_t(cols) * 12, 1.0f);
        for (int32_t g = 0; g < w.padded_rows / 8; ++g) {
            // One group gives 8 outputs for each of 12 input rows, hence 96 values.
            float a[96], b[96];
            vek_wg_group12(w, x.data(), g, a);
            vek_ears_group12(w, x.data(), g, b);
            ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << type << " " << g;
        }
    }
}

TEST_F(helper_ears, GatedTableMatchesPlainSums) {
    // Gate and up rows alternate in groups of 8; 40 outputs leave an odd pair in the last chunk.
    const int32_t m = 40, in = 64, rows = 15;
    maker_rng rng(12);
    std::vector<float> G = maker_random(rng, int64_t(m) * in, 0.2f), U = maker_random(rng, int64_t(m) * in, 0.2f);
    std::vector<float> X = maker_random(rng, int64_t(rows) * in, 1.0f);
    std::vector<float> fused;
    // The order of groups is gate 0..7, up 0..7, gate 8..15, up 8..15 and so on. Each gate group
    // is thus directly followed by the up group it multiplies, which is the order table_glu relies
    // on.
    for (int32_t g = 0; g < m; g += 8) {
        fused.insert(fused.end(), G.begin() + int64_t(g) * in, G.begin() + int64_t(g + 8) * in);
        fused.insert(fused.end(), U.begin() + int64_t(g) * in, U.begin() + int64_t(g + 8) * in);
    }
    vek_wg t;
    ASSERT_TRUE(t.build(fused.data(), 2 * m, in));
    // 15 rows take two blocks of 12, so there must be room for 24.
    std::vector<float> packed(size_t(24) * in);
    e.pack(X.data(), rows, in, in, packed.data());
    std::vector<float> Y(size_t(rows) * m, -1.0f);
    e.table_glu(t, packed.data(), rows, Y.data());
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t o = 0; o < m; ++o) {
            double g = 0, u = 0;
            for (int32_t i = 0; i < in; ++i) {
                g += double(G[o * in + i]) * X[r * in + i];
                u += double(U[o * in + i]) * X[r * in + i];
            }
            // Only the gate goes through SiLU. The result has m values per row although the table
            // has 2m rows, because each pair of rows is multiplied into one.
            const double want = g / (1 + std::exp(-g)) * u;
            ASSERT_NEAR(Y[size_t(r * m + o)], want, 1e-4 * (1 + std::abs(want)));
        }
}

// ---- loading ----

std::string load_err(const std::string& path, bool* result, int32_t expect_out = 0) {
    // A fresh encoder is used for each call, so nothing from an earlier load can affect the
    // outcome. An expect_out of 0 asks for no particular output width.
    vek_ears e;
    ::testing::internal::CaptureStderr();
    *result = e.load(path, 1, nullptr, expect_out);
    return ::testing::internal::GetCapturedStderr();
}

TEST(ears_load, RefusesBadFilesWithAReason) {
    // Some faults are reported with this general text and others by shape_of with the table's
    // name, and each case states which one it expects.
    const std::string shape = "vek-ears: a table has an unexpected type or shape";
    auto shape_of = [](const std::string& table) { return "vek-ears: " + table + " has an unexpected type or shape"; };
    // Faults enter in two ways: opts makes the maker itself build an odd model, and spoil changes
    // the finished tables or keys. A null spoil leaves the model as made. Each message is matched
    // as a part of the output.
    struct refusal {
        const char* what;
        std::map<std::string, std::string> opts;
        std::function<void(gguf_writer&)> spoil;
        std::string message;
        int32_t expect_out = 0;
    };
    const int64_t E = 32;
    // Every case starts from the valid tiny model and is wrong in one respect, so the message can
    // be tied to that fault. In the second case 24 bands give 12 channels x 3 = 36 columns, while
    // the key's 16 bands ask for 24.
    std::vector<refusal> cases = {
        {"no ears", {}, [](gguf_writer& w) { drop_table(w, "a.pre_encode.out.weight"); }, "has no ears"},
        {"mel bands disagree with the projection",
         {{"ears.mels", "24"}},
         [](gguf_writer& w) { w.set_u32("clip.audio.num_mel_bins", 16); },
         "vek-ears: unexpected downsampler width 36"},
        {"no mel bands",
         {},
         [](gguf_writer& w) { w.set_u32("clip.audio.num_mel_bins", 0); },
         "vek-ears: unexpected clip.audio.num_mel_bins 0"},
        {"window 0",
         {},
         [](gguf_writer& w) { w.set_u32("clip.audio.window_size", 0); },
         "vek-ears: unexpected clip.audio.window_size 0"},
        {"epsilon not a number",
         {},
         [](gguf_writer& w) { w.set_f32("clip.audio.attention.layer_norm_epsilon", NAN); },
         "vek-ears: unexpected clip.audio.attention.layer_norm_epsilon"},
        {"bias in halves",
         {},
         [](gguf_writer& w) { set_table(w, "a.conv1d.2.bias", VEK_TYPE_F16, {12}); },
         shape_of("a.conv1d.2.bias")},
        {"bias too short",
         {},
         [](gguf_writer& w) { set_table(w, "a.pre_encode.out.bias", VEK_TYPE_F32, {31}); },
         shape_of("a.pre_encode.out.bias")},
        {"filter bank of two input channels",
         {},
         [](gguf_writer& w) {
             // This filter bank works on each channel separately, so it must have one input
             // channel, not two.
             set_table(w, "a.conv1d.5.weight", VEK_TYPE_F32, {3, 3, 2, 12});
         },
         shape_of("a.conv1d.5.weight")},
        {"channel mix too small",
         {},
         [](gguf_writer& w) {
             // The mix has to map 12 channels onto 12, and here one input column is missing.
             set_table(w, "a.conv1d.6.weight", VEK_TYPE_F32, {12, 11});
         },
         shape_of("a.conv1d.6.weight")},
        {"norm in halves",
         {},
         [E](gguf_writer& w) { set_table(w, "a.blk.1.ln1.weight", VEK_TYPE_F16, {E}); },
         shape_of("a.blk.1.ln1.weight")},
        {"feed-forward not a multiple of 8", {{"ears.ff", "36"}}, nullptr, shape},
        {"width not a multiple of 32", {{"ears.embd", "40"}}, nullptr, shape},
        {"head size not a multiple of 32", {{"ears.head_dim", "48"}}, nullptr, shape},
        {"heads not a multiple of key heads", {{"ears.heads", "3"}, {"ears.kv_heads", "2"}}, nullptr, shape},
        {"query rows disagree with the head count",
         {},
         [](gguf_writer& w) { w.set_u32("clip.audio.attention.head_count", 6); },
         shape_of("a.blk.1.attn_q.weight")},
        {"blocks disagree on the convolution length",
         {},
         [E](gguf_writer& w) {
             // Only block 2 is changed. The convolution length is shared by the whole model, so
             // the fault shows only when the blocks are compared with each other.
             set_table(w, "a.blk.2.conv_dw.weight", VEK_TYPE_F32, {4, E});
         },
         shape},
        {"matrix in 8-bit blocks",
         {},
         [E](gguf_writer& w) {
             // The shape is right here; only the storage type is one this matrix may not have.
             set_table(w, "a.blk.0.conv_pw2.weight", VEK_TYPE_Q8_0, {E, E});
         },
         shape},
        {"three-dimensional matrix",
         {},
         [E](gguf_writer& w) {
             // 40 x 16 x 2 holds as many values as the proper 40 x 32, so counting the values
             // would not catch it; the number of dimensions has to be checked.
             set_table(w, "a.blk.3.ffn_down.weight", VEK_TYPE_F32, {40, E / 2, 2});
         },
         shape_of("a.blk.3.ffn_down.weight")},
        {"projector rows disagree",
         {},
         [](gguf_writer& w) {
             set_table(w, "mm.a.mlp.3.weight", VEK_TYPE_F32, {40, 40});
         },
         shape_of("mm.a.mlp.3.weight")},
        {"missing bias",
         {},
         [](gguf_writer& w) { drop_table(w, "mm.a.mlp.3.bias"); },
         "vek: missing tensor mm.a.mlp.3.bias"},
        {"missing block table",
         {},
         [](gguf_writer& w) { drop_table(w, "a.blk.1.ffn_up.weight"); },
         "vek: missing tensor a.blk.1.ffn_up.weight"},
        {"missing filter bank",
         {},
         [](gguf_writer& w) { drop_table(w, "a.conv1d.0.weight"); },
         "vek: missing tensor a.conv1d.0.weight"},
        {"output rows narrower than Orsek's",
         {},
         nullptr,
         "vek-ears: output rows of 40 values do not fit Orsek's width 64",
         64},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        // A new writer for every case keeps one case's damage out of the next.
        gguf_writer w = make_ears(tiny_args(c.opts));
        if (c.spoil) c.spoil(w);
        const std::string path = write(w, dir);
        // The flag starts as true, the opposite of what is expected, so the check below can pass
        // only if load_err sets it.
        bool ok = true;
        const std::string err = load_err(path, &ok, c.expect_out);
        EXPECT_FALSE(ok);
        EXPECT_THAT(err, ::testing::HasSubstr(c.message));
        // This message has to name the file as well, because it is about the file as a whole and
        // mentions no table.
        if (c.message == "has no ears") {
            EXPECT_THAT(err, ::testing::HasSubstr(path));
        }
    }
}

TEST(ears_load, UnreadableFileFails) {
    temp_dir dir;
    const std::string path = dir.path("orsek-mm.gguf");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    // The text starts with the right magic, so it gets past that check. The four bytes after it, a
    // space and \"but\", are then read as the version and refused.
    std::fputs("GGUF but not really a model file", f);
    std::fclose(f);
    // The reason is the ears' error, which the program names with the file; nothing else is printed.
    vek_ears e;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(e.load(path, 1, nullptr, 0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_THAT(e.error, ::testing::HasSubstr("unsupported GGUF version"));
    // A file that does not exist has to fail as well; its message is not compared.
    bool ok = true;
    load_err(dir.path("absent.gguf"), &ok);
    EXPECT_FALSE(ok);
}

TEST(ears_load, AcceptsBlockGapsNoBlocksAndDefaultKeys) {
    // The fields mirror those of the refusals, but here the load must succeed. The message is part
    // of the summary printed on loading, which shows the values the loader settled on.
    struct accept {
        const char* what;
        std::map<std::string, std::string> opts;
        std::function<void(gguf_writer&)> change;
        size_t layers;
        std::string message;
    };
    std::vector<accept> cases = {
        {"blocks stop at the first gap",
         {{"ears.blocks", "cacac"}},
         [](gguf_writer& w) {
             // Renaming block 3 to 7 leaves blocks 0, 1, 2, 4 and 7. Counting ends at the missing
             // 3, so three layers load even though block 4 is still in the file.
             for (auto& t : w.tables)
                 if (t.name.rfind("a.blk.3.", 0) == 0) t.name.replace(0, 8, "a.blk.7.");
         },
         3,
         "vek-ears: 3 layers, n_embd 32, ffn 40, 4 heads (2 kv) x 32, window 4, 16 mels, out 40"},
        {"no blocks", {{"ears.blocks", ""}}, nullptr, 0, "vek-ears: 0 layers"},
        // The encoding's job has the most steps with attention blocks alone.
        {"attention blocks only", {{"ears.blocks", "aaaaaa"}}, nullptr, 6, "vek-ears: 6 layers"},
        {"convolution blocks and no keys",
         {{"ears.blocks", "cc"}, {"ears.keys", "0"}, {"ears.mels", "128"}},
         nullptr,
         2,
         "vek-ears: 2 layers, n_embd 32, ffn 40, 8 heads (0 kv) x 0, window 32, 128 mels, out 40"},
    };
    for (const accept& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        gguf_writer w = make_ears(tiny_args(c.opts));
        if (c.change) c.change(w);
        const std::string path = write(w, dir);
        vek_ears e;
        ::testing::internal::CaptureStderr();
        // The expected width of 40 equals the model's output, so this also covers a width check
        // that passes.
        const bool ok = e.load(path, 2, nullptr, 40);
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << err;
        EXPECT_THAT(err, ::testing::HasSubstr(c.message));
        EXPECT_THAT(err, ::testing::HasSubstr("2 threads"));
        EXPECT_EQ(e.layers.size(), c.layers);
        std::vector<float> x = noise(20000, 4), out;
        // 20000 samples give 124 frames, then 62, 31 and 16 rows. The count does not depend on the
        // blocks, so it holds even for the model without any.
        EXPECT_EQ(e.encode(x.data(), 20000, out), 16);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(ears_load, ConvolutionWinsOverAttentionTables) {
    temp_dir dir;
    gguf_writer w = make_ears(tiny_args({{"ears.blocks", "ca"}}));
    // Block 0 also gets attention tables: it stays a convolution block.
    for (const char* n : {"attn_q_norm.weight", "attn_k_norm.weight"})
        ASSERT_TRUE(maker_add_fill(w, std::string("a.blk.0.") + n, VEK_TYPE_F32, {32}, 1.0f));
    // These are valid attention tables of the model's width, added so that block 0 holds full sets
    // of both kinds and the loader has to choose.
    for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"})
        ASSERT_TRUE(maker_add_fill(w, std::string("a.blk.0.") + n, VEK_TYPE_F32, {32, 32}, 0.1f));
    const std::string path = write(w, dir);
    vek_ears e;
    ASSERT_TRUE(e.load(path, 1, nullptr));
    ASSERT_EQ(e.layers.size(), 2u);
    EXPECT_FALSE(e.layers[0].attention);
    EXPECT_TRUE(e.layers[1].attention);
    // The input projections are stored as one table. A convolution block has three parts of 32
    // rows, 96 in all.
    EXPECT_EQ(e.layers[0].in_proj.rows, 96);
    // An attention block stacks 4 query, 2 key and 2 value heads of 32 rows each, 256 in all.
    // These are the proper head counts of block 1.
    EXPECT_EQ(e.layers[1].in_proj.rows, (4 + 2 + 2) * 32);
    // The gate and up tables of 40 rows each are fused into one, in the layout
    // GatedTableMatchesPlainSums uses.
    EXPECT_EQ(e.layers[1].gate_up.rows, 80);
}

TEST(ears_load, GivenTeamIsUsedAndNoThreadsStarted) {
    temp_dir dir;
    const std::string path = write(make_ears(tiny_args()), dir);
    vek_team team;
    team.start(5);
    vek_ears e;
    ::testing::internal::CaptureStderr();
    // The thread count of 2 is passed on purpose to differ from the team's 5: a given team wins,
    // and the encoder's own team must stay without threads.
    ASSERT_TRUE(e.load(path, 2, &team));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("5 threads"));
    EXPECT_EQ(e.team, &team);
    EXPECT_EQ(e.own_team.threads(), 0);
}

TEST(ears_load, TablesComputedAtLoad) {
    temp_dir dir;
    const std::string path = write(make_ears(tiny_args()), dir);
    vek_ears e;
    ASSERT_TRUE(e.load(path, 1, nullptr));
    ASSERT_EQ(e.hann.size(), 400u);
    // The periodic window of 400 starts at 0, reaches a half at a quarter of its length and peaks
    // at sample 200. A window divided by 399 would miss 1 there.
    EXPECT_EQ(e.hann[0], 0.0f);
    EXPECT_FLOAT_EQ(e.hann[200], 1.0f);
    EXPECT_FLOAT_EQ(e.hann[100], 0.5f);
    // The transform is stored as a matrix with a real and an imaginary row for each of the 201
    // bins, and one column per sample.
    EXPECT_EQ(e.dft.rows, 402);
    EXPECT_EQ(e.dft.cols, 400);
    ASSERT_EQ(e.mel.size(), size_t(16) * 201);
    // Each filter is a triangle of unit area (Slaney scaling): its weights times the bin spacing sum
    // to about one, and it is zero outside its two neighbours' centres.
    for (int32_t m = 0; m < 16; ++m) {
        double area = 0;
        // Neighbouring bins are 16000 / 400 = 40 Hz apart, so this sum approximates the area under
        // the triangle. Narrow low bands cover only a few bins, which is why the tolerance is
        // wide.
        for (int32_t k = 0; k < 201; ++k) area += e.mel[size_t(m) * 201 + k] * 40.0;
        EXPECT_NEAR(area, 1.0, 0.35) << m;
    }
    // The taps are re-laid tap-major: tap j of channel i is stored value i x 9 + j.
    gguf_writer w = make_ears(tiny_args());
    // The weights are made again with the same seed and options, so they equal those in the loaded
    // file. There are 12 channels of 9 taps.
    std::vector<float> stored =
        maker_dequantize(VEK_TYPE_F32, find_table(w, "a.conv1d.0.weight")->bytes.data(), 9 * 12);
    // For example, tap 4 of channel 2 is stored value 22 and has to appear at 4 x 12 + 2 = 50.
    for (int32_t i = 0; i < 12; ++i)
        for (int32_t j = 0; j < 9; ++j) ASSERT_EQ(e.conv0_taps[size_t(j * 12 + i)], stored[size_t(i * 9 + j)]);
}

}  // namespace
