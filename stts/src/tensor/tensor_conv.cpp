// Tensor operations: convolutions.
#include "tensor/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/per_thread.h"
#include "tensor/gemm.h"
#include "tensor/kernels.h"
#include "tensor/tensor_ops.h"

namespace stts::tensor {

using namespace detail;

// ---- convolutions ------------------------------------------------------------------------------------

Tensor conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias, Conv1dSpec spec) {
    if (x.rank() != 3 || weight.rank() != 3)
        fail("conv1d: input " + shape_text(x.shape()) + " and weight " + shape_text(weight.shape()) + " need three axes");
    const size_t batch = x.shape()[0], cin = x.shape()[1], len = x.shape()[2];
    const size_t cout = weight.shape()[0], cin_g = weight.shape()[1], kernel = weight.shape()[2];
    const size_t g = spec.groups;
    if (g == 0 || spec.stride == 0 || spec.dilation == 0) fail("conv1d: stride, dilation and groups must be at least 1");
    if (cin % g != 0 || cout % g != 0 || cin / g != cin_g)
        fail("conv1d: input " + shape_text(x.shape()) + ", weight " + shape_text(weight.shape()) + " and " +
             std::to_string(g) + " groups do not fit");
    if (bias) check_vector(*bias, cout, "conv1d bias");
    const size_t span = spec.dilation * (kernel == 0 ? 0 : kernel - 1) + 1;
    const size_t padded = len + 2 * spec.padding;
    if (kernel == 0 || padded < span) fail("conv1d: the input of length " + std::to_string(len) + " is shorter than the kernel");
    const size_t out_len = (padded - span) / spec.stride + 1;
    Tensor out = Tensor::uninitialized({batch, cout, out_len});
    const size_t cout_g = cout / g, taps = cin_g * kernel;
    const Tensor xc = x.contiguous(), wc = weight.contiguous();
    if (spec.stride == 1) {
        // Each tap's row of the product is the signal itself, shifted by the tap: no column matrix. Padding
        // takes a zero-padded copy of the signal.
        std::vector<size_t> offsets(taps);
        for (size_t c = 0; c < cin_g; ++c)
            for (size_t k = 0; k < kernel; ++k) offsets[c * kernel + k] = c * padded + k * spec.dilation;
        std::vector<float> padded_signal(spec.padding > 0 ? cin * padded : 0);
        for (size_t b = 0; b < batch; ++b) {
            const float* signal = xc.base() + b * cin * len;
            if (spec.padding > 0) {
                for (size_t c = 0; c < cin; ++c)
                    std::copy(signal + c * len, signal + (c + 1) * len,
                              padded_signal.data() + c * padded + spec.padding);
                signal = padded_signal.data();
            }
            for (size_t gi = 0; gi < g; ++gi)
                gemm_nn_rows(cout_g, out_len, taps, wc.base() + gi * cout_g * taps, taps, 1,
                             signal + gi * cin_g * padded, offsets.data(),
                             out.mutable_data() + (b * cout + gi * cout_g) * out_len, out_len);
        }
    } else {
        // Columns: (cin_g * kernel) rows by out_len columns, per batch and group.
        const auto cols = std::make_unique_for_overwrite<float[]>(taps * out_len);
        for (size_t b = 0; b < batch; ++b) {
            for (size_t gi = 0; gi < g; ++gi) {
                for (size_t c = 0; c < cin_g; ++c) {
                    const float* in = xc.base() + (b * cin + gi * cin_g + c) * len;
                    for (size_t k = 0; k < kernel; ++k) {
                        float* row = cols.get() + (c * kernel + k) * out_len;
                        const int64_t shift =
                            static_cast<int64_t>(k * spec.dilation) - static_cast<int64_t>(spec.padding);
                        // Output steps whose input lies inside the signal: [lo, hi).
                        const int64_t s = static_cast<int64_t>(spec.stride), n = static_cast<int64_t>(len);
                        int64_t lo = shift >= 0 ? 0 : (-shift + s - 1) / s;
                        int64_t hi = n - shift <= 0 ? 0 : (n - shift + s - 1) / s;
                        lo = std::min<int64_t>(lo, static_cast<int64_t>(out_len));
                        hi = std::clamp<int64_t>(hi, lo, static_cast<int64_t>(out_len));
                        std::fill(row, row + lo, 0.0f);
                        for (int64_t t = lo; t < hi; ++t) row[t] = in[t * s + shift];
                        std::fill(row + hi, row + out_len, 0.0f);
                    }
                }
                gemm_nn(cout_g, out_len, taps, wc.base() + gi * cout_g * taps, taps, 1, cols.get(), out_len,
                        out.mutable_data() + (b * cout + gi * cout_g) * out_len, out_len);
            }
        }
    }
    if (bias) {
        const Tensor bc = bias->contiguous();
        float* o = out.mutable_data();
        for (size_t b = 0; b < batch; ++b)
            for (size_t c = 0; c < cout; ++c)
                for (size_t t = 0; t < out_len; ++t) o[(b * cout + c) * out_len + t] += bc.base()[c];
    }
    return out;
}

