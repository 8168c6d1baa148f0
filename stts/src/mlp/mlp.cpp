/*
 * Loads and runs a residual network that maps an input vector to an output vector under a
 * condition. The condition, with an optional time embedding added, passes through SiLU once, and
 * that one result steers every residual block and the final layer through shifts, scales and
 * gates. Time embeddings are computed apart by time_embedding, and the caller passes the result to
 * forward. quantize_q8 may swap in int8 copies of the conditioned layers after loading.
 */
#include "mlp/mlp.h"

#include <cmath>

#include "log.h"

namespace stts {

using tensor::Tensor;
using tensor::WeightPath;

namespace {

constexpr std::string_view span_target = "stts::mlp";

// Weights are stored with the output axis first, and every layer loaded here has a bias.
Linear load_linear(const WeightPath& p, size_t in, size_t out) {
    return Linear{p.get("weight", {out, in}), p.get("bias", {out})};
}

// A scale of ones and a shift of zeros make this a norm with no learned part; the final layer's
// shift and scale come from the condition instead.
Tensor layer_norm_plain(const Tensor& x, size_t w) {
    return tensor::layer_norm(x, Tensor::full({w}, 1.0f), Tensor::zeros({w}), 1e-6f);
}

}  // namespace

// The 1 is added so that a scale and shift of 0 leave x unchanged.
Tensor modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
    return tensor::add(tensor::mul(x, tensor::add_scalar(scale, 1.0f)), shift);
}

Tensor TimestepEmbedder::forward(const Tensor& t) const {
    const log::Span span(span_target, "ts-embedder");
    const Tensor a = tensor::mul(t, freqs);
    // The 128 frequencies become 256 features, cosines first; mlp0's weights are loaded for that
    // width and depend on this order.
    const Tensor e = tensor::cat(std::vector<Tensor>{tensor::cos(a), tensor::sin(a)}, a.rank() - 1);
    return normalize(mlp2.forward(tensor::silu(mlp0.forward(e))));
}

// Scales h by alpha over a measure of its size on the last axis. Take h = (1, 3): Rms uses the
// mean square, 5, so the factor is about 0.447; the other norm uses the variance, 2, so it is
// about 0.707.
Tensor TimestepEmbedder::normalize(const Tensor& h) const {
    const size_t last = h.rank() - 1;
    const float d = static_cast<float>(h.shape()[last]);
    Tensor r;
    if (norm == TimeRmsNorm::Rms) {
        r = tensor::rsqrt(tensor::add_scalar(tensor::mul_scalar(tensor::sum(tensor::sqr(h), last, true), 1.0f / d), 1e-5f));
    } else {
        const Tensor mu = tensor::mul_scalar(tensor::sum(h, last, true), 1.0f / d);
        // Divides by d - 1, the unbiased estimate. The mean is removed only to measure the
        // variance; h itself is not centred in the result.
        const Tensor v = tensor::mul_scalar(tensor::sum(tensor::sqr(tensor::sub(h, mu)), last, true), 1.0f / (d - 1.0f));
        // The small constant keeps the reciprocal root finite when all the values are equal and
        // the variance is 0.
        r = tensor::rsqrt(tensor::add_scalar(v, 1e-5f));
    }
    return tensor::mul(tensor::mul(h, r), alpha);
}

Tensor FinalLayer::forward(const Tensor& x, const Tensor& y) const {
    const size_t w = x.shape().back();
    const Tensor m = modulation.forward(y);
    const size_t last = m.rank() - 1;
    // The modulation layer makes 2 * w values: the first w are the shift, the next w the scale.
    // Swapping them would still fit the shapes but give wrong output.
    const Tensor shift = m.narrow(last, 0, w).contiguous(), scale = m.narrow(last, w, w).contiguous();
    return linear.forward(modulate(layer_norm_plain(x, w), shift, scale));
}

