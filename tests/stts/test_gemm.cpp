// The voice engine's f32 matrix kernels against a plain double loop (within the rounding bound of a
// float sum of k products) and against OpenBLAS (kept here only as a reference), over shapes that hit
// every tile edge and cache block; a row's result does not depend on the rows beside it; nothing
// outside the output is written.
#include <cblas.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tensor/gemm.h"

namespace {

using namespace stts::tensor;

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// The exact sum of k products and the sum of their magnitudes (for the rounding bound).
struct Reference {
    std::vector<double> value, magnitude;
};

template <class A, class B>
Reference reference(size_t m, size_t n, size_t k, A a, B b) {
    Reference r{std::vector<double>(m * n), std::vector<double>(m * n)};
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j)
            for (size_t p = 0; p < k; ++p) {
                const double x = double(a(i, p)) * double(b(p, j));
                r.value[i * n + j] += x;
                r.magnitude[i * n + j] += std::fabs(x);
            }
    return r;
}

// A float sum of k products is within about k units of rounding of their magnitudes.
double bound(size_t k, double magnitude) { return double(k + 8) * std::ldexp(1.0, -23) * magnitude + 1e-30; }

constexpr float untouched = 12345.0f;
constexpr size_t spare = 3;  // columns beyond n in every output row, which must stay untouched

// Checks C (m rows of ldc = n + spare) against the reference and OpenBLAS's result (m x n).
void check(const std::vector<float>& c, const Reference& want, const std::vector<float>& blas, size_t m, size_t n,
           size_t k, const std::string& what) {
    for (size_t i = 0; i < m; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const double got = c[i * (n + spare) + j];
            const double limit = bound(k, want.magnitude[i * n + j]);
            ASSERT_NEAR(got, want.value[i * n + j], limit) << what << " at " << i << ", " << j;
            ASSERT_NEAR(got, blas[i * n + j], 2 * limit) << what << " against OpenBLAS at " << i << ", " << j;
        }
        for (size_t j = n; j < n + spare; ++j)
            ASSERT_EQ(c[i * (n + spare) + j], untouched) << what << " wrote past a row";
    }
}

struct Size {
    size_t m, n, k;
};

// Row tiles of 6 (A B) and 3 (A B^T), column tiles of 16 and 4, eight lanes along k, and blocks that
// split n (A B, small m and large k) and m (A B^T, large k).
const Size sizes[] = {
    {1, 1, 1},    {1, 37, 8},  {2, 5, 9},     {3, 4, 16},    {4, 9, 7},  {5, 15, 33}, {6, 16, 64}, {7, 17, 100},
    {13, 33, 31}, {12, 24, 1}, {1, 200, 700}, {70, 9, 1000}, {8, 24, 0}, {0, 5, 3},   {4, 0, 3},
    // one and two rows in wide tiles (64 and 32 columns) with narrow ones after them; a last row tile of 2
    {1, 64, 5},   {1, 150, 21}, {2, 32, 3},   {2, 101, 19},  {8, 130, 11},
};

TEST(SttsGemm, ProductsMatchTheReferenceAndOpenBlas) {
    // The three forms: A B (A m x k, B k x n), A^T B (A stored k x m, read through its strides) and A B^T
    // (B stored n x k); each with OpenBLAS's arguments and the element reads of the reference.
    struct Form {
        const char* name;
        bool a_transposed, b_transposed;
    };
    const Form forms[] = {{"A B", false, false}, {"A^T B", true, false}, {"A B^T", false, true}};
    uint32_t seed = 1;
    for (const Size& s : sizes) {
        const auto [m, n, k] = s;
        const std::vector<float> a = random_values(m * k, seed++), b = random_values(k * n, seed++);
        for (const Form& f : forms) {
            const std::string what =
                std::string(f.name) + " " + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k);
            std::vector<float> c(m * (n + spare), untouched);
            if (f.b_transposed)
                gemm_nt(m, n, k, a.data(), k, b.data(), k, c.data(), n + spare);
            else if (f.a_transposed)
                gemm_nn(m, n, k, a.data(), 1, m, b.data(), n, c.data(), n + spare);
            else
                gemm_nn(m, n, k, a.data(), k, 1, b.data(), n, c.data(), n + spare);
            std::vector<float> blas(m * n, 0.0f);
            const size_t lda = std::max<size_t>(f.a_transposed ? m : k, 1),
                         ldb = std::max<size_t>(f.b_transposed ? k : n, 1);
            if (m > 0 && n > 0 && k > 0)
                cblas_sgemm(CblasRowMajor, f.a_transposed ? CblasTrans : CblasNoTrans,
                            f.b_transposed ? CblasTrans : CblasNoTrans, int(m), int(n), int(k), 1.0f, a.data(),
                            int(lda), b.data(), int(ldb), 0.0f, blas.data(), int(n));
            const auto a_at = [&](size_t i, size_t p) { return f.a_transposed ? a[p * m + i] : a[i * k + p]; };
            const auto b_at = [&](size_t p, size_t j) { return f.b_transposed ? b[j * k + p] : b[p * n + j]; };
            check(c, reference(m, n, k, a_at, b_at), blas, m, n, k, what);
        }
    }
}