namespace {

// A transposed convolution's columns, a buffer of the thread's kept between calls: fresh memory of this
// size would cost page faults at every call of a streaming decoder.
struct Columns {
    std::vector<float> floats;
};

}  // namespace

namespace {

// The output of a transposed convolution, checked, with each output channel at its bias (or 0).
struct TransposedOut {
    size_t batch, cin, len, cin_g, cout_g, kernel;
    Tensor out;
};

TransposedOut transposed_out(const Tensor& x, size_t cin_w, size_t cout_g, size_t kernel,
                             const std::optional<Tensor>& bias, ConvTranspose1dSpec spec, const std::string& weight_shape) {
    if (x.rank() != 3) fail("conv_transpose1d: input " + shape_text(x.shape()) + " and weight " + weight_shape + " need three axes");
    const size_t batch = x.shape()[0], cin = x.shape()[1], len = x.shape()[2];
    const size_t g = spec.groups;
    if (g == 0 || spec.stride == 0) fail("conv_transpose1d: stride and groups must be at least 1");
    if (cin_w != cin || cin % g != 0)
        fail("conv_transpose1d: input " + shape_text(x.shape()) + ", weight " + weight_shape + " and " +
             std::to_string(g) + " groups do not fit");
    const size_t cout = cout_g * g;
    if (bias) check_vector(*bias, cout, "conv_transpose1d bias");
    if (len == 0) fail("conv_transpose1d: an empty input");
    const int64_t full = static_cast<int64_t>((len - 1) * spec.stride + kernel);
    const int64_t out_signed = full - 2 * static_cast<int64_t>(spec.padding) + static_cast<int64_t>(spec.output_padding);
    if (out_signed < 0 || kernel == 0) fail("conv_transpose1d: the padding is larger than the output");
    const size_t out_len = static_cast<size_t>(out_signed);
    Tensor out = Tensor::uninitialized({batch, cout, out_len});
    const std::optional<Tensor> bc = bias ? std::optional<Tensor>(bias->contiguous()) : std::nullopt;
    float* o = out.mutable_data();
    for (size_t b = 0; b < batch; ++b)
        for (size_t c = 0; c < cout; ++c) std::fill_n(o + (b * cout + c) * out_len, out_len, bc ? bc->base()[c] : 0.0f);
    return TransposedOut{batch, cin, len, cin / g, cout_g, kernel, std::move(out)};
}

}  // namespace

