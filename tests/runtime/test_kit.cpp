// The model kit: numeric helpers against plain double references, and the shape check's reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/kit.h"

// Feeds fixed or seeded inputs to the kit's functions and compares the results with the same
// formulas worked out in double through the standard library. The exponentials come first, in
// exact, Taylor, eight-lane float and four-lane double forms, because their limits and their
// handling of odd input need the closest look. Norm, softmax and rotation follow on seeded random
// vectors. The last test fills in a tensor header without data and reads the error texts back. No
// test leaves state for another.
TEST(Kit, ExponentialsFollowDoublePrecision) {
    for (float x : {-200.0f, -150.0f, -20.5f, -1.0f, -1e-7f, 0.0f, 1e-7f, 0.5f, 3.25f, 40.0f, 88.0f}) {
        const double want = std::exp(double(x));
        EXPECT_EQ(vek_exp_exact(x), float(want)) << x;
        // The argument is held to -150..90 before the reference is taken, so for x = -200 the
        // expected value is exp(-150), about 7e-66. A float cannot hold that, and the added 1e-45
        // lets a result of 0 pass where the relative part alone would refuse it.
        const double clamped = std::exp(std::min(std::max(double(x), -150.0), 90.0));
        EXPECT_NEAR(vek_exp_taylor(x), clamped, std::abs(clamped) * 2e-7 + 1e-45) << x;
    }
    EXPECT_NEAR(vek_silu_taylor(2.0f), 2.0 / (1.0 + std::exp(-2.0)), 1e-6);
    EXPECT_NEAR(vek_sigmoid_taylor(-3.0f), 1.0 / (1.0 + std::exp(3.0)), 1e-7);
    EXPECT_NEAR(vek_silu_exact(-1.5f), -1.5 / (1.0 + std::exp(1.5)), 1e-7);
}

// The eight-lane float exponential: under 1e-7 relative over its range (every 61st float here), exactly
// 1 at 0, 0 below the range, finite at its top.
TEST(Kit, FloatExponentialKeepsItsBound) {
    auto exp8 = [](const float* in, float* out) { _mm256_storeu_ps(out, vek_exp_float8(_mm256_loadu_ps(in))); };
    double worst = 0;
    float in[8], out[8];
    int filled = 0;
    auto check = [&] {
        exp8(in, out);
        // Lanes past `filled` still hold arguments of an earlier batch, so they are computed but
        // not judged.
        for (int j = 0; j < filled; ++j) {
            const double want = std::exp(double(in[j]));
            worst = std::max(worst, std::abs(double(out[j]) - want) / want);
        }
        filled = 0;
    };
    // Bit patterns walk the floats in order of size: the negative ones down from -0, the positive up.
    auto bits = [](float f) {
        uint32_t b;
        std::memcpy(&b, &f, 4);
        return b;
    };
    for (const float end : {-87.33654f, 88.37626f}) {
        for (uint32_t b = bits(end < 0 ? -0.0f : 0.0f); b <= bits(end); b += 61) {
            std::memcpy(&in[filled++], &b, 4);
            if (filled == 8) check();
        }
        // Steps of 61 can jump over the end of the range, so it is added by hand. There is room
        // for it, since check() empties the batch as soon as it holds eight.
        in[filled++] = end;
        check();
    }
    EXPECT_LT(worst, 1e-7);
    // Lanes 1 and 2 stand on either side of the lower limit, lanes 4 and 5 at and beyond the upper
    // one, so a clamp that is slightly off shows in a single lane.
    const float edges[8] = {0.0f, -87.33654f, -87.3366f, -200.0f, 88.37626f, 1000.0f, -1e-7f, 1.0f};
    exp8(edges, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_GE(out[1], 1.17549435e-38f);  // the lowest argument still gives a normal float
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_TRUE(std::isfinite(out[4]) && std::isfinite(out[5]));
    EXPECT_EQ(out[5], out[4]);  // held at the top of the range
    const float top = out[4];
    EXPECT_NEAR(out[6], 1.0 - 1e-7, 1e-7);
    EXPECT_NEAR(out[7], std::exp(1.0), 3e-7);
    // Infinities and NaN: -inf gives 0, +inf the top, and NaN no NaN (it falls to the bottom of the range).
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const float odd[8] = {-inf, inf, nan, -nan, 0.0f, 0.0f, 0.0f, 0.0f};
    exp8(odd, out);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], top);
    // The bound lies just above the smallest normal float, so both 0 and the lowest result pass. A
    // NaN fails, because its comparisons are false.
    for (int j : {2, 3}) EXPECT_TRUE(out[j] >= 0.0f && out[j] < 1.2e-38f) << j;
}

