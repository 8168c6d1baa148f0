// The rotary position embedding of both attention kinds: tables of cos and sin for the positions of
// one call, applied to interleaved pairs of each head's features.
#pragma once
#include <cstddef>
#include <utility>

#include "tensor/tensor.h"

namespace stts {

struct RotaryEmbedding {
    tensor::Tensor cos, sin;  // (t, head_dim / 2); row p is position offset + p

    // inv_freq[i] = 1 / max_period^(i / half) and angle = (offset + p) * inv_freq[i], all in single
    // precision with powf, cosf and sinf.
    static RotaryEmbedding make(size_t head_dim, size_t offset, size_t t, float max_period);
    // q and k (batch, t, heads, head_dim) rotated; the same shapes back.
    std::pair<tensor::Tensor, tensor::Tensor> forward(const tensor::Tensor& q, const tensor::Tensor& k) const;
};

}  // namespace stts
