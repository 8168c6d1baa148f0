// Codec decoder of the own voice: the transformer step against a plain double-precision reference over
// frames that pass the attention window, the inverse transform against a naive DFT, sample counts,
// streams after a flush, member counts and load refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <map>
#include <numbers>
#include <random>

#include "orsek/codec.h"
#include "maker/maker.h"
#include "maker/voice_maker.h"
#include "runtime/model.h"
#include "support/made_models.h"
#include "runtime/team.h"
#include "support/late_member.h"

namespace fs = std::filesystem;

namespace {

using morvel_test::late_member;
using morvel_test::temp_dir;

using dvec = std::vector<double>;

// w is row-major, rows by cols, and each float is widened before the multiplication so that the
// sum is carried in double.
dvec matvec(const std::vector<float>& w, int rows, int cols, const dvec& x) {
    dvec y(static_cast<size_t>(rows), 0.0);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) y[size_t(r)] += double(w[size_t(r) * size_t(cols) + size_t(c)]) * x[size_t(c)];
    return y;
}
// n = 0 stands for the whole of x. With an offset only x is moved, so each head is normalised on
// its own slice but with the same weights.
dvec norm(const dvec& x, const std::vector<float>& w, size_t off = 0, size_t n = 0) {
    if (n == 0) n = x.size();
    double ss = 0;
    for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
    const double r = 1.0 / std::sqrt(ss / double(n) + 1e-5);
    dvec y(n);
    for (size_t i = 0; i < n; ++i) y[i] = r * x[off + i] * w[i];
    return y;
}
// Turns the pair (i, i + d/2) by an angle that grows with position t. The copies x and y are
// needed because the first assignment overwrites a value that the second still uses.
void rope(double* v, int d, int t) {
    for (int i = 0; i < d / 2; ++i) {
        const double a = t * std::pow(1e6, -2.0 * i / d);
        const double x = v[i], y = v[i + d / 2];
        v[i] = x * std::cos(a) - y * std::sin(a);
        v[i + d / 2] = x * std::sin(a) + y * std::cos(a);
    }
}

// The decoder's network as plain loops in double, with every past key and value kept.
struct reference {
    int E = 0, F = 0, H = 0, KV = 0, D = 0, taps = 0, CD = 0, rows = 0, QO = 0, bins = 0;
    static constexpr int W = 30, P = 6, books = 12;
    std::vector<float> codebook, qw, qb, iw, ib, onorm, ow, ob;
    struct layer {
        bool conv = false;
        std::vector<float> ln1, ln2, pa, pf, dw, pw1, pw2, q, k, v, o, g, qn, kn, fg, fu, fd;
        std::vector<dvec> state;       // conv: the last taps-1 B x X rows
        std::vector<dvec> keys, vals;  // attention: every position so far
    };
    std::vector<layer> layers;
    int t = 0;

