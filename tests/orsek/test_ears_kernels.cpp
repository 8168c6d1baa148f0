// The ears' vector kernels against plain loops written here: bit for bit where the kernel keeps the
// plain order, within float rounding where it sums in lanes (the norm's mean and the attention's dots).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "orsek/ears_kernels.h"
#include "runtime/tables.h"

namespace {

// A single-precision fused multiply-add as the processor does it (mingw's std::fma on floats is not
// always rounded once).
float fused(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

// Draws n values from the shared generator. It is taken by reference, so a new draw placed ahead
// of others changes the inputs of the checks after it.
std::vector<float> random(maker_rng& rng, size_t n, float scale) { return maker_random(rng, int64_t(n), scale); }

// Value k of a packed column run.
float at12(const std::vector<float>& d, int32_t k) { return d[size_t(k) * 12]; }

}  // namespace

TEST(EarsKernels, NormsAndTheGatedConvolutionIntoThePackedLayout) {
    maker_rng rng(5);
    for (int32_t n : {32, 64, 512}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<float> x = random(rng, size_t(n), 2.0f), w = random(rng, size_t(n), 1.0f);
        double sq = 0;
        for (float v : x) sq += double(v) * double(v);
        const float inv = vek_rms_inv(x.data(), n, 1e-5f);
        // The tolerance scales with the result because the mean is summed in lanes. The checks
        // below reuse this same inv, so its rounding cannot disturb their exact comparisons.
        EXPECT_NEAR(inv, 1.0 / std::sqrt(sq / n + 1e-5), 1e-6 * inv);
        // Twelve floats per value, since the kernel writes one column of a twelve-wide layout. The
        // -1 fill makes a slot left unwritten show up as a mismatch.
        std::vector<float> d(size_t(n) * 12 + 1, -1.0f);
        vek_ears_norm_put12(x.data(), w.data(), inv, n, d.data());
        // The grouping matters: inv * (x * w) may round differently and fail the exact comparison.
        for (int32_t k = 0; k < n; ++k) ASSERT_EQ(at12(d, k), (inv * x[size_t(k)]) * w[size_t(k)]) << k;

        // Rows of B | C | x at every position, taps short and long, the first rows without a full past.
        for (int32_t taps : {1, 3, 4}) {
            // Eight floats of padding follow the three sections, so a kernel that stepped by 3 * n
            // instead of the stride would read the wrong rows from t = 1 on.
            const int64_t stride = 3 * n + 8;
            const std::vector<float> rows = random(rng, size_t(stride) * 6, 1.0f), tw = random(rng, size_t(taps * n), 1.0f);
            for (int64_t t = 0; t < 6; ++t) {
                // Refilled for each position, so results left from the previous t cannot pass for
                // new ones.
                std::fill(d.begin(), d.end(), -1.0f);
                vek_ears_gated_conv_put12(rows.data(), stride, n, t, taps, tw.data(), d.data());
                for (int32_t k = 0; k < n; ++k) {
                    float v = 0.0f;
                    for (int32_t m = 0; m < taps; ++m) {
                        // Taps run from the oldest row to row t itself. With taps 4 and t 1, l
                        // goes -2, -1, 0, 1: the first two are skipped, and rows 0 and 1 still
                        // take taps 2 and 3, not 0 and 1.
                        const int64_t l = t - taps + 1 + m;
                        if (l < 0) continue;
                        const float* row = rows.data() + l * stride;
                        // B * x is rounded once on its own, then fused with its tap into the sum.
                        // Fusing differently or summing from the newest row would change the last
                        // bits.
                        v = fused(row[k] * row[2 * n + k], tw[size_t(m * n + k)], v);
                    }
                    // The gate C comes from row t alone and multiplies the finished sum.
                    ASSERT_EQ(at12(d, k), rows[size_t(t * stride + n + k)] * v) << "taps " << taps << " t " << t << " k " << k;
                }
            }
        }
    }
}

TEST(EarsKernels, HeadNormRotationAndWindowedAttention) {
    maker_rng rng(7);
    for (int32_t D : {32, 64}) {
        SCOPED_TRACE("D " + std::to_string(D));
        std::vector<float> p = random(rng, size_t(D), 3.0f);
        const std::vector<float> w = random(rng, size_t(D), 1.0f), cs = random(rng, size_t(D), 1.0f);
        // Copied before the kernel runs, because it overwrites p in place.
        std::vector<float> want = p;
        const float inv = vek_rms_inv(p.data(), D, 1e-6f);
        for (float& v : want) v = inv * v;
        for (int32_t k = 0; k < D; ++k) want[size_t(k)] *= w[size_t(k)];
        const int32_t half = D / 2;
        for (int32_t i = 0; i < half; ++i) {
            // Value i pairs with value i + half, and both are read before either is written. The
            // factors are random rather than true cosines and sines, so this checks the
            // arithmetic, not that lengths are kept.
            const float a = want[size_t(i)], b = want[size_t(i + half)], c = cs[size_t(i)], s = cs[size_t(half + i)];
            want[size_t(i)] = fused(a, c, -(b * s));
            want[size_t(i + half)] = fused(a, s, b * c);
        }
        vek_ears_norm_rotate(p.data(), w.data(), cs.data(), D, 1e-6f);
        EXPECT_EQ(p, want);

        for (int64_t count : {1, 5, 33}) {
            // Keys fill the first D floats of each row and values the next D; the last D belong to
            // neither.
            const int64_t stride = 3 * D;
            const std::vector<float> q = random(rng, size_t(D), 1.0f), rows = random(rng, size_t(stride * count), 1.0f);
            const float* keys = rows.data();
            const float* values = rows.data() + D;
            std::vector<float> scores(static_cast<size_t>(count)), acc(static_cast<size_t>(D)), d(size_t(D) * 12, 0.0f);
            vek_ears_attend_put12(q.data(), keys, values, stride, count, D, 0.125f, scores.data(), acc.data(), d.data());
            std::vector<double> s(static_cast<size_t>(count));
            double m = -1e300, z = 0;
            for (int64_t j = 0; j < count; ++j) {
                double dot = 0;
                for (int32_t i = 0; i < D; ++i) dot += double(q[size_t(i)]) * keys[j * stride + i];
                s[size_t(j)] = dot * 0.125;
                m = std::max(m, s[size_t(j)]);
            }
            // Subtracting the largest score makes the top weight exp(0) = 1, so nothing overflows
            // and z is at least 1. The assignment inside the sum also replaces each score by its
            // weight. With count 1 the result is simply the value row.
            for (double& e : s) z += (e = std::exp(e - m));
            for (int32_t c = 0; c < D; ++c) {
                double v = 0;
                for (int64_t j = 0; j < count; ++j) v += s[size_t(j)] * values[j * stride + c];
                EXPECT_NEAR(at12(d, c), v / z, 1e-5) << "count " << count << " c " << c;
            }
        }
    }
}

TEST(EarsKernels, FrontEndCellsBandSumsAndFinishing) {
    maker_rng rng(9);
    // A 3x3 cell over rows of channels and over broadcast scalars, some taps off, channels past 32s.
    for (int32_t W : {8, 32, 45}) {
        const std::vector<float> in = random(rng, size_t(9 * W), 1.0f), taps = random(rng, size_t(9 * W), 1.0f),
                                 bias = random(rng, size_t(W), 1.0f), scalar = random(rng, 9, 1.0f);
        const float* rows[9];
        bool use[9];
        // Switches off taps 1 and 5 and leaves the other seven on.
        for (int j = 0; j < 9; ++j) rows[j] = in.data() + j * W, use[j] = j % 4 != 1;
        for (bool by_rows : {true, false}) {
            std::vector<float> got(static_cast<size_t>(W));
            // Null rows select the scalars, where one number per tap serves all W channels.
            vek_ears_conv_cell(by_rows ? rows : nullptr, scalar.data(), use, taps.data(), bias.data(), got.data(), W);
            for (int32_t c = 0; c < W; ++c) {
                float v = bias[size_t(c)];
                for (int j = 0; j < 9; ++j)
                    if (use[j]) v = fused(by_rows ? rows[j][c] : scalar[size_t(j)], taps[size_t(j * W + c)], v);
                ASSERT_EQ(got[size_t(c)], v) << "W " << W << " c " << c << (by_rows ? " rows" : " scalars");
            }
        }
    }
    // A band's sums over 12 frames, in double.
    const int32_t bins = 201;
    const std::vector<float> w = random(rng, bins, 1.0f), pf = random(rng, size_t(bins) * 12, 4.0f);
    alignas(32) static double power[201 * 12];
    // A float squared fits a double exactly, so the inputs carry no rounding of their own.
    for (size_t i = 0; i < pf.size(); ++i) power[i] = double(pf[i]) * double(pf[i]);
    double s[12];
    vek_ears_band12(w.data(), power, bins, s);
    for (int i = 0; i < 12; ++i) {
        double v = 0;
        for (int32_t k = 0; k < bins; ++k) v = std::fma(double(w[size_t(k)]), power[k * 12 + i], v);
        ASSERT_EQ(s[i], v) << i;
    }
    // Finishing a product's eight values, and the gated values.
    const std::vector<float> p = random(rng, 8, 2.0f), b = random(rng, 8, 1.0f), y0 = random(rng, 8, 1.0f);
    for (bool with_bias : {false, true})
        for (bool add : {false, true}) {
            // Starts again from y0 for each of the four combinations, since the kernel may add
            // onto what y holds.
            std::vector<float> y = y0;
            vek_ears_finish8(p.data(), with_bias ? b.data() : nullptr, add, y.data());
            for (int i = 0; i < 8; ++i) {
                float v = with_bias ? b[size_t(i)] + p[size_t(i)] : p[size_t(i)];
                if (add) v = v + y0[size_t(i)];
                ASSERT_EQ(y[size_t(i)], v) << i;
            }
        }
    alignas(32) float g[8], u[8];
    // Gates run from -14 to 10.5 in steps of 3.5, passing through 0 at i = 4.
    for (int i = 0; i < 8; ++i) g[i] = float(i - 4) * 3.5f, u[i] = 0.5f + float(i);
    float y[8];
    vek_ears_glu8(g, u, y);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(y[i], vek_ears_silu(g[i]) * u[i]) << i;
    // Ties the scalar function, which the line above trusts, to x / (1 + exp(-x)). At -200 the
    // exponential is near 7e86, beyond a float's range but fine in the double used here, and the
    // expected value is practically zero.
    for (float x : {0.0f, 1.0f, -3.0f, 20.0f, -200.0f}) EXPECT_NEAR(vek_ears_silu(x), x / (std::exp(-double(x)) + 1), 1e-6 + 1e-6 * std::fabs(x));
}
