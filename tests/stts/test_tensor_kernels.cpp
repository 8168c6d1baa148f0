// The tensor layer's vector kernels against plain loops written here: runs of every length around the
// eight-float steps, added, interleaved, multiplied into sums and scaled sums, and the ELU.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tensor/kernels.h"

namespace {

std::vector<float> random(std::mt19937& rng, size_t n) {
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

}  // namespace

TEST(TensorKernels, RunsAgainstPlainLoops) {
    std::mt19937 rng(17);
    for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(16), size_t(23), size_t(64), size_t(100)}) {
        SCOPED_TRACE("n " + std::to_string(n));
        const std::vector<float> x = random(rng, n + 8), y0 = random(rng, n + 8);
        // Added: exact, and nothing past n is touched.
        std::vector<float> y = y0;
        stts::tensor::add_run(x.data(), y.data(), n);
        for (size_t i = 0; i < n + 8; ++i) ASSERT_EQ(y[i], i < n ? y0[i] + x[i] : y0[i]) << i;
        // A scaled sum: fused in the vector part, plain past it.
        y = y0;
        stts::tensor::axpy(0.75f, x.data(), y.data(), n);
        for (size_t i = 0; i < n; ++i) ASSERT_NEAR(y[i], y0[i] + 0.75 * x[i], 1e-6 * (1 + std::fabs(y0[i]))) << i;
        for (size_t i = n; i < n + 8; ++i) ASSERT_EQ(y[i], y0[i]);
        // A dot product in lanes: close to the sum in double.
        double want = 0;
        for (size_t i = 0; i < n; ++i) want += double(x[i]) * double(y0[i]);
        EXPECT_NEAR(stts::tensor::dot(x.data(), y0.data(), n), want, 1e-5 * (1 + double(n)));
        // ELU: x where x >= 0, alpha (e^x - 1) below.
        std::vector<float> o(n + 8, 5.0f);
        stts::tensor::elu_run(x.data(), o.data(), n, 0.7f);
        for (size_t i = 0; i < n; ++i)
            ASSERT_NEAR(o[i], x[i] >= 0 ? x[i] : 0.7 * std::expm1(double(x[i])), 1e-6) << i;
        EXPECT_EQ(o[n], 5.0f);
    }
}

TEST(TensorKernels, InterleavingRowsAgainstAPlainLoop) {
    std::mt19937 rng(19);
    for (size_t s : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(6), size_t(8)})
        for (size_t n : {size_t(0), size_t(5), size_t(8), size_t(17), size_t(40)}) {
            const size_t ld = n + 3;
            const std::vector<float> rows = random(rng, s * ld), out0 = random(rng, n * s + 4);
            std::vector<float> out = out0, want = out0;
            stts::tensor::interleave_add(s, out.data(), rows.data(), ld, n);
            for (size_t t = 0; t < n; ++t)
                for (size_t r = 0; r < s; ++r) want[t * s + r] += rows[r * ld + t];
            EXPECT_EQ(out, want) << "s " << s << " n " << n;
        }
}