    // A constructor can't use ASSERT, so a failed load is only recorded by the EXPECT.
    explicit reference(const std::string& path) {
        vek_file f;
        EXPECT_TRUE(f.load(path, false, false));
        const std::string P_ = "a.gen.wav.";
        auto get = [&](const std::string& n) { return f.get(P_ + n, true); };
        codebook = values(get("quant.first.codebook.weight"));
        // The codebook's row length is the width of one embedding and its row count is the number
        // of valid codes.
        CD = int(get("quant.first.codebook.weight")->ne[0]);
        rows = int(get("quant.first.codebook.weight")->ne[1]);
        qw = values(get("quant.first.out_proj.weight"));
        qb = values(get("quant.first.out_proj.bias"));
        QO = int(qb.size());
        iw = values(get("tfm.in_proj.weight"));
        ib = values(get("tfm.in_proj.bias"));
        E = int(ib.size());
        onorm = values(get("tfm.output_norm.weight"));
        ow = values(get("tfm.out_proj.weight"));
        ob = values(get("tfm.out_proj.bias"));
        // The output holds two numbers per frequency bin, so 1282 biases mean 641 bins.
        bins = int(ob.size()) / 2;
        for (int i = 0;; ++i) {
            const std::string L = "tfm.blk." + std::to_string(i) + ".";
            // The layer count is found by probing: the first index without this tensor ends the
            // list, and a file without layers leaves it empty.
            if (!f.get(P_ + L + "ln1.weight", false)) break;
            layer y;
            y.ln1 = values(get(L + "ln1.weight"));
            y.ln2 = values(get(L + "ln2.weight"));
            y.pa = values(get(L + "attn_post_norm.weight"));
            y.pf = values(get(L + "ffn_post_norm.weight"));
            // The depthwise tensor decides the layer's kind. If no layer has one, taps stays 0.
            if (const vek_tensor* dw = f.get(P_ + L + "conv_dw.weight", false)) {
                y.conv = true;
                y.dw = values(dw);
                taps = int(dw->ne[0]);
                y.pw1 = values(get(L + "conv_pw1.weight"));
                y.pw2 = values(get(L + "conv_pw2.weight"));
            } else {
                y.q = values(get(L + "attn_q.weight"));
                y.k = values(get(L + "attn_k.weight"));
                y.v = values(get(L + "attn_v.weight"));
                y.o = values(get(L + "attn_out.weight"));
                y.g = values(get(L + "attn_gate.weight"));
                y.qn = values(get(L + "attn_q_norm.weight"));
                y.kn = values(get(L + "attn_k_norm.weight"));
                // The norm's length is the head width, and the head counts follow from the table
                // sizes: with E = 64 and D = 16, a query table of 4096 values means 4096 / 64 / 16
                // = 4 heads.
                D = int(y.qn.size());
                H = int(y.q.size()) / E / D;
                KV = int(y.k.size()) / E / D;
            }
            y.fg = values(get(L + "ffn_gate.weight"));
            y.fu = values(get(L + "ffn_up.weight"));
            y.fd = values(get(L + "ffn_down.weight"));
            F = int(y.fg.size()) / E;
            layers.push_back(std::move(y));
        }
        // Has to come after the loop, since the history's length depends on taps, which is known
        // only once a convolution layer has been read.
        reset();
    }

    void reset() {
        t = 0;
        for (layer& L : layers) {
            // The lower bound of 0 covers a model without convolution layers, where taps - 1 would
            // be -1 and turn into a huge size. Attention layers get these rows too but don't read
            // them.
            L.state.assign(size_t(std::max(0, taps - 1)), dvec(size_t(E), 0.0));
            L.keys.clear();
            L.vals.clear();
        }
    }

