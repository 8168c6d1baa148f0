// The SEANet stacks of the codec: residual blocks, the decoder's upsampling chain and the encoder's
// downsampling chain, built from streaming convolutions, with per-stream states.
#pragma once
#include <atomic>
#include <cstddef>
#include <vector>

#include "conv/conv.h"
#include "mimi/config.h"
#include "tensor/store.h"

namespace stts {

struct SEANetResnetBlockState {
    std::vector<StreamingConv1dState> convs;
};

struct SEANetResnetBlock {
    std::vector<StreamingConv1d> convs;  // block.1 (D -> H) and block.3 (H -> D)

    // Refuses a compress outside 1..D: "the config's SEANet compress is C; it must be from 1 to D".
    static SEANetResnetBlock load(const tensor::WeightPath& path, size_t width, std::pair<size_t, size_t> kernels,
                                  std::pair<size_t, size_t> dilations, size_t compress);
    SEANetResnetBlockState init_state(size_t batch) const;
    // x + the two convolutions, each after an ELU.
    tensor::Tensor forward(const tensor::Tensor& x, SEANetResnetBlockState& state) const;
};

struct SEANetDecoderLayerState {
    StreamingConvTr1dState convtr;
    std::vector<SEANetResnetBlockState> blocks;
};

struct SEANetDecoderState {
    StreamingConv1dState first;
    std::vector<SEANetDecoderLayerState> layers;
    StreamingConv1dState last;
};

struct SEANetDecoder {
    struct Layer {
        StreamingConvTranspose1d convtr;
        std::vector<SEANetResnetBlock> blocks;
    };
    StreamingConv1d first;
    std::vector<Layer> layers;
    StreamingConv1d last;

    // Under "decoder.model" of the codec's path.
    static SEANetDecoder load(const tensor::WeightPath& path, const MimiConfig& config);
    SEANetDecoderState init_state(size_t batch) const;
    // `stop`, when given, is checked between layers (see stop.h).
    tensor::Tensor forward(const tensor::Tensor& x, SEANetDecoderState& state,
                           const std::atomic<bool>* stop = nullptr) const;
};

struct SEANetEncoderLayerState {
    std::vector<SEANetResnetBlockState> blocks;
    StreamingConv1dState conv;
};

struct SEANetEncoderState {
    StreamingConv1dState first;
    std::vector<SEANetEncoderLayerState> layers;
    StreamingConv1dState last;
};

struct SEANetEncoder {
    struct Layer {
        std::vector<SEANetResnetBlock> blocks;
        StreamingConv1d conv;
    };
    StreamingConv1d first;
    std::vector<Layer> layers;
    StreamingConv1d last;

    // Under "encoder.model" of the codec's path.
    static SEANetEncoder load(const tensor::WeightPath& path, const MimiConfig& config);
    SEANetEncoderState init_state(size_t batch) const;
    tensor::Tensor forward(const tensor::Tensor& x, SEANetEncoderState& state) const;
};

}  // namespace stts
