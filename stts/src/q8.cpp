/*
 * Builds int8 layers by quantising a float layer's weight and carrying over its optional bias
 * unchanged.
 */
#include "q8.h"

namespace stts {

Q8Linear Q8Linear::from_linear(const Linear& linear) {
    Q8Linear q;
    q.weight_ = tensor::Q8Matrix::quantize(linear.weight);
    q.bias_ = linear.bias;
    return q;
}

Q8Linear Q8Linear::make(const tensor::Tensor& weight) { return from_linear(Linear{weight, std::nullopt}); }

}  // namespace stts