    // Six spectra (2 x bins each) of one frame.
    std::vector<dvec> frame(const int* codes) {
        // The 12 embeddings are laid end to end, and all of them come from the same codebook. A
        // code below 0 or past the last row adds zeros, so the width stays 12 x CD.
        dvec e;
        for (int k = 0; k < books; ++k)
            for (int i = 0; i < CD; ++i)
                e.push_back(codes[k] >= 0 && codes[k] < rows ? codebook[size_t(codes[k]) * CD + size_t(i)] : 0.0);
        dvec z = matvec(qw, QO, books * CD, e);
        for (int o = 0; o < QO; ++o) z[size_t(o)] += qb[size_t(o)];
        dvec x0 = matvec(iw, E, QO, z);
        for (int i = 0; i < E; ++i) x0[size_t(i)] += ib[size_t(i)];
        // All six positions start from the same vector. They drift apart only through the layers,
        // by their different convolution history and rotary position.
        std::vector<dvec> x(P, x0);
        for (layer& L : layers) {
            std::vector<dvec> n1(P), out(P);
            for (int p = 0; p < P; ++p) n1[size_t(p)] = norm(x[size_t(p)], L.ln1);
            if (L.conv) {
                std::vector<dvec> m(P), bx(P);
                for (int p = 0; p < P; ++p) {
                    m[size_t(p)] = matvec(L.pw1, 3 * E, E, n1[size_t(p)]);
                    bx[size_t(p)].resize(size_t(E));
                    for (int i = 0; i < E; ++i)
                        bx[size_t(p)][size_t(i)] = m[size_t(p)][size_t(i)] * m[size_t(p)][size_t(2 * E + i)];
                }
                // The old rows are put in front of the six new ones, so position p reads rows p to
                // p + taps - 1 and its own row comes last. With 4 taps there are 9 rows: position
                // 0 reads 0 to 3, position 5 reads 5 to 8.
                std::vector<dvec> hist = L.state;
                hist.insert(hist.end(), bx.begin(), bx.end());
                const int h = taps - 1;
                for (int p = 0; p < P; ++p) {
                    dvec y(static_cast<size_t>(E));
                    for (int ch = 0; ch < E; ++ch) {
                        double s = 0;
                        for (int k = 0; k < taps; ++k)
                            s += L.dw[size_t(ch) * taps + size_t(k)] * hist[size_t(p + k)][size_t(ch)];
                        // The middle third of the projection scales the filtered value; the outer
                        // two thirds made the filter's input.
                        y[size_t(ch)] = s * m[size_t(p)][size_t(E + ch)];
                    }
                    out[size_t(p)] = matvec(L.pw2, E, E, y);
                }
                // The newest taps - 1 rows become the history of the next frame.
                L.state.assign(hist.end() - h, hist.end());
            } else {
                std::vector<dvec> q(P);
                // Keys and values of all six positions are stored first. That doesn't let a
                // position see ahead, because the scoring loop below stops at its own index.
                for (int p = 0; p < P; ++p) {
                    q[size_t(p)] = matvec(L.q, H * D, E, n1[size_t(p)]);
                    dvec k = matvec(L.k, KV * D, E, n1[size_t(p)]);
                    dvec kr;
                    for (int j = 0; j < KV; ++j) {
                        dvec s = norm(k, L.kn, size_t(j * D), size_t(D));
                        // t counts the positions of earlier frames, so t + p is the place in the
                        // whole stream and also the index this key gets in L.keys.
                        rope(s.data(), D, t + p);
                        kr.insert(kr.end(), s.begin(), s.end());
                    }
                    L.keys.push_back(kr);
                    L.vals.push_back(matvec(L.v, KV * D, E, n1[size_t(p)]));
                }
                for (int p = 0; p < P; ++p) {
                    const int a = t + p;
                    dvec inner(static_cast<size_t>(H * D), 0.0);
                    for (int h = 0; h < H; ++h) {
                        const int j = h / (H / KV);
                        dvec qh = norm(q[size_t(p)], L.qn, size_t(h * D), size_t(D));
                        rope(qh.data(), D, a);
                        // The window counts the position itself: at a = 47 it starts at 18, which
                        // makes 29 earlier positions and the present one.
                        const int from = std::max(0, a - W + 1);
                        dvec s;
                        double mx = -1e300, sum = 0;
                        for (int b = from; b <= a; ++b) {
                            double d = 0;
                            for (int c = 0; c < D; ++c) d += qh[size_t(c)] * L.keys[size_t(b)][size_t(j * D + c)];
                            s.push_back(d / std::sqrt(double(D)));
                            mx = std::max(mx, s.back());
                        }
                        // Scores are lowered by their maximum before exp, which rules out overflow
                        // and keeps sum at 1 or more. The loop leaves the weights unnormalised;
                        // the division by sum follows where they are used.
                        for (double& v : s) sum += (v = std::exp(v - mx));
                        double gd = 0;
                        // One gate per head, computed from the layer's normalised input and not
                        // from the attention result.
                        for (int c = 0; c < E; ++c) gd += L.g[size_t(h) * E + size_t(c)] * n1[size_t(p)][size_t(c)];
                        const double gate = 1.0 / (1.0 + std::exp(-gd));
                        for (int c = 0; c < D; ++c) {
                            double acc = 0;
                            for (int b = from; b <= a; ++b)
                                acc += s[size_t(b - from)] * L.vals[size_t(b)][size_t(j * D + c)];
                            inner[size_t(h * D + c)] = acc / sum * gate;
                        }
                    }
                    out[size_t(p)] = matvec(L.o, E, H * D, inner);
                }
            }
            // Both layer kinds join here. The block's output is normalised before it is added, and
            // the feed-forward part then starts from the updated x.
            for (int p = 0; p < P; ++p) {
                dvec r = norm(out[size_t(p)], L.pa);
                for (int i = 0; i < E; ++i) x[size_t(p)][size_t(i)] += r[size_t(i)];
                dvec n2 = norm(x[size_t(p)], L.ln2);
                dvec a = matvec(L.fg, F, E, n2), b = matvec(L.fu, F, E, n2);
                // a / (1 + exp(-a)) is a times its sigmoid; the product with b gates the up
                // projection value by value.
                for (int i = 0; i < F; ++i) a[size_t(i)] = a[size_t(i)] / (1 + std::exp(-a[size_t(i)])) * b[size_t(i)];
                dvec d = norm(matvec(L.fd, E, F, a), L.pf);
                for (int i = 0; i < E; ++i) x[size_t(p)][size_t(i)] += d[size_t(i)];
            }
        }
        std::vector<dvec> spectra;
        for (int p = 0; p < P; ++p) {
            dvec s = matvec(ow, 2 * bins, E, norm(x[size_t(p)], onorm));
            for (int i = 0; i < 2 * bins; ++i) s[size_t(i)] += ob[size_t(i)];
            spectra.push_back(s);
        }
        // Advanced by a whole frame only after all layers have used the old value.
        t += P;
        return spectra;
    }
};

