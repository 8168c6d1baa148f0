// The per-stream attention state of a streaming transformer: preallocated key/value buffers with a
// filled count (flow model kind) or a key/value cache trimmed to a context window (codec kind).
// Copying a state copies handles: the copy shares the buffers and each writer writes only past its own
// filled count, so a source's filled prefix stays as it was.
#pragma once
#include <cstddef>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/tensor.h"

namespace stts {

struct StreamingMHAState {
    tensor::Tensor keys, values;  // (batch, budget, heads, head_dim)
    size_t filled = 0;

    size_t budget() const { return keys.shape()[1]; }
    // Writes k and v (batch, n, heads, head_dim) at `filled`, then gives views of all filled positions.
    // A write past the budget fails before anything changes.
    std::pair<tensor::Tensor, tensor::Tensor> complete_kv(const tensor::Tensor& k, const tensor::Tensor& v);
    // (t, filled + t): 0 where key j <= filled + i, -inf after.
    tensor::Tensor materialize_causal_mask(size_t t) const;
};

struct KvCache {
    std::optional<tensor::Tensor> keys, values;  // (batch, heads, cached, head_dim)
    size_t context = 0;
    size_t offset = 0;

    size_t cached() const { return keys ? keys->shape()[2] : 0; }
    // All cached positions followed by the new ones (new tensors; nothing is written in place).
    std::pair<tensor::Tensor, tensor::Tensor> append(const tensor::Tensor& k, const tensor::Tensor& v);
    // Keeps at most the last context - 1 positions.
    void trim();
};

using LayerAttentionState = std::variant<StreamingMHAState, KvCache>;

struct StreamingTransformerState {
    std::vector<LayerAttentionState> layers;

    // Fresh zeroed buffers of the new budget holding each layer's filled prefix; caches are shared.
    // Fails with "cannot fit F filled KV positions into a budget of B".
    StreamingTransformerState with_seq_budget(size_t budget) const;
    // The rotary start position: the first layer's filled count or offset (0 without layers).
    size_t position() const;
};

// The codec kind's window mask (1, 1, t, cached + t): 0 where 0 <= cached + i - j < context.
tensor::Tensor windowed_mask(size_t t, size_t cached, size_t context);

}  // namespace stts
