// LSD flow decoding: the noise latent integrated along the flow head's velocity in equal Euler steps.
#pragma once
#include <cstddef>
#include <vector>

#include "mlp/mlp.h"

namespace stts {

// n steps of x += head(cond, e_i, x) * (1 / n); n = 0 gives x0 itself.
tensor::Tensor lsd_decode(const SimpleMLPAdaLN& head, const tensor::Tensor& cond, const tensor::Tensor& x0,
                          const std::vector<tensor::Tensor>& embeddings, size_t n);

}  // namespace stts
