// Tensor operations: attention.
#include "tensor/tensor.h"

#include <algorithm>
#include <cmath>

#include "tensor/gemm.h"
#include "tensor/kernels.h"
#include "tensor/tensor_ops.h"

namespace stts::tensor {

using namespace detail;

// ---- attention ---------------------------------------------------------------------------------------

Tensor rope_interleaved(const Tensor& x, const Tensor& cos_t, const Tensor& sin_t) {
    if (x.rank() != 4) fail("rope: the input needs four axes, not " + shape_text(x.shape()));
    const size_t b = x.shape()[0], h = x.shape()[1], t = x.shape()[2], d = x.shape()[3];
    if (cos_t.rank() != 2 || sin_t.shape() != cos_t.shape())
        fail("rope: tables " + shape_text(cos_t.shape()) + " and " + shape_text(sin_t.shape()));
    const size_t half = cos_t.shape()[1];
    // Equality with twice the table width also refuses an odd d. The tables may have more rows
    // than t; the extra rows are not read.
    if (d != 2 * half || cos_t.shape()[0] < t)
        fail("rope: tables " + shape_text(cos_t.shape()) + " do not fit " + shape_text(x.shape()));
    // The loops below step through raw pointers in row-major order, so a transposed or narrowed
    // view has to be packed first.
    const Tensor xc = x.contiguous(), cc = cos_t.contiguous(), sc = sin_t.contiguous();
    Tensor out = Tensor::uninitialized(x.shape());
    const float* in = xc.base();
    float* o = out.mutable_data();
    for (size_t i = 0; i < b * h; ++i)
        for (size_t p = 0; p < t; ++p) {
            const float* row = in + (i * t + p) * d;
            float* dst = o + (i * t + p) * d;
            // Position p always takes table row p, counted from 0 in every batch and head. For
            // input that starts later in a sequence, the caller must pass tables that begin at
            // that position.
            const float* c = cc.base() + p * half;
            const float* s = sc.base() + p * half;
            for (size_t j = 0; j < half; ++j) {
                const float x0 = row[2 * j], x1 = row[2 * j + 1];
                // A quarter turn (cos 0, sin 1) takes the pair (1, 0) to (0, 1).
                dst[2 * j] = x0 * c[j] - x1 * s[j];
                dst[2 * j + 1] = x1 * c[j] + x0 * s[j];
            }
        }
    return out;
}

// Scaled dot-product attention for one query position per batch: scores for every head and key go
// into w, a softmax turns each head's row into weights, and the weighted values add up in the
// output.
Tensor decode_attention(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                        float scale) {
    if (q.rank() != 4 || k.rank() != 4 || v.rank() != 4 || q.shape()[1] != 1 || k.shape() != v.shape() ||
        q.shape()[0] != k.shape()[0] || q.shape()[2] != k.shape()[2] || q.shape()[3] != k.shape()[3])
        fail("decode attention: q " + shape_text(q.shape()) + ", k " + shape_text(k.shape()) + ", v " +
             shape_text(v.shape()));
    const size_t b = q.shape()[0], f = k.shape()[1], h = q.shape()[2], d = q.shape()[3];
    std::optional<Tensor> m;
    if (mask) {
        // Only the element count is checked, so a mask shaped (1, F) passes too. The same F values
        // serve every batch and head.
        if (mask->numel() != f) fail("decode attention: a mask of " + shape_text(mask->shape()) + " for " + std::to_string(f) + " keys");
        m = mask->contiguous();
    }
    const Tensor qc = q.contiguous();
    // Each key's and value's head must be a contiguous run of d floats (a view of the buffers is).
    const Tensor kc = k.strides()[3] == 1 ? k : k.contiguous();
    const Tensor vc = v.strides()[3] == 1 ? v : v.contiguous();
    // Must start at zero: the values are accumulated into it, and with no keys it is returned as
    // it stands.
    Tensor out = Tensor::zeros({b, 1, h * d});
    // Key by key and value by value, every head of a position at once: the positions' rows are read in
    // order (a head's runs alone lie a whole row apart, a page apart in the flow model's buffers).
    std::vector<float> w(h * f);  // head hi's weight of key fi at hi * f + fi
    // The strides count floats and may exceed the packed sizes, as when k and v are narrowed views
    // of longer buffers.
    const auto ks = kc.strides();
    const auto vs = vc.strides();
    for (size_t bi = 0; bi < b; ++bi) {
        const float* qb = qc.base() + bi * h * d;
        const float* kb = kc.base() + static_cast<int64_t>(bi) * ks[0];
        const float* vb = vc.base() + static_cast<int64_t>(bi) * vs[0];
        for (size_t fi = 0; fi < f; ++fi) {
            const float* key = kb + static_cast<int64_t>(fi) * ks[1];
            for (size_t hi = 0; hi < h; ++hi) {
                float s = dot(qb + hi * d, key + static_cast<int64_t>(hi) * ks[2], d) * scale;
                if (m) s += m->base()[fi];
                // With 3 keys, head 1's score for key 2 sits at 1 * 3 + 2 = 5. Each batch
                // overwrites the whole of w.
                w[hi * f + fi] = s;
            }
        }
        // Without keys there is no maximum to read below; this batch's output stays zero.
        if (f == 0) continue;
        for (size_t hi = 0; hi < h; ++hi) {
            float* row = w.data() + hi * f;
            // Subtracting the largest score keeps exp from overflowing: scores 1000 and 1000
            // become 0 and 0, then 1 and 1, and the weights are 0.5 each.
            const float top = *std::max_element(row, row + f);
            float total = 0;
            for (size_t fi = 0; fi < f; ++fi) total += row[fi] = std::exp(row[fi] - top);
            const float inv = 1.0f / total;
            for (size_t fi = 0; fi < f; ++fi) row[fi] *= inv;
        }
        // Heads lie side by side in the result, head hi at hi * d.
        float* dst = out.mutable_data() + bi * h * d;
        for (size_t fi = 0; fi < f; ++fi) {
            const float* value = vb + static_cast<int64_t>(fi) * vs[1];
            for (size_t hi = 0; hi < h; ++hi)
                axpy(w[hi * f + fi], value + static_cast<int64_t>(hi) * vs[2], dst + hi * d, d);
        }
    }
    return out;
}

}  // namespace stts::tensor