Tensor conv_transpose1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                        ConvTranspose1dSpec spec) {
    if (weight.rank() != 3)
        fail("conv_transpose1d: input " + shape_text(x.shape()) + " and weight " + shape_text(weight.shape()) +
             " need three axes");
    TransposedOut d = transposed_out(x, weight.shape()[0], weight.shape()[1], weight.shape()[2], bias, spec,
                                     shape_text(weight.shape()));
    const size_t len = d.len, cin_g = d.cin_g, cout_g = d.cout_g, kernel = d.kernel, out_len = d.out.shape()[2];
    const Tensor xc = x.contiguous(), wc = weight.contiguous();
    // Per batch and group: columns len by (cout_g * kernel) = x^T (len by cin_g) times W (cin_g by
    // cout_g * kernel, as stored); then each input step's columns add into the output at its taps. When
    // the group's weights stay in the second-level cache, the input steps go in runs whose columns stay
    // there too.
    const size_t ck = cout_g * kernel;
    const bool small_weights = cin_g * ck * sizeof(float) <= 512 * 1024;
    // At least 6 steps to a run, never more than there are (clamp would need 6 <= len).
    const size_t run = ck == 0 || !small_weights ? len : std::min(std::max<size_t>(64 * 1024 / ck, 6), len);
    std::vector<float>& columns = vek_per_thread<Columns>().floats;
    if (columns.size() < run * ck) columns.resize(run * ck);
    float* const cols = columns.data();
    const int64_t s = static_cast<int64_t>(spec.stride), pad = static_cast<int64_t>(spec.padding);
    const int64_t out_signed = static_cast<int64_t>(out_len);
    for (size_t b = 0; b < d.batch; ++b) {
        for (size_t gi = 0; gi < spec.groups; ++gi) {
            if (cout_g == 0) continue;
            float* group_out = d.out.mutable_data() + (b * spec.groups + gi) * cout_g * out_len;
            for (size_t t0 = 0; t0 < len; t0 += run) {
                const size_t steps = std::min(run, len - t0);
                gemm_nn(steps, ck, cin_g, xc.base() + (b * d.cin + gi * cin_g) * len + t0, 1, len,
                        wc.base() + gi * cin_g * ck, ck, cols, ck);
                for (size_t c = 0; c < cout_g; ++c) {
                    for (size_t t = t0; t < t0 + steps; ++t) {
                        // Tap k of step t lands at t * stride + k - padding; only taps inside the output count.
                        const int64_t start = static_cast<int64_t>(t) * s - pad;
                        const int64_t k0 = std::max<int64_t>(0, -start);
                        const int64_t k1 = std::min<int64_t>(static_cast<int64_t>(kernel), out_signed - start);
                        if (k1 > k0)
                            add_run(cols + (t - t0) * ck + c * kernel + k0, group_out + c * out_len + start + k0,
                                    static_cast<size_t>(k1 - k0));
                    }
                }
            }
        }
    }
    return std::move(d.out);
}

Tensor conv_transpose1d_rows(const Tensor& weight, size_t groups) {
    if (weight.rank() != 3 || groups == 0 || weight.shape()[0] % groups != 0)
        fail("conv_transpose1d: a weight " + shape_text(weight.shape()) + " cannot have " + std::to_string(groups) +
             " groups");
    const size_t cin_g = weight.shape()[0] / groups, ck = weight.shape()[1] * weight.shape()[2];
    return weight.reshape({groups, cin_g, ck}).transpose(1, 2).contiguous();
}

