// The `mimi` section of config.json (and the one inside `speaker_mimi`): the audio codec's settings.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "transformer/gelu.h"

namespace stts {

struct MimiConfig {
    // The decoder's loader accepts only 1 here.
    uint64_t channels = 0;
    uint64_t sample_rate = 0;
    double frame_rate = 0;
    uint64_t dimension = 0;
    uint64_t quantizer_dimension = 0;
    uint64_t quantizer_output_dimension = 0;
    uint64_t n_filters = 0;
    uint64_t n_residual_layers = 0;
    // Their product divides sample_rate to give the encoder's own rate: 24000 with ratios 6, 5 and
    // 4 gives 200 per second, which is then compared with frame_rate.
    std::vector<uint64_t> ratios;
    uint64_t kernel_size = 0;
    uint64_t last_kernel_size = 0;
    uint64_t residual_kernel_size = 0;
    uint64_t dilation_base = 0;
    uint64_t compress = 0;
    uint64_t transformer_d_model = 0;
    uint64_t transformer_num_heads = 0;
    uint64_t transformer_num_layers = 0;
    double transformer_layer_scale = 0;
    uint64_t transformer_context = 0;
    float transformer_max_period = 0;
    uint64_t transformer_dim_feedforward = 0;
    bool downsample_channel_wise = false;
    // When absent, the decoder transformer's output width falls back to dimension.
    std::optional<uint64_t> decoder_dimension;
    std::optional<uint64_t> inner_dim;
    // An absent value counts as Erf when the transformers are loaded.
    std::optional<Gelu> gelu;
};

}  // namespace stts
