// The flow head: a residual MLP with adaptive layer norm that turns noise into an audio latent under the
// backbone's conditioning, with time embedders for the LSD flow type. f32 (int8 copies on request).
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

// A float layer and, after SimpleMLPAdaLN::quantize_q8, its int8 copy, which then runs in its place.
struct HeadLinear {
    Linear f32;
    std::optional<Q8Linear> q8;

    tensor::Tensor forward(const tensor::Tensor& x) const { return q8 ? q8->forward(x) : f32.forward(x); }
};

struct ResBlock {
    tensor::Tensor ln_weight, ln_bias;  // in_ln, eps 1e-6
    HeadLinear mlp0, mlp2, modulation;
};

struct FinalLayer {
    HeadLinear linear, modulation;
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
    // An option outside the model's definition, off unless asked for: int8 (Q8_0) copies of the layers
    // the per-frame path runs (cond_embed, every residual block's and the final layer's linears), which
    // then run in place of the float ones (a quarter of the bytes to read per frame, with the products'
    // quantisation error). The time embedders and input_proj stay f32. All copies are built before any is
    // installed: a width that is not a multiple of 32 fails with the tensor library's error and changes
    // nothing. Not thread-safe: call before the head is shared.
    void quantize_q8();
    bool quantized() const { return cond_embed_.q8.has_value(); }

private:
    std::vector<TimestepEmbedder> time_embed_;
    HeadLinear cond_embed_;
    Linear input_proj_;
    std::vector<ResBlock> blocks_;
    FinalLayer final_;
    size_t n_t_ = 0, width_ = 0;
};

}  // namespace stts