Tensor conv_transpose1d_by_rows(const Tensor& x, const Tensor& rows, size_t kernel, const std::optional<Tensor>& bias,
                                ConvTranspose1dSpec spec) {
    const std::string weight_shape = shape_text(rows.shape()) + " of rows";
    if (rows.rank() != 3 || kernel == 0 || rows.shape()[1] % kernel != 0 || rows.shape()[0] != spec.groups)
        fail("conv_transpose1d: input " + shape_text(x.shape()) + ", weight " + weight_shape + ", kernel " +
             std::to_string(kernel) + " and " + std::to_string(spec.groups) + " groups do not fit");
    TransposedOut d = transposed_out(x, rows.shape()[2] * spec.groups, rows.shape()[1] / kernel, kernel, bias, spec,
                                     weight_shape);
    const size_t len = d.len, cin_g = d.cin_g, cout_g = d.cout_g, out_len = d.out.shape()[2];
    const Tensor xc = x.contiguous(), wc = rows.contiguous();
    // Per batch and group: columns (cout_g * kernel) by steps = the rows (cout_g * kernel by cin_g) times
    // x (cin_g by steps), the weight read in order; then each column row adds into the output at its tap.
    // The steps go in blocks whose columns stay in the second-level cache.
    const size_t ck = cout_g * kernel;
    // At least 16 steps to a block, never more than there are (clamp would need 16 <= len).
    const size_t block = ck == 0 ? len : std::min(std::max<size_t>((256 * 1024 / ck) / 16 * 16, 16), len);
    std::vector<float>& columns = vek_per_thread<Columns>().floats;  // kept between calls, as above
    if (columns.size() < block * ck) columns.resize(block * ck);
    float* const cols = columns.data();
    const int64_t s = static_cast<int64_t>(spec.stride), pad = static_cast<int64_t>(spec.padding);
    const int64_t out_n = static_cast<int64_t>(out_len);
    for (size_t b = 0; b < d.batch; ++b) {
        for (size_t gi = 0; gi < spec.groups; ++gi) {
            if (cout_g == 0) continue;
            float* group_out = d.out.mutable_data() + (b * spec.groups + gi) * cout_g * out_len;
            const float* group_x = xc.base() + (b * d.cin + gi * cin_g) * len;
            for (size_t t0 = 0; t0 < len; t0 += block) {
                const size_t steps = std::min(block, len - t0);
                gemm_nn(ck, steps, cin_g, wc.base() + gi * ck * cin_g, cin_g, 1, group_x + t0, len, cols, steps);
                // Tap k of step t lands at t * stride + k - padding; only taps inside the output count. The
                // taps go from the last stride's worth to the first, so each output position takes its
                // steps' products in the order of the steps, as conv_transpose1d adds them. Within a
                // stride's worth each position takes one product: the steps whose taps all land inside
                // the output go as one interleaved run, the others one by one.
                for (size_t c = 0; c < cout_g; ++c) {
                    float* o = group_out + c * out_len;
                    const float* channel_cols = cols + c * kernel * steps;  // tap j's row, from step t0
                    for (int64_t k = static_cast<int64_t>(kernel) - 1; k >= 0;) {
                        const int64_t k_lo = k / s * s;  // this stride's worth of taps: k_lo .. k
                        // Steps t with 0 <= t * stride + j - padding < out_len, for tap j.
                        const auto first = [&](int64_t j) {
                            return std::max<int64_t>(static_cast<int64_t>(t0), (pad - j + s - 1) / s);
                        };
                        const auto last = [&](int64_t j) {
                            const int64_t reach = out_n - 1 + pad - j;  // the last step's t * stride
                            return reach < 0 ? 0 : std::min<int64_t>(static_cast<int64_t>(t0 + steps), reach / s + 1);
                        };
                        int64_t lo = 0, hi = 0;  // the steps of the interleaved run
                        if (k - k_lo + 1 == s && first(k_lo) < last(k)) {
                            lo = first(k_lo);
                            hi = last(k);
                            interleave_add(static_cast<size_t>(s), o + lo * s + k_lo - pad,
                                           channel_cols + static_cast<size_t>(k_lo) * steps + (lo - t0), steps,
                                           static_cast<size_t>(hi - lo));
                        }
                        for (int64_t j = k_lo; j <= k; ++j) {
                            const float* col = channel_cols + static_cast<size_t>(j) * steps;
                            const int64_t f = first(j), l = last(j), from = static_cast<int64_t>(t0);
                            for (int64_t t = f; t < std::min(l, lo); ++t) o[t * s + j - pad] += col[t - from];
                            for (int64_t t = std::max(f, hi); t < l; ++t) o[t * s + j - pad] += col[t - from];
                        }
                        k = k_lo - 1;
                    }
                }
            }
        }
    }
    return std::move(d.out);
}

}  // namespace stts::tensor
