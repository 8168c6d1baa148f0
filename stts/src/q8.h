// Int8 (Q8_0) linear layers: the copies the codec's int8 mode runs its transformer layers and some of
// its convolutions on.
#pragma once
#include <optional>

#include "tensor/q8.h"
#include "tensor/tensor.h"

namespace stts {

// A float linear layer: y = x W^T (+ bias), weight (out, in).
struct Linear {
    tensor::Tensor weight;
    std::optional<tensor::Tensor> bias;

    tensor::Tensor forward(const tensor::Tensor& x) const { return tensor::linear(x, weight, bias); }
};

class Q8Linear {
public:
    // Quantises the weight (the input width must be a multiple of 32); the bias stays f32.
    static Q8Linear from_linear(const Linear& linear);
    static Q8Linear make(const tensor::Tensor& weight);  // no bias

    tensor::Tensor forward(const tensor::Tensor& x) const { return weight_.linear(x, bias_); }
    size_t out_features() const { return weight_.rows(); }
    size_t in_features() const { return weight_.cols(); }

private:
    tensor::Q8Matrix weight_;
    std::optional<tensor::Tensor> bias_;
};

}  // namespace stts
