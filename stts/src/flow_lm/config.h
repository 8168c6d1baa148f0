// The `flow_lm` section of config.json: the shape of the flow language model.
#pragma once
#include <cstdint>
#include <optional>

#include "mlp/time_rms_norm.h"
#include "transformer/gelu.h"

namespace stts {

// Holds the flow model's dimensions and variant choices as plain data, without checking them.
enum class FlowType { Lsd, Drifting, Pointwise };

struct FlowLMConfig {
    uint64_t d_model = 0;
    uint64_t num_heads = 0;
    uint64_t num_layers = 0;
    uint64_t dim_feedforward = 0;
    float max_period = 0;
    uint64_t n_bins = 0;
    uint64_t lut_dim = 0;
    uint64_t flow_dim = 0;
    uint64_t flow_depth = 0;
    uint64_t ldim = 0;
    // An empty optional differs from a stored 0, so a reader can tell an absent setting from a
    // zero one; the plain sizes cannot show that.
    std::optional<Gelu> gelu;
    TimeRmsNorm time_rms_norm = TimeRmsNorm::RmsVar;
    FlowType flow_type = FlowType::Lsd;
    std::optional<uint64_t> z_dim;
    std::optional<uint64_t> attn_dim;
    std::optional<uint64_t> num_kv_heads;
};

}  // namespace stts
