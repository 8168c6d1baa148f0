// The codec's streaming convolutions: a causal 1-D convolution that carries the input tail a chunk
// leaves for the next, and a transposed convolution that carries the partial sums the next chunk still
// adds to. Each has a per-stream state and an int8 path (one Q8_0 matrix product).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include "q8.h"
#include "tensor/store.h"
#include "tensor/tensor.h"

namespace stts {

enum class PadMode : uint8_t { Constant = 0, Replicate = 1 };

struct Conv1d {
    tensor::Tensor weight;  // (out, in / groups, kernel)
    std::optional<tensor::Tensor> bias;
    std::optional<Q8Linear> q8;
    size_t stride = 1, dilation = 1, kernel_size = 1, in_channels = 0, groups = 1;

    tensor::Tensor forward(const tensor::Tensor& x) const;
    Q8Linear prepare_q8() const;
};

struct StreamingConv1dState {
    tensor::Tensor prev_xs;  // (batch, in, (kernel - 1) dilation + 1 - stride)
    bool first = true;
};

struct StreamingConv1d {
    Conv1d conv;
    PadMode pad_mode = PadMode::Constant;

    // "conv.weight" (out, in / groups, kernel) and "conv.bias" (out) when `bias`. Refuses stride,
    // dilation or groups of 0, channels that groups do not divide, and a kernel span shorter than the stride.
    static StreamingConv1d load(const tensor::WeightPath& path, size_t in_channels, size_t out_channels,
                                size_t kernel_size, size_t stride, size_t dilation, PadMode pad_mode, size_t groups,
                                bool bias);
    StreamingConv1dState init_state(size_t batch) const;
    // A chunk (batch, in, n); n must be 0 or at least one stride.
    tensor::Tensor forward(const tensor::Tensor& xs, StreamingConv1dState& state) const;
    // forward(elu(xs) with alpha 1, state), the ELU taken while the chunk joins its carried-over tail.
    tensor::Tensor forward_elu(const tensor::Tensor& xs, StreamingConv1dState& state) const;

private:
    void check_chunk(const tensor::Tensor& xs) const;
    // The convolution over x, the carried-over tail and the chunk; keeps x's tail for the next chunk.
    tensor::Tensor step(const tensor::Tensor& x, StreamingConv1dState& state) const;
};

struct ConvTranspose1d {
    tensor::Tensor weight;  // (in, out / groups, kernel)
    // The weight as tensor::conv_transpose1d_by_rows reads it, made by the load; without it the float
    // path rearranges `weight` at every call.
    std::optional<tensor::Tensor> rows;
    std::optional<tensor::Tensor> bias;
    std::optional<Q8Linear> q8;
    size_t stride = 1, kernel_size = 1, out_channels = 0, groups = 1;

    tensor::Tensor forward(const tensor::Tensor& xs) const;
    Q8Linear prepare_q8() const;
};

struct StreamingConvTr1dState {
    tensor::Tensor prev_ys;  // (batch, out, kernel - stride)
};

struct StreamingConvTranspose1d {
    ConvTranspose1d convtr;

    // "convtr.weight" (in, out / groups, kernel) and "convtr.bias" (out) when `bias`. Refuses stride or
    // groups of 0, channels that groups do not divide, and a kernel shorter than the stride.
    static StreamingConvTranspose1d load(const tensor::WeightPath& path, size_t in_channels, size_t out_channels,
                                         size_t kernel_size, size_t stride, size_t groups, bool bias);
    StreamingConvTr1dState init_state(size_t batch) const;
    // t input frames give t x stride samples.
    tensor::Tensor forward(const tensor::Tensor& xs, StreamingConvTr1dState& state) const;
};

// xs extended with zeros on the right to a whole number of frames of (kernel, stride).
tensor::Tensor pad_for_conv1d(const tensor::Tensor& xs, size_t kernel_size, size_t stride);

}  // namespace stts
