// Tensor operations: element-wise, reductions and norms, products.
#include "tensor/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "tensor/gemm.h"
#include "tensor/kernels.h"
#include "tensor/tensor_ops.h"

namespace stts::tensor {

using namespace detail;

// ---- element-wise ------------------------------------------------------------------------------------

Tensor add(const Tensor& a, const Tensor& b) { return binary(a, b, "add", [](float x, float y) { return x + y; }); }
Tensor sub(const Tensor& a, const Tensor& b) { return binary(a, b, "sub", [](float x, float y) { return x - y; }); }
Tensor mul(const Tensor& a, const Tensor& b) { return binary(a, b, "mul", [](float x, float y) { return x * y; }); }
Tensor div(const Tensor& a, const Tensor& b) { return binary(a, b, "div", [](float x, float y) { return x / y; }); }
// Scales first and shifts second in one pass: with m = 2 and a = 1, an element of 3 becomes 7.
Tensor affine(const Tensor& x, float m, float a) {
    return unary(x, [m, a](float v) { return v * m + a; });
}
Tensor add_scalar(const Tensor& x, float v) {
    return unary(x, [v](float e) { return e + v; });
}
Tensor mul_scalar(const Tensor& x, float v) {
    return unary(x, [v](float e) { return e * v; });
}
Tensor sqr(const Tensor& x) { return unary(x, [](float v) { return v * v; }); }
Tensor sqrt(const Tensor& x) { return unary(x, [](float v) { return std::sqrt(v); }); }
// Nothing is clamped: an element of zero gives infinity and a negative one gives NaN, by the usual
// float rules.
Tensor rsqrt(const Tensor& x) { return unary(x, [](float v) { return 1.0f / std::sqrt(v); }); }
Tensor exp(const Tensor& x) { return unary(x, [](float v) { return std::exp(v); }); }
Tensor cos(const Tensor& x) { return unary(x, [](float v) { return std::cos(v); }); }
Tensor sin(const Tensor& x) { return unary(x, [](float v) { return std::sin(v); }); }
Tensor tanh(const Tensor& x) { return unary(x, [](float v) { return std::tanh(v); }); }
Tensor sigmoid(const Tensor& x) { return unary(x, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); }
// One division instead of v times sigmoid(v). For v = -100 the exponential overflows to infinity
// and the quotient comes out as zero, which is the right limit.
Tensor silu(const Tensor& x) { return unary(x, [](float v) { return v / (1.0f + std::exp(-v)); }); }
Tensor elu(const Tensor& x, float alpha) {
    Tensor out = Tensor::uninitialized(x.shape());
    for_rows(x, out.mutable_data(), [&](const float* in, float* o, size_t n) { elu_run(in, o, n, alpha); });
    return out;
}

// Joins head and elu(x) along the last axis without building elu(x) as a tensor of its own; head
// is copied unactivated. With head {1, 2, 3} and x {1, 2, 5} the result is {1, 2, 8}.
Tensor cat_elu(const Tensor& head, const Tensor& x, float alpha) {
    if (head.rank() != 3 || x.rank() != 3 || head.shape()[0] != x.shape()[0] || head.shape()[1] != x.shape()[1])
        fail("cat_elu: " + shape_text(head.shape()) + " does not match " + shape_text(x.shape()));
    const size_t rows = x.shape()[0] * x.shape()[1], g = head.shape()[2], n = x.shape()[2];
    Tensor out = Tensor::uninitialized({x.shape()[0], x.shape()[1], g + n});
    out.slice_set(head, 2, 0);
    if (n == 0 || rows == 0) return out;
    // x's rows come in order, one or several at a time; each goes behind its head's g values.
    float* o = out.mutable_data() + g;
    // The output pointer for_rows passes is ignored, because it moves on by x's values alone,
    // while a row here is g + n long. With g = 3 and n = 5, o starts at 3 and then goes to 11. The
    // count is a whole number of rows: all of them for a contiguous x, one for a view read in
    // place.
    for_rows(x, out.mutable_data(), [&](const float* in, float*, size_t count) {
        for (size_t done = 0; done < count; done += n, o += g + n) elu_run(in + done, o, n, alpha);
    });
    return out;
}
Tensor gelu_erf(const Tensor& x) {
    // erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7), several times faster than erf.
    return unary(x, [](float v) {
        // The result is 0.5 * v * (1 + erf(v / sqrt(2))); this factor is 1 / sqrt(2).
        const float z = v * 0.70710678118654752f;
        // The approximation holds for arguments from zero up, so it runs on the magnitude. erf is
        // odd, and the last line gives the sign back by negating e for a negative z.
        const float a = std::fabs(z);
        const float t = 1.0f / (1.0f + 0.3275911f * a);
        const float poly = t * (0.254829592f + t * (-0.284496736f + t * (1.421413741f + t * (-1.453152027f + t * 1.061405429f))));
        const float e = 1.0f - poly * std::exp(-a * a);
        return 0.5f * v * (1.0f + (z < 0 ? -e : e));
    });
}
Tensor neg(const Tensor& x) { return unary(x, [](float v) { return -v; }); }

// ---- reductions and norms ----------------------------------------------------------------------------

Tensor sum(const Tensor& x, size_t axis, bool keepdim) {
    // Must come before the shape is indexed by axis below.
    check_axis(x, axis, "sum");
    // The index formula in the loops assumes dense row-major data, which a view need not have.
    const Tensor c = x.contiguous();
    // Views x as outer * n * inner. For shape {2, 3, 4} and axis 1 these are 2, 3 and 4, and
    // element (a, k, i) lies at (a * 3 + k) * 4 + i.
    size_t outer = 1, inner = 1;
    for (size_t i = 0; i < axis; ++i) outer *= x.shape()[i];
    for (size_t i = axis + 1; i < x.rank(); ++i) inner *= x.shape()[i];
    const size_t n = x.shape()[axis];
    Shape shape = x.shape();
    // For {2, 3, 4} and axis 1 the result is {2, 1, 4} with keepdim and {2, 4} without; the
    // element count is the same, so the loops serve both.
    if (keepdim) shape[axis] = 1;
    else shape.erase(shape.begin() + static_cast<long>(axis));
    // Has to start at zero, since the loops accumulate into it; summing over an axis of length
    // zero therefore gives zeros.
    Tensor out = Tensor::zeros(shape);
    float* o = out.mutable_data();
    const float* in = c.base();
    for (size_t a = 0; a < outer; ++a)
        for (size_t k = 0; k < n; ++k)
            for (size_t i = 0; i < inner; ++i) o[a * inner + i] += in[(a * n + k) * inner + i];
    return out;
}

Tensor softmax_last(const Tensor& x) {
    if (x.rank() == 0) fail("softmax: a tensor of rank 0");
    const Tensor c = x.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    const size_t n = x.shape().back();
    // An empty last axis would otherwise mean a division by zero below.
    if (n == 0) return out;
    const size_t rows = c.numel() / n;
    const float* in = c.base();
    float* o = out.mutable_data();
    for (size_t r = 0; r < rows; ++r) {
        const float* row = in + r * n;
        float* dst = o + r * n;
        // Subtracting the row's maximum leaves the ratios unchanged and keeps each exponent at or
        // below zero, so exp cannot overflow for finite input, and total is at least 1. A row
        // {1000, 1001} becomes {exp(-1), 1}, then about {0.27, 0.73}.
        const float m = *std::max_element(row, row + n);
        float total = 0;
        for (size_t i = 0; i < n; ++i) total += dst[i] = std::exp(row[i] - m);
        const float inv = 1.0f / total;
        for (size_t i = 0; i < n; ++i) dst[i] *= inv;
    }
    return out;
}

Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
    if (x.rank() == 0) fail("layer_norm: a tensor of rank 0");
    const size_t n = x.shape().back();
    // The inner loop indexes weight and bias by position in the row, so both need exactly n
    // values.
    check_vector(weight, n, "layer_norm weight");
    check_vector(bias, n, "layer_norm bias");
    const Tensor c = x.contiguous(), w = weight.contiguous(), b = bias.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    if (n == 0) return out;
    const size_t rows = c.numel() / n;
    for (size_t r = 0; r < rows; ++r) {
        const float* row = c.base() + r * n;
        float* dst = out.mutable_data() + r * n;
        // Mean and variance are summed in double, so that long rows don't pile up float rounding.
        double mean = 0;
        for (size_t i = 0; i < n; ++i) mean += row[i];
        mean /= static_cast<double>(n);
        double var = 0;
        for (size_t i = 0; i < n; ++i) var += (row[i] - mean) * (row[i] - mean);
        // Divides by n, not n - 1. A row {1, 3} has mean 2 and variance 1, and so becomes about
        // {-1, 1} before weight and bias.
        var /= static_cast<double>(n);
        // A positive eps inside the root keeps the factor finite for a row of equal values, whose
        // variance is zero.
        const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
        const float m = static_cast<float>(mean);
        for (size_t i = 0; i < n; ++i) dst[i] = (row[i] - m) * inv * w.base()[i] + b.base()[i];
    }
    return out;
}

Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps) {
    if (x.rank() == 0) fail("rms_norm: a tensor of rank 0");
    const size_t n = x.shape().back();
    check_vector(weight, n, "rms_norm weight");
    const Tensor c = x.contiguous(), w = weight.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    if (n == 0) return out;
    const size_t rows = c.numel() / n;
    for (size_t r = 0; r < rows; ++r) {
        const float* row = c.base() + r * n;
        float* dst = out.mutable_data() + r * n;
        double ss = 0;
        // Widened before multiplying, so that the square itself is taken in double and a large
        // float cannot overflow it.
        for (size_t i = 0; i < n; ++i) ss += double(row[i]) * row[i];
        // Unlike layer_norm, no mean is subtracted. For {3, 4} the mean square is 12.5, so the row
        // becomes about {0.85, 1.13} before the weight.
        const float inv = static_cast<float>(1.0 / std::sqrt(ss / static_cast<double>(n) + eps));
        for (size_t i = 0; i < n; ++i) dst[i] = row[i] * inv * w.base()[i];
    }
    return out;
}

