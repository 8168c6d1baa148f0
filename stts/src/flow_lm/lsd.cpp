/*
 * Moves a latent from x0 by adding the head's output n times, each scaled by 1/n.
 */
#include "flow_lm/lsd.h"

namespace stts {

tensor::Tensor lsd_decode(const SimpleMLPAdaLN& head, const tensor::Tensor& cond, const tensor::Tensor& x0,
                          const std::vector<tensor::Tensor>& embeddings, size_t n) {
    tensor::Tensor x = x0;
    if (n == 0) return x;
    const float step = 1.0f / static_cast<float>(n);
    for (size_t i = 0; i < n; ++i) {
        // at() throws when there are fewer than n embeddings; extra ones are ignored.
        const tensor::Tensor v = head.forward(cond, embeddings.at(i), x);
        x = tensor::add(x, tensor::mul_scalar(v, step));
    }
    return x;
}

}  // namespace stts