// The double exponential: one value and four lanes agree bit for bit, at the clamps and beyond them too;
// NaN is clamped like -150 instead of reaching an integer conversion.
TEST(Kit, ExponentialPartsOneValueAndFourLanesAgree) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const double ys[] = {-inf, -1e300, -151.0, -150.0, -3.5, -1e-12, 0.0, 1e-12, 0.7, 40.0, 90.0, 91.0, inf, nan, -nan};
    for (bool minus_one : {false, true})
        for (size_t i = 0; i < std::size(ys); i += 4) {
            double in[4], out[4];
            // There are 15 values, so the last group of four runs one past the end and repeats the
            // last value instead.
            for (size_t k = 0; k < 4; ++k) in[k] = ys[std::min(i + k, std::size(ys) - 1)];
            _mm256_storeu_pd(out, vek_exp_parts4(_mm256_loadu_pd(in), minus_one));
            for (size_t k = 0; k < 4; ++k) {
                const double one = vek_exp_parts(in[k], minus_one);
                // Comparing bytes tells +0 from -0, which == would not. Two equal NaNs would pass
                // it, hence the separate check below.
                EXPECT_EQ(std::memcmp(&one, &out[k], sizeof one), 0) << in[k] << " " << one << " " << out[k];
                EXPECT_FALSE(std::isnan(one)) << in[k];
            }
        }
    EXPECT_EQ(vek_exp_parts(nan, false), vek_exp_parts(-150.0, false));
    EXPECT_NEAR(vek_exp_parts(-150.0, false), std::exp(-150.0), 1e-14 * std::exp(-150.0));
    EXPECT_NEAR(vek_exp_parts(inf, true), std::expm1(90.0), 1e-14 * std::exp(90.0));
}

TEST(Kit, NormsRotationAndSoftmaxMatchPlainReferences) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    // The lengths include whole multiples of eight and ones that leave a rest, such as 333 = 41 *
    // 8 + 5, so a loop over lanes and its tail both get work.
    for (int n : {1, 2, 7, 64, 333}) {
        std::vector<float> x(n), w(n), y(n), z(n);
        for (int i = 0; i < n; ++i) x[i] = u(rng), w[i] = u(rng);
        double ss = 0;
        for (float v : x) ss += double(v) * v;
        const double s = 1.0 / std::sqrt(ss / n + 1e-6);
        vek_rms_norm(x.data(), w.data(), y.data(), n, 1e-6f);
        vek_rms_norm_fma(x.data(), w.data(), z.data(), n, 1e-6f);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(y[i], s * x[i] * w[i], 1e-5 * (1 + std::abs(s * x[i] * w[i]))) << n;
            EXPECT_NEAR(z[i], s * x[i] * w[i], 1e-5 * (1 + std::abs(s * x[i] * w[i]))) << n;
        }
        std::vector<float> sc(x);
        vek_softmax_exact(sc.data(), n);
        double mx = -1e30, sum = 0;
        for (float v : x) mx = std::max(mx, double(v));
        // Subtracting the maximum makes the largest exponent 0, so the sum is at least 1 and
        // nothing overflows.
        for (float v : x) sum += std::exp(v - mx);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(sc[i], std::exp(x[i] - mx) / sum, 1e-6);
    }
    const int half = 5;
    std::vector<float> v(2 * half), cs(half), sn(half), orig;
    for (int i = 0; i < 2 * half; ++i) v[i] = u(rng);
    for (int i = 0; i < half; ++i) cs[i] = std::cos(0.3f * i), sn[i] = std::sin(0.3f * i);
    orig = v;
    // The rotation overwrites v, so the expected values come from the copy in orig. Value i pairs
    // with value i + 5, and pair 0 has angle 0 and stays as it was.
    vek_rotate_half(v.data(), half, cs.data(), sn.data());
    for (int i = 0; i < half; ++i) {
        EXPECT_NEAR(v[i], double(orig[i]) * cs[i] - double(orig[i + half]) * sn[i], 1e-6);
        EXPECT_NEAR(v[i + half], double(orig[i]) * sn[i] + double(orig[i + half]) * cs[i], 1e-6);
    }
}

TEST(Kit, ShapeCheckKeepsTheFirstReasonNamingTheTable) {
    vek_tensor t;
    t.name = "blk.0.attn_q.weight";
    t.type = VEK_TYPE_F32;
    t.ne[0] = 8, t.ne[1] = 4, t.ne[2] = 1, t.ne[3] = 1;
    vek_shape_check c;
    EXPECT_TRUE(c.mat(&t, 8, 4));
    EXPECT_TRUE(c.f32(&t, 32));
    EXPECT_TRUE(c.ok());
    EXPECT_FALSE(c.mat(&t, 8, 5));
    EXPECT_FALSE(c.f32(&t, 31));
    // The failed f32 call came second and did not replace this text. A check that has failed keeps
    // its error, so each case below starts with a new one.
    EXPECT_EQ(c.error, "blk.0.attn_q.weight is 8 x 4, not 8 x 5");
    vek_shape_check d;
    EXPECT_FALSE(d.f32(&t, 31));
    EXPECT_EQ(d.error, "blk.0.attn_q.weight has 32 values, not 31");
    vek_shape_check e;
    EXPECT_FALSE(e.mat(nullptr, 1, 1));
    EXPECT_EQ(e.error, "a table is missing");
    // Zero stands for "not set yet": the first call to same() stores 64 here and passes, and the
    // second finds 64 where it was given 32.
    int32_t width = 0;
    vek_shape_check g;
    EXPECT_TRUE(g.same(width, 64, "head width"));
    EXPECT_FALSE(g.same(width, 32, "head width"));
    EXPECT_EQ(g.error, "head width differs between layers");
    // A second layer makes the table no matrix, so the reason is its shape and not a size
    // mismatch.
    t.ne[2] = 2;
    vek_shape_check h;
    EXPECT_FALSE(h.mat(&t, -1, -1));
    EXPECT_EQ(h.error, "blk.0.attn_q.weight has a bad shape");

    EXPECT_TRUE(vek_all_rows(nullptr).empty());
}
