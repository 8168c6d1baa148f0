// The speech detector's kernels against plain loops written here, bit for bit: each sum is fused in the
// order its kernel keeps (one chain a column with four columns, even and odd inputs with two, inputs
// by their remainder mod 4 with one).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vad/vad_kernels.h"
#include "maker/maker.h"

namespace {

// A single-precision fused multiply-add as the processor does it (mingw's std::fma on floats is not
// always rounded once).
float fused(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

// Row r's product with column x in the kernels' orders: `chains` sums, input i going to chain i mod
// chains while whole rounds of them remain and to chain 0 after; chain 0 starts at the bias.
float plain_row(const std::vector<float>& W, int k, int r, float bias, const float* x, int chains) {
    float c[4] = {bias, 0.0f, 0.0f, 0.0f};
    const int whole = k / chains * chains;
    for (int i = 0; i < k; ++i) {
        float& a = c[i < whole ? i % chains : 0];
        a = fused(W[size_t(r) * size_t(k) + size_t(i)], x[i], a);
    }
    if (chains == 4) return (c[0] + c[1]) + (c[2] + c[3]);
    if (chains == 2) return c[0] + c[1];
    return c[0];
}

}  // namespace

TEST(VadKernels, ProductsOfAnyColumnCountAgainstPlainSums) {
    maker_rng rng(13);
    struct shape {
        int rows, k, k2;
    };
    for (const shape s : {shape{8, 4, 0}, shape{13, 7, 0}, shape{129, 24, 0}, shape{20, 5, 3}}) {
        const int k = s.k + s.k2;
        const std::vector<float> w = maker_random(rng, int64_t(s.rows) * s.k, 1.0f),
                                 w2 = maker_random(rng, int64_t(s.rows) * std::max(s.k2, 1), 1.0f),
                                 b1 = maker_random(rng, s.rows, 1.0f), b2 = maker_random(rng, s.rows, 1.0f);
        const vek_vad::packed p = vek_vad_pack(w.data(), s.rows, s.k, s.k2 ? w2.data() : nullptr, s.k2, b1.data(),
                                               s.k2 ? b2.data() : nullptr);
        ASSERT_EQ(p.rows8 % 8, 0);
        // The joined table, row-major, and each row's bias.
        std::vector<float> W(size_t(s.rows) * size_t(k));
        std::vector<float> bias(size_t(p.rows8), 0.0f);
        for (int r = 0; r < s.rows; ++r) {
            for (int i = 0; i < s.k; ++i) W[size_t(r * k + i)] = w[size_t(r * s.k + i)];
            for (int i = 0; i < s.k2; ++i) W[size_t(r * k + s.k + i)] = w2[size_t(r * s.k2 + i)];
            bias[size_t(r)] = b1[size_t(r)] + (s.k2 ? b2[size_t(r)] : 0.0f);
        }
        for (int cols = 1; cols <= 5; ++cols) {
            SCOPED_TRACE("rows " + std::to_string(s.rows) + " k " + std::to_string(k) + " cols " + std::to_string(cols));
            const int xs = k + 3, ys = p.rows8 + 5;
            const std::vector<float> x = maker_random(rng, int64_t(cols) * xs, 1.0f);
            std::vector<float> y(size_t(cols) * size_t(ys), -9.0f);
            vek_vad_matmul_cols(p, x.data(), xs, cols, y.data(), ys);
            const int chains = cols == 4 ? 1 : cols == 2 ? 2 : 4;
            for (int t = 0; t < cols; ++t) {
                for (int r = 0; r < s.rows; ++r)
                    ASSERT_EQ(y[size_t(t * ys + r)], plain_row(W, k, r, bias[size_t(r)], x.data() + t * xs, chains))
                        << "column " << t << " row " << r;
                for (int r = s.rows; r < p.rows8; ++r) EXPECT_EQ(y[size_t(t * ys + r)], 0.0f) << "padding row " << r;
                for (int r = p.rows8; r < ys; ++r) EXPECT_EQ(y[size_t(t * ys + r)], -9.0f) << "past the rows " << r;
            }
        }
    }
}