// Overlap-add of spectra in double: the inverse DFT summed directly.
struct istft_reference {
    static constexpr int N = 1280, hop = 320;
    dvec ola = dvec(N, 0.0), wsum = dvec(N, 0.0);
    // Drops the first (1280 - 320) / 2 = 480 samples, where fewer windows overlap than later on.
    // This is why a first frame gives 6 x 320 - 480 = 1440 samples.
    int skip = 480;

    // Divides by N and not N - 1, which makes the window periodic: it is 0 at sample 0 and reaches
    // 1 at sample 640.
    static double hann(int i) { return 0.5 * (1 - std::cos(2 * std::numbers::pi * i / N)); }

    void add(const float* spec, int bins, std::vector<double>& out) {
        std::vector<std::complex<double>> X(N);
        // The first half of a spectrum holds log magnitudes, the second half phases in radians.
        for (int k = 0; k < bins; ++k) X[size_t(k)] = std::polar(std::exp(double(spec[k])), double(spec[bins + k]));
        // Fills the upper bins as mirrored conjugates, which a real signal requires. With 641
        // bins, 1 to 639 are mirrored to 1279 down to 641; bins 0 and 640 are their own mirror and
        // are left alone.
        for (int k = 1; k <= bins - 2; ++k) X[size_t(N - k)] = std::conj(X[size_t(k)]);
        // Built on the first call only. Since a turn repeats after N steps, k x n modulo N finds
        // every factor in this one table.
        static const std::vector<std::complex<double>> turn = [] {
            std::vector<std::complex<double>> t(N);
            for (int m = 0; m < N; ++m) t[size_t(m)] = std::polar(1.0, 2 * std::numbers::pi * m / N);
            return t;
        }();
        for (int n = 0; n < N; ++n) {
            double re = 0;
            for (int k = 0; k < N; ++k) re += (X[size_t(k)] * turn[size_t((int64_t(k) * n) % N)]).real();
            ola[size_t(n)] += re / N * hann(n);
            // Keeps the sum of squared windows beside the sound, so that the division below evens
            // out the overlap at every sample, also at the ends of the stream where fewer windows
            // meet.
            wsum[size_t(n)] += hann(n) * hann(n);
        }
        for (int i = 0; i < hop; ++i) {
            // The window is 0 at its first sample, so the sum can be 0 there; the plain value is
            // then used instead of dividing.
            const double v = wsum[size_t(i)] > 1e-8 ? ola[size_t(i)] / wsum[size_t(i)] : ola[size_t(i)];
            if (skip > 0)
                --skip;
            else
                out.push_back(v);
        }
        // Moves the finished hop to the end and clears it there. Without the clearing, samples
        // already given out would be mixed into a later part of the stream.
        std::rotate(ola.begin(), ola.begin() + hop, ola.end());
        std::rotate(wsum.begin(), wsum.begin() + hop, wsum.end());
        std::fill(ola.end() - hop, ola.end(), 0.0);
        std::fill(wsum.end() - hop, wsum.end(), 0.0);
    }
    void flush(std::vector<double>& out) {
        // Gives back at the end the 480 samples skipped at the start, so n frames come to n x 1920
        // samples in total.
        for (int i = 0; i < 480; ++i)
            out.push_back(wsum[size_t(i)] > 1e-8 ? ola[size_t(i)] / wsum[size_t(i)] : ola[size_t(i)]);
    }
};