// ---- products ----------------------------------------------------------------------------------------

Tensor matmul(const Tensor& a, const Tensor& b, bool transpose_b) {
    if (a.rank() < 2 || b.rank() < 2) fail("matmul: both operands need two axes");
    // The product is (m x k) by (k x n), with n and k swapped in b's shape when transpose_b is
    // set: a {8, 2, 3} and a transposed b {5, 3} give {8, 2, 5}.
    const size_t m = a.shape()[a.rank() - 2], k = a.shape()[a.rank() - 1];
    const size_t bk = transpose_b ? b.shape()[b.rank() - 1] : b.shape()[b.rank() - 2];
    const size_t n = transpose_b ? b.shape()[b.rank() - 2] : b.shape()[b.rank() - 1];
    if (bk != k) fail("matmul: " + shape_text(a.shape()) + " and " + shape_text(b.shape()) + (transpose_b ? " (transposed)" : ""));
    const Shape lead(a.shape().begin(), a.shape().end() - 2);
    const Shape blead(b.shape().begin(), b.shape().end() - 2);
    // Only b may be repeated over the batches. Leading axes that are all 1 count as a single
    // matrix too, and the result takes its batch axes from a alone.
    const bool shared_b = blead.empty() || product(blead, "matmul") == 1;
    if (!shared_b && blead != lead) fail("matmul: batch axes " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    Shape shape = lead;
    shape.push_back(m);
    shape.push_back(n);
    Tensor out = Tensor::uninitialized(shape);
    const size_t batches = product(lead, "matmul");
    // k is left out of this test: with k == 0 the result still has m * n elements per batch to
    // fill.
    if (m == 0 || n == 0 || batches == 0) return out;
    const Tensor ac = a.contiguous();
    if (shared_b) {
        // One matrix for every batch: read it in place when either of its axes is contiguous (a transposed
        // view is the other product's operand as stored). Its element (p, j) of the k x n product operand
        // is at p * kstride + j * nstride.
        const int64_t rs = b.strides()[b.rank() - 2], cs = b.strides()[b.rank() - 1];
        // A plain {3, 5} matrix has strides {5, 1}, so nstride is 1 and gemm_nn takes it with row
        // step 5. A {3, 5} view of a stored {5, 3} matrix has strides {1, 3}, so kstride is 1 and
        // gemm_nt takes it with row step 3.
        const int64_t kstride = transpose_b ? cs : rs, nstride = transpose_b ? rs : cs;
        if (nstride == 1 || kstride == 1) {
            for (size_t i = 0; i < batches; ++i) {
                const float* A = ac.base() + i * m * k;
                float* C = out.mutable_data() + i * m * n;
                if (nstride == 1)
                    gemm_nn(m, n, k, A, k, 1, b.base(), static_cast<size_t>(kstride), C, n);
                else
                    gemm_nt(m, n, k, A, k, b.base(), static_cast<size_t>(nstride), C, n);
            }
            return out;
        }
    }
    // Reached with a matrix per batch, or when neither stride is 1. The dense layout fixes the row
    // step: k for a transposed b, n otherwise.
    const Tensor bc = b.contiguous();
    for (size_t i = 0; i < batches; ++i) {
        const float* A = ac.base() + i * m * k;
        const float* B = bc.base() + (shared_b ? 0 : i * k * n);
        float* C = out.mutable_data() + i * m * n;
        if (transpose_b)
            gemm_nt(m, n, k, A, k, B, k, C, n);
        else
            gemm_nn(m, n, k, A, k, 1, B, n, C, n);
    }
    return out;
}

// The weight is {outputs, inputs}, which is why the transposed product fits it as stored. Leading
// axes of x are flattened into rows: x {2, 7, 3} with weight {5, 3} runs 14 rows and gives {2, 7,
// 5}.
Tensor linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias) {
    if (weight.rank() != 2) fail("linear: the weight needs two axes, not " + shape_text(weight.shape()));
    if (x.rank() == 0) fail("linear: a tensor of rank 0");
    const size_t out_n = weight.shape()[0], in_n = weight.shape()[1];
    if (x.shape().back() != in_n) fail("linear: " + shape_text(x.shape()) + " by a weight " + shape_text(weight.shape()));
    if (bias) check_vector(*bias, out_n, "linear bias");
    Shape shape = x.shape();
    shape.back() = out_n;
    Tensor out = Tensor::uninitialized(shape);
    // With no inputs the row count cannot be had from numel, so it comes from the leading axes: x
    // {4, 0} still has 4 rows.
    const size_t rows = in_n == 0 ? product(Shape(x.shape().begin(), x.shape().end() - 1), "linear") : x.numel() / in_n;
    if (rows > 0 && out_n > 0) {  // no inputs give zeros
        const Tensor xc = x.contiguous(), wc = weight.contiguous();
        gemm_nt(rows, out_n, in_n, xc.base(), in_n, wc.base(), in_n, out.mutable_data(), out_n);
    }
    // Added in place, so it has to follow the product that fills out.
    if (bias && rows > 0) {
        const Tensor b = bias->contiguous();
        float* o = out.mutable_data();
        for (size_t r = 0; r < rows; ++r)
            for (size_t j = 0; j < out_n; ++j) o[r * out_n + j] += b.base()[j];
    }
    return out;
}

}  // namespace stts::tensor
