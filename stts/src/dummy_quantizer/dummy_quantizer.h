// The codec's quantizer placeholder: only its output projection, a 1x1 convolution from the flow
// model's latent width to the codec's width.
#pragma once
#include <cstddef>
#include <optional>

#include "tensor/store.h"
#include "tensor/tensor.h"

namespace stts {

struct DummyQuantizer {
    tensor::Tensor weight;  // (out, in, 1)
    std::optional<tensor::Tensor> bias;

    // "output_proj.weight" and, when present, "output_proj.bias" under the path.
    static DummyQuantizer load(const tensor::WeightPath& path, size_t in, size_t out);
    // (batch, in, frames) -> (batch, out, frames).
    tensor::Tensor forward(const tensor::Tensor& x) const { return tensor::conv1d(x, weight, bias, {}); }
};

}  // namespace stts