// B's rows at listed offsets into one signal, overlapping, as a convolution's taps read them.
TEST(SttsGemm, ListedRowsMatchTheReference) {
    uint32_t seed = 100;
    for (const Size& s : sizes) {
        const auto [m, n, k] = s;
        const std::vector<float> a = random_values(m * k, seed++);
        const std::vector<float> signal = random_values(k + 1 + n, seed++);
        std::vector<size_t> offsets(k);
        for (size_t p = 0; p < k; ++p) offsets[p] = (p * 7) % (k + 1);
        // OpenBLAS gets the same rows laid out one after another.
        std::vector<float> rows(k * n);
        for (size_t p = 0; p < k; ++p)
            for (size_t j = 0; j < n; ++j) rows[p * n + j] = signal[offsets[p] + j];
        std::vector<float> blas(m * n, 0.0f);
        if (m > 0 && n > 0 && k > 0)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(m), int(n), int(k), 1.0f, a.data(), int(k),
                        rows.data(), int(n), 0.0f, blas.data(), int(n));
        std::vector<float> c(m * (n + spare), untouched);
        gemm_nn_rows(m, n, k, a.data(), k, 1, signal.data(), offsets.data(), c.data(), n + spare);
        check(c,
              reference(
                  m, n, k, [&](size_t i, size_t p) { return a[i * k + p]; },
                  [&](size_t p, size_t j) { return signal[offsets[p] + j]; }),
              blas, m, n, k, "listed rows " + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(k));
    }
}

// Each output row is the same bits whether its row of A is multiplied alone or among others (the
// two-row step of a guided frame relies on it), and each column the same whether its row or column
// of B comes alone.
TEST(SttsGemm, RowsAndColumnsDoNotDependOnTheirNeighbours) {
    const size_t m = 11, n = 77, k = 203;  // a row alone goes in wide tiles, among others in narrow ones
    const std::vector<float> a = random_values(m * k, 7), b = random_values(k * n, 8);
    std::vector<float> all_nn(m * n), all_nt(m * n);
    gemm_nn(m, n, k, a.data(), k, 1, b.data(), n, all_nn.data(), n);
    gemm_nt(m, n, k, a.data(), k, b.data(), k, all_nt.data(), n);
    for (size_t i = 0; i < m; ++i) {
        std::vector<float> one(n);
        gemm_nn(1, n, k, a.data() + i * k, k, 1, b.data(), n, one.data(), n);
        EXPECT_EQ(one, std::vector<float>(all_nn.begin() + i * n, all_nn.begin() + (i + 1) * n)) << "A B row " << i;
        gemm_nt(1, n, k, a.data() + i * k, k, b.data(), k, one.data(), n);
        EXPECT_EQ(one, std::vector<float>(all_nt.begin() + i * n, all_nt.begin() + (i + 1) * n)) << "A B^T row " << i;
    }
    for (size_t j = 0; j < n; ++j) {
        std::vector<float> column(m);
        gemm_nt(m, 1, k, a.data(), k, b.data() + j * k, k, column.data(), 1);
        for (size_t i = 0; i < m; ++i) EXPECT_EQ(column[i], all_nt[i * n + j]) << "A B^T column " << j;
    }
}

}  // namespace
