// The flow head: a residual MLP with adaptive layer norm that turns noise into an audio latent under the
// backbone's conditioning, with time embedders for the LSD flow type. Always f32.
#pragma once
#include <cstddef>
#include <optional>
#include <vector>

#include "mlp/time_rms_norm.h"
#include "q8.h"
#include "tensor/store.h"
#include "tensor/tensor.h"

namespace stts {

// x * (1 + scale) + shift, broadcasting.
tensor::Tensor modulate(const tensor::Tensor& x, const tensor::Tensor& shift, const tensor::Tensor& scale);

struct TimestepEmbedder {
    Linear mlp0, mlp2;
    tensor::Tensor alpha, freqs;  // (w), (128)
    TimeRmsNorm norm = TimeRmsNorm::RmsVar;

    tensor::Tensor forward(const tensor::Tensor& t) const;
    tensor::Tensor normalize(const tensor::Tensor& h) const;
};

struct ResBlock {
    tensor::Tensor ln_weight, ln_bias;  // in_ln, eps 1e-6
    Linear mlp0, mlp2, modulation;
};

struct FinalLayer {
    Linear linear, modulation;
    tensor::Tensor forward(const tensor::Tensor& x, const tensor::Tensor& y) const;
};

class SimpleMLPAdaLN {
public:
    static SimpleMLPAdaLN load(const tensor::WeightPath& path, size_t in_ch, size_t width, size_t out_ch, size_t cond_ch,
                               size_t depth, size_t n_t, TimeRmsNorm norm);
    // cond (B, cond_ch), t an optional time embedding (1 or B, w), x (B, in_ch) -> (B, out_ch).
    tensor::Tensor forward(const tensor::Tensor& cond, const std::optional<tensor::Tensor>& t, const tensor::Tensor& x) const;
    // The mean over n_t of the embedders' outputs for the given times (each (1, 1)).
    tensor::Tensor time_embedding(const std::vector<tensor::Tensor>& times) const;
    size_t width() const { return width_; }

private:
    std::vector<TimestepEmbedder> time_embed_;
    Linear cond_embed_, input_proj_;
    std::vector<ResBlock> blocks_;
    FinalLayer final_;
    size_t n_t_ = 0, width_ = 0;
};

}  // namespace stts
