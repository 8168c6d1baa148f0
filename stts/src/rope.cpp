/*
 * Precomputes the cosines and sines of one call's positions and rotates queries and keys by them.
 * A table built for t positions serves inputs of that length, starting at the given offset.
 */
#include "rope.h"

#include <cmath>

namespace stts {

using tensor::Tensor;

RotaryEmbedding RotaryEmbedding::make(size_t head_dim, size_t offset, size_t t, float max_period) {
    const size_t half = head_dim / 2;
    std::vector<float> inv(half);
    // For head_dim 4 and max_period 10000, the two frequencies are 1 and 0.01.
    for (size_t i = 0; i < half; ++i)
        inv[i] = 1.0f / powf(max_period, static_cast<float>(i) / static_cast<float>(half));
    std::vector<float> c(t * half), s(t * half);
    for (size_t p = 0; p < t; ++p)
        for (size_t i = 0; i < half; ++i) {
            const float angle = static_cast<float>(offset + p) * inv[i];
            c[p * half + i] = cosf(angle);
            s[p * half + i] = sinf(angle);
        }
    return RotaryEmbedding{Tensor::from_vector(std::move(c), {t, half}), Tensor::from_vector(std::move(s), {t, half})};
}

std::pair<Tensor, Tensor> RotaryEmbedding::forward(const Tensor& q, const Tensor& k) const {
    auto rotate = [&](const Tensor& x) {
        // Heads move ahead of time so that table rows line up with positions.
        const Tensor heads_first = x.transpose(1, 2).contiguous();
        return tensor::rope_interleaved(heads_first, cos, sin).transpose(1, 2).contiguous();
    };
    return {rotate(q), rotate(k)};
}

}  // namespace stts
