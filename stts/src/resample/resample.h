// The codec's rate changers: the decoder's channel-wise upsampling of latent frames and the encoder's
// learnt downsampling convolution.
#pragma once
#include <cstddef>
#include <cstdint>

#include "conv/conv.h"

namespace stts {

// The stride between two rates: rate / target truncated toward zero (0 for a negative or undefined
// quotient, the largest count beyond it).
uint64_t rate_stride(double rate, double target);

struct ConvTrUpsample1d {
    StreamingConvTranspose1d convtr;
    // Under "upsample": "convtr.convtr.weight" (dim, 1, 2 s), dim groups, no bias.
    static ConvTrUpsample1d load(const tensor::WeightPath& path, size_t dim, size_t stride);
};

struct ConvDownsample1d {
    StreamingConv1d conv;
    // Under "downsample": "conv.conv.weight"; Replicate padding, no bias.
    static ConvDownsample1d load(const tensor::WeightPath& path, size_t in, size_t out, size_t stride, bool channel_wise);
    // The whole input through a fresh state.
    tensor::Tensor forward_no_state(const tensor::Tensor& x) const;
};

}  // namespace stts