// Codes lie in 0 to rows - 1. The standard fixes the generator's sequence, and the plain remainder
// keeps the codes the same with every library, so a seed names the same frames everywhere.
std::vector<std::vector<int>> random_frames(int n, int rows, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<std::vector<int>> f(static_cast<size_t>(n), std::vector<int>(12));
    for (auto& c : f)
        for (int& x : c) x = int(r() % uint32_t(rows));
    return f;
}

class codec_fixture : public ::testing::Test {
protected:
    // The voice file is written once and shared by all tests of the fixture, which only load it.
    // The directory must live until the last of them has run.
    static void SetUpTestSuite() {
        dir = new temp_dir();
        path = write_voice(*dir, {}, "voice.gguf", 5);
    }
    static void TearDownTestSuite() { delete dir; }
    static temp_dir* dir;
    static std::string path;
};
temp_dir* codec_fixture::dir = nullptr;
std::string codec_fixture::path;

// Adding 1 to the divisor makes the error absolute for values near zero and relative for large
// ones: 100 against 99 counts as 0.01, and 0.001 against 0 as 0.001.
double worst_error(const float* got, const dvec& want) {
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i)
        worst = std::max(worst, std::abs(got[i] - want[i]) / (1 + std::abs(want[i])));
    return worst;
}

}  // namespace

TEST(codec_ifft, MatchesANaiveDft) {
    // The lengths cover the full 1280, smaller mixes of 2 and 5, a pure power of two, a lone 5 and
    // the trivial length 1.
    for (int n : {1280, 160, 20, 8, 5, 1}) {
        std::vector<std::complex<float>> tw(static_cast<size_t>(n)), in(static_cast<size_t>(n)),
            out(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            // The positive angle makes this the inverse direction. Neither side divides by n, so
            // the results are compared unscaled.
            const float th = float(i) * 6.2831855f / float(n);
            tw[size_t(i)] = {std::cos(th), std::sin(th)};
        }
        std::mt19937 r(static_cast<uint32_t>(n));
        std::normal_distribution<float> d;
        for (auto& x : in) x = {d(r), d(r)};
        vek_codec_ifft(in.data(), n, 1, out.data(), tw.data(), 1);
        double worst = 0;
        for (int i = 0; i < n; ++i) {
            std::complex<double> s = 0;
            for (int j = 0; j < n; ++j)
                s += std::complex<double>(in[size_t(j)]) *
                     std::polar(1.0, 2 * std::numbers::pi * double((int64_t(i) * j) % n) / n);
            // The size of a sum of n random terms grows with the root of n, so dividing by it lets
            // one limit serve every length.
            worst = std::max(worst, std::abs(std::complex<double>(out[size_t(i)]) - s) / std::sqrt(double(n)));
        }
        EXPECT_LT(worst, 1e-4) << "n = " << n;
    }
}

TEST_F(codec_fixture, SpectraMatchTheReferenceAcrossTheWindow) {
    vek_codec c;
    ASSERT_TRUE(c.load(path, 2, nullptr)) << c.error;
    EXPECT_EQ(c.n_embd, 64);
    EXPECT_EQ(c.n_bins, 641);
    EXPECT_EQ(c.conv_hist, 3);
    EXPECT_EQ(c.head_dim, 16);
    reference ref(path);
    // Eight frames: 48 positions, so the last frames see 29 earlier positions, many from the caches.
    auto frames = random_frames(8, 40, 1);
    frames[2][5] = 45;  // outside the codebook: a zero embedding
    std::vector<float> samples;
    for (size_t f = 0; f < frames.size(); ++f) {
        c.frame(frames[f].data(), samples);
        // Both decoders carry history, so the reference has to be given every frame, in the same
        // order, even if only later ones were of interest.
        const std::vector<dvec> want = ref.frame(frames[f].data());
        for (int p = 0; p < 6; ++p)
            EXPECT_LT(worst_error(c.spectrum.data() + size_t(p) * 2 * 641, want[size_t(p)]), 2e-3)
                << "frame " << f << " position " << p;
    }
    // The counter runs in positions, not in calls: 8 frames of 6.
    EXPECT_EQ(c.frames_done, 48);
}