SimpleMLPAdaLN SimpleMLPAdaLN::load(const WeightPath& path, size_t in_ch, size_t width, size_t out_ch, size_t cond_ch,
                                    size_t depth, size_t n_t, TimeRmsNorm norm) {
    SimpleMLPAdaLN h;
    h.n_t_ = n_t;
    h.width_ = width;
    for (size_t i = 0; i < n_t; ++i) {
        const WeightPath p = path.pp("time_embed").pp(i);
        TimestepEmbedder e;
        e.mlp0 = load_linear(p.pp("mlp").pp(size_t(0)), 256, width);
        // Index 1 is skipped because the SiLU between the two linear layers has no weights.
        e.mlp2 = load_linear(p.pp("mlp").pp(2), width, width);
        e.alpha = p.pp("mlp").get("3.alpha", {width});
        e.freqs = p.get("freqs", {128});
        e.norm = norm;
        h.time_embed_.push_back(std::move(e));
    }
    h.cond_embed_.f32 = load_linear(path.pp("cond_embed"), cond_ch, width);
    h.input_proj_ = load_linear(path.pp("input_proj"), in_ch, width);
    for (size_t j = 0; j < depth; ++j) {
        const WeightPath p = path.pp("res_blocks").pp(j);
        ResBlock b;
        b.ln_weight = p.pp("in_ln").get("weight", {width});
        b.ln_bias = p.pp("in_ln").get("bias", {width});
        b.mlp0.f32 = load_linear(p.pp("mlp").pp(size_t(0)), width, width);
        b.mlp2.f32 = load_linear(p.pp("mlp").pp(2), width, width);
        // Three widths: shift, scale and gate, in the order forward slices them.
        b.modulation.f32 = load_linear(p.pp("adaLN_modulation").pp(1), width, 3 * width);
        h.blocks_.push_back(std::move(b));
    }
    h.final_.linear.f32 = load_linear(path.pp("final_layer").pp("linear"), width, out_ch);
    h.final_.modulation.f32 = load_linear(path.pp("final_layer").pp("adaLN_modulation").pp(1), width, 2 * width);
    return h;
}

void SimpleMLPAdaLN::quantize_q8() {
    // These pointers reach into blocks_, so the vector must not grow or be moved until the copies
    // are installed.
    std::vector<HeadLinear*> layers{&cond_embed_};
    for (ResBlock& b : blocks_) layers.insert(layers.end(), {&b.mlp0, &b.mlp2, &b.modulation});
    layers.insert(layers.end(), {&final_.linear, &final_.modulation});
    std::vector<Q8Linear> copies;
    for (const HeadLinear* l : layers) copies.push_back(Q8Linear::from_linear(l->f32));
    // Only moves happen here. The float weights stay in place beside the copies, and
    // HeadLinear::forward prefers the copy from now on.
    for (size_t i = 0; i < layers.size(); ++i) layers[i]->q8 = std::move(copies[i]);
}

Tensor SimpleMLPAdaLN::forward(const Tensor& cond_in, const std::optional<Tensor>& t, const Tensor& x_in) const {
    const log::Span span(span_target, "mlp-adaln");
    Tensor x = input_proj_.forward(x_in);
    Tensor cond = cond_embed_.forward(cond_in);
    // Without t the condition alone drives the blocks; an embedding of batch 1 is broadcast over
    // the batch.
    if (t) cond = tensor::add(*t, cond);
    const Tensor y = tensor::silu(cond);
    for (const ResBlock& b : blocks_) {
        const log::Span block(span_target, "resblock");
        const Tensor m = b.modulation.forward(y);
        const size_t w = x.shape().back(), last = m.rank() - 1;
        const Tensor shift = m.narrow(last, 0, w).contiguous(), scale = m.narrow(last, w, w).contiguous(),
                     gate = m.narrow(last, 2 * w, w).contiguous();
        Tensor h = tensor::layer_norm(x, b.ln_weight, b.ln_bias, 1e-6f);
        h = modulate(h, shift, scale);
        h = b.mlp2.forward(tensor::silu(b.mlp0.forward(h)));
        // The gate scales what the block adds, so a gate of 0 passes x through unchanged.
        x = tensor::add(x, tensor::mul(gate, h));
    }
    return final_.forward(x, y);
}

Tensor SimpleMLPAdaLN::time_embedding(const std::vector<Tensor>& times) const {
    if (time_embed_.empty() || times.empty()) throw tensor::TensorError::message("time_embedding needs an embedder and a time");
    Tensor e = time_embed_[0].forward(times[0]);
    // Times and embedders are paired by position, and the shorter list sets how many pairs are
    // summed.
    for (size_t i = 1; i < std::min(time_embed_.size(), times.size()); ++i) e = tensor::add(e, time_embed_[i].forward(times[i]));
    return tensor::mul_scalar(e, 1.0f / static_cast<float>(n_t_));
}

}  // namespace stts
