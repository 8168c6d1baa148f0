// The causal, pre-norm streaming transformer of the flow model's backbone and of the codec: its
// attention kinds, the layer stack, the forward pass, the int8 copies of the codec's layers, and the
// projected transformer of the codec.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "q8.h"
#include "rope.h"
#include "tensor/store.h"
#include "transformer/gelu.h"
#include "transformer/state.h"
#include "transformer/weight_type.h"

namespace stts {

// A linear layer without bias whose weight is f32 or Q8_0, as the transformer's weight type says.
class WeightedLinear {
public:
    // Reads "NAME.weight" of shape (out, in) under the path.
    static WeightedLinear load(const tensor::WeightPath& path, std::string_view name, size_t in, size_t out,
                               WeightType type);
    tensor::Tensor forward(const tensor::Tensor& x) const;
    const Linear* f32() const { return std::get_if<Linear>(&weight_); }

private:
    std::variant<Linear, tensor::Q8Matrix> weight_;
};

// The flow model's attention: fused projection, grouped key/value heads, rotary positions, buffers.
struct StreamingMultiheadAttention {
    WeightedLinear in_proj, out_proj;
    size_t num_heads = 0, attn_dim = 0, num_kv_heads = 0;

    tensor::Tensor forward(const tensor::Tensor& h, const RotaryEmbedding& rope, StreamingMHAState& state,
                           const std::optional<tensor::Tensor>& mask) const;
    // One new position of several streams: row r of h (rows, 1, d_model) attends over states[r] with
    // ropes[r]; the projections run once over all rows.
    tensor::Tensor step_rows(const tensor::Tensor& h, std::span<const RotaryEmbedding> ropes,
                             std::span<StreamingMHAState* const> states) const;

private:
    // The fused projection's output (b, t, in_proj outputs) through rotation, the buffers and attention:
    // (b, t, attn_dim), before out_proj.
    tensor::Tensor attend(const tensor::Tensor& qkv, const RotaryEmbedding& rope, StreamingMHAState& state,
                          const std::optional<tensor::Tensor>& mask) const;
};

// The codec's attention over a window of `context` positions with a trimmed cache.
struct MimiStreamingMultiheadAttention {
    Linear in_proj, out_proj;
    std::optional<Q8Linear> in_proj_q8, out_proj_q8;
    size_t embed_dim = 0, num_heads = 0, context = 0;

    static MimiStreamingMultiheadAttention load(const tensor::WeightPath& path, size_t embed_dim, size_t num_heads,
                                                size_t context);
    tensor::Tensor forward(const tensor::Tensor& x, const RotaryEmbedding& rope, KvCache& cache,
                           const std::optional<tensor::Tensor>& mask) const;
};

struct LayerNorm {
    tensor::Tensor weight, bias;
    tensor::Tensor forward(const tensor::Tensor& x) const { return tensor::layer_norm(x, weight, bias, 1e-5f); }
};

// The int8 copies of one codec layer.
struct LayerQ8 {
    Q8Linear in_proj, out_proj, linear1, linear2;
};

struct StreamingTransformerLayer {
    LayerNorm norm1, norm2;
    WeightedLinear linear1, linear2;
    std::variant<StreamingMultiheadAttention, MimiStreamingMultiheadAttention> self_attn;
    std::optional<tensor::Tensor> layer_scale_1, layer_scale_2;
    std::optional<Q8Linear> linear1_q8, linear2_q8;
    Gelu gelu = Gelu::Erf;

    LayerAttentionState init_state(size_t batch, size_t budget) const;
    LayerQ8 prepare_q8() const;
    // What follows the attention output a for the layer input x: layer scale, residual, feed-forward (on
    // the int8 copies when prepared) and its residual.
    tensor::Tensor finish(const tensor::Tensor& x, tensor::Tensor a) const;
};

// x * sigmoid(x * (1.595769 + 0.07135482 * x^2)), in four tensor steps.
tensor::Tensor gelu_tanh(const tensor::Tensor& x);

class StreamingTransformer {
public:
    struct FlowAttention {
        size_t attn_dim, num_kv_heads;
    };
    // Reads "layers.i..." under the path; the flow kind when flow_attention is given, else the codec
    // kind with `context` (250 when not given). Refuses head counts that do not divide, and a context of 0.
    static StreamingTransformer load(const tensor::WeightPath& path, size_t d_model, size_t num_heads,
                                     size_t num_layers, std::optional<double> layer_scale, size_t dim_feedforward,
                                     std::optional<size_t> context, float max_period,
                                     std::optional<FlowAttention> flow_attention, WeightType type = WeightType::F32);

    void set_gelu(Gelu form);
    StreamingTransformerState init_state(size_t batch, size_t budget) const;
    // x (batch, t, d_model) through the layers paired with the state's entries.
    tensor::Tensor forward(const tensor::Tensor& x, StreamingTransformerState& state) const;
    // One new position of several streams at once, each layer's weights read once for all of them: row r
    // of x (rows, 1, d_model) advances states[r], with the result `forward` gives that row on its own.
    // For flow-kind stacks whose states have an entry per layer, batch 1, a free position in every
    // buffer and no buffer in common (can_step_rows says; other cases step one by one).
    bool can_step_rows(std::span<StreamingTransformerState* const> states) const;
    tensor::Tensor step_rows(const tensor::Tensor& x, std::span<StreamingTransformerState* const> states) const;
    std::vector<LayerQ8> prepare_q8() const;
    void apply_q8(std::vector<LayerQ8> copies);

    std::vector<StreamingTransformerLayer>& layers() { return layers_; }
    const std::vector<StreamingTransformerLayer>& layers() const { return layers_; }
    size_t head_dim() const { return head_dim_; }

private:
    std::vector<StreamingTransformerLayer> layers_;
    size_t head_dim_ = 0;
    float max_period_ = 10000.0f;
};

class ProjectedTransformer {
public:
    static ProjectedTransformer load(const tensor::WeightPath& path, size_t input_width,
                                     const std::vector<size_t>& output_widths, size_t d_model, size_t num_heads,
                                     size_t num_layers, std::optional<double> layer_scale, size_t context,
                                     float max_period, size_t dim_feedforward);
    StreamingTransformerState init_state(size_t batch, size_t budget) const { return transformer_.init_state(batch, budget); }
    // x (batch, input width, t) -> one (batch, width j, t) per output.
    std::vector<tensor::Tensor> forward(const tensor::Tensor& x, StreamingTransformerState& state) const;
    StreamingTransformer& transformer() { return transformer_; }
    const StreamingTransformer& transformer() const { return transformer_; }

private:
    StreamingTransformer transformer_;
    std::vector<std::optional<Linear>> output_projs_;
    std::optional<Linear> input_proj_;
};

}  // namespace stts