TEST_F(codec_fixture, SamplesAreTheOverlapAddOfTheSpectra) {
    vek_codec c;
    ASSERT_TRUE(c.load(path, 1, nullptr));
    istft_reference ist;
    std::vector<float> samples;
    std::vector<double> want;
    const auto frames = random_frames(3, 40, 2);
    const size_t counts[] = {1440, 1920, 1920};
    for (size_t f = 0; f < frames.size(); ++f) {
        const size_t before = samples.size();
        c.frame(frames[f].data(), samples);
        EXPECT_EQ(samples.size() - before, counts[f]) << "frame " << f;
        // The reference is fed the codec's own spectra, so this test judges the inverse transform
        // and overlap alone; an error in the network would not show here. The spectra are taken
        // right after the frame that made them.
        for (int s = 0; s < 6; ++s) ist.add(c.spectrum.data() + size_t(s) * 2 * 641, 641, want);
    }
    const size_t before = samples.size();
    c.flush(samples);
    ist.flush(want);
    EXPECT_EQ(samples.size() - before, 480u);
    // Both sizes are checked with ASSERT because the loop below indexes the two vectors together.
    // The total is 1440 + 1920 + 1920 + 480 = 5760.
    ASSERT_EQ(samples.size(), 3u * 1920);
    ASSERT_EQ(want.size(), samples.size());
    double scale = 0;
    for (double v : want) scale = std::max(scale, std::abs(v));
    double worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(samples[i] - want[i]));
    // The limit grows with the loudest expected sample, and the added 1 keeps it from shrinking to
    // nothing for a quiet signal.
    EXPECT_LT(worst, 1e-4 * (1 + scale));
    EXPECT_GT(scale, 1e-3);  // the sound is not silence
}

TEST_F(codec_fixture, FlushAfterResetGivesQuiet) {
    vek_codec c;
    ASSERT_TRUE(c.load(path, 1, nullptr));
    std::vector<float> samples;
    // No frame has been decoded, yet the full tail of 480 samples is expected, each exactly zero.
    c.flush(samples);
    EXPECT_EQ(samples, std::vector<float>(480, 0.0f));
}

TEST_F(codec_fixture, StreamAfterFlushEqualsAFreshDecoder) {
    const auto first = random_frames(7, 40, 3), second = random_frames(4, 40, 4);
    vek_codec used, fresh;
    ASSERT_TRUE(used.load(path, 1, nullptr));
    ASSERT_TRUE(fresh.load(path, 1, nullptr));
    std::vector<float> a, b;
    // Seven frames are 42 positions, more than the window of 30, so the attention history is well
    // used before the flush has to make the decoder like new.
    for (const auto& f : first) used.frame(f.data(), a);
    used.flush(a);
    // Drops the first stream's sound so that only the second is compared. The comparison is exact:
    // any trace of old history that changes a single bit fails the test.
    a.clear();
    for (const auto& f : second) used.frame(f.data(), a);
    used.flush(a);
    for (const auto& f : second) fresh.frame(f.data(), b);
    fresh.flush(b);
    EXPECT_EQ(a, b);
}

// The same samples for 1, 2 and 4 members, and with a fourth member that comes to each step late: at
// its second phase, half-way or at the output projection.
TEST_F(codec_fixture, SameSamplesForOneTwoAndFourMembers) {
    const auto frames = random_frames(7, 40, 6);
    std::vector<float> first;
    const std::pair<int, std::string> cases[] = {{1, ""}, {2, ""}, {4, ""}, {4, "second"}, {4, "middle"}, {4, "last"}};
    for (const auto& [n, late] : cases) {
        vek_team team;
        team.start(n);
        vek_codec c;
        ASSERT_TRUE(c.load(path, 1, &team));
        EXPECT_EQ(c.threads, n);
        // Counts the steps a frame is split into: 4 per convolution layer, 5 per attention layer
        // and 1 for the output projection. Layers "acc" would give 1 + 5 + 4 + 4 = 14, with the
        // late member held at phase 1, 7 or 13.
        int phases = 1;
        for (const auto& l : c.layers) phases += l.is_conv ? 4 : 5;
        // Made after load, since it works on the codec's claims, and before the first frame.
        // Declared last of the three, it is destroyed before the codec and the team. The value -1
        // names no phase and is used for the runs without a late member.
        const late_member hold(c.step_claims, late == "second"   ? 1
                                              : late == "middle" ? phases / 2
                                              : late == "last"   ? phases - 1
                                                                 : -1);
        std::vector<float> s;
        for (const auto& f : frames) c.frame(f.data(), s);
        c.flush(s);
        EXPECT_GT(c.step_claims.next[size_t(phases - 1)].load(), 0);  // every phase was entered
        // The single-member run comes first in the list and sets the samples that the others must
        // equal bit for bit.
        if (first.empty())
            first = s;
        else
            EXPECT_EQ(s, first) << n << " members, late: " << late;
    }
}

TEST(codec_load, LayerPatterns) {
    // No layers: projections and the final norm only. Attention first: its cache starts empty.
    for (const char* layers : {"", "a", "acc", "ccaccaca"}) {
        temp_dir d;
        const std::string p = write_voice(d, {{"wav.layers", layers}}, "v.gguf", 5);
        vek_codec c;
        ASSERT_TRUE(c.load(p, 2, nullptr)) << layers << ": " << c.error;
        EXPECT_EQ(c.layers.size(), std::string(layers).size());
        reference ref(p);
        // Six frames make 36 positions, enough to push the first ones out of the attention window.
        const auto frames = random_frames(6, 40, 7);
        std::vector<float> s;
        for (size_t f = 0; f < frames.size(); ++f) {
            c.frame(frames[f].data(), s);
            const std::vector<dvec> want = ref.frame(frames[f].data());
            for (int q = 0; q < 6; ++q)
                EXPECT_LT(worst_error(c.spectrum.data() + size_t(q) * 2 * 641, want[size_t(q)]), 2e-3)
                    << layers << " frame " << f << " position " << q;
        }
    }
}

TEST(codec_load, RefusesFilesBeyondTheLayout) {
    // opts changes settings of the generated voice. reason is a piece of the expected error
    // message, and an empty one marks a file that must load.
    struct bad_case {
        const char* name;
        std::map<std::string, std::string> opts;
        const char* reason;
    };
    const bad_case cases[] = {
        {"Q4_0 down table in layer 2", {{"wav.q4_layer", "2"}}, "not 8-bit"},
        {"sixteen layers", {{"wav.layers", "cacacacacacacaca"}}, "more than 15"},
        {"too many bins", {{"wav.bins", "700"}}, "bins"},
        {"heads not a multiple of kv heads",
         {{"wav.heads", "3"}, {"wav.kv_heads", "2"}, {"wav.head_dim", "32"}},
         "multiple of key-value"},
        {"head width of 8 loads",
         {{"wav.head_dim", "8"}, {"wav.heads", "4"}, {"wav.kv_heads", "4"}, {"wav.layers", "a"}},
         ""},
    };
    for (const bad_case& b : cases) {
        temp_dir d;
        const std::string p = write_voice(d, b.opts, "v.gguf", 5);
        vek_codec c;
        const bool loaded = c.load(p, 1, nullptr);
        if (std::string(b.reason).empty()) {
            // A head width of 8 is even and allowed: the file loads.
            EXPECT_TRUE(loaded) << b.name << ": " << c.error;
            continue;
        }
        EXPECT_FALSE(loaded) << b.name;
        // Checking the message as well as the refusal makes sure the file failed for the intended
        // reason and not for some other fault in it.
        EXPECT_NE(c.error.find(b.reason), std::string::npos) << b.name << ": " << c.error;
    }
}

TEST(codec_load, FileWithoutTheDecoderFails) {
    temp_dir d;
    const std::string ears = write_model("ears", d, "ears.gguf", {}, 1);
    vek_codec c;
    EXPECT_FALSE(c.load(ears, 1, nullptr));
    // Only the common prefix is matched, so the test doesn't depend on which decoder tensor is
    // looked up first.
    EXPECT_NE(c.error.find("missing tensor a.gen.wav."), std::string::npos) << c.error;
}
