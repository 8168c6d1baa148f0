/*
 * Builds the codec's convolution stacks from config and weights, and runs them block by block on
 * streaming states. The decoder starts wide and halves its channels while lengthening time; the
 * encoder mirrors it with the ratios reversed. Each init_state follows the structure that load
 * built, and forward pairs layers with states by index, so a state must come from the same stack.
 * Calls continue from the state the previous call left.
 */
#include "seanet/seanet.h"

#include "stop.h"

namespace stts {

using tensor::Tensor;
using tensor::TensorError;
using tensor::WeightPath;

namespace {

Tensor elu(const Tensor& x) { return tensor::elu(x, 1.0f); }

// An exponent of 0 gives 1, so the first residual block of a layer is undilated.
size_t power(size_t base, size_t exp) {
    size_t v = 1;
    for (size_t i = 0; i < exp; ++i) v *= base;
    return v;
}

StreamingConv1d plain_conv(const WeightPath& path, size_t in, size_t out, size_t kernel, size_t stride = 1) {
    return StreamingConv1d::load(path, in, out, kernel, stride, 1, PadMode::Constant, 1, true);
}

}  // namespace

SEANetResnetBlock SEANetResnetBlock::load(const WeightPath& path, size_t width, std::pair<size_t, size_t> kernels,
                                          std::pair<size_t, size_t> dilations, size_t compress) {
    // Rules out a division by zero and a hidden width of zero: width 64 accepts 1 to 64.
    if (compress == 0 || compress > width)
        throw TensorError::message("the config's SEANet compress is " + std::to_string(compress) +
                                   "; it must be from 1 to " + std::to_string(width));
    const size_t hidden = width / compress;
    SEANetResnetBlock b;
    // Only the odd indices 1 and 3 hold weights here; the activations are applied by forward_elu.
    b.convs.push_back(StreamingConv1d::load(path.pp("block").pp(1), width, hidden, kernels.first, 1, dilations.first,
                                            PadMode::Constant, 1, true));
    b.convs.push_back(StreamingConv1d::load(path.pp("block").pp(3), hidden, width, kernels.second, 1, dilations.second,
                                            PadMode::Constant, 1, true));
    return b;
}

SEANetResnetBlockState SEANetResnetBlock::init_state(size_t batch) const {
    SEANetResnetBlockState s;
    for (const StreamingConv1d& c : convs) s.convs.push_back(c.init_state(batch));
    return s;
}

// The second convolution returns to the input width, which the final addition relies on. The loop
// ends at the shorter of the two lists, so a default-constructed state would run no convolution.
Tensor SEANetResnetBlock::forward(const Tensor& x, SEANetResnetBlockState& state) const {
    Tensor y = x;
    for (size_t i = 0; i < convs.size() && i < state.convs.size(); ++i) y = convs[i].forward_elu(y, state.convs[i]);
    return tensor::add(x, y);
}

SEANetDecoder SEANetDecoder::load(const WeightPath& path, const MimiConfig& c) {
    const WeightPath m = path.pp("decoder").pp("model");
    const size_t L = c.ratios.size(), R = c.n_residual_layers, F = c.n_filters;
    const size_t d_in = c.decoder_dimension.value_or(c.dimension);
    SEANetDecoder d;
    // Width starts at F * 2^L and halves per layer, reaching F for the last convolution. With four
    // ratios and F = 64 it goes 1024, 512, 256, 128, 64.
    size_t mult = power(2, L);
    d.first = plain_conv(m.pp(size_t(0)), d_in, F * mult, c.kernel_size);
    size_t n = 1;
    for (size_t r : c.ratios) {
        Layer layer;
        const size_t W = mult * F;
        // The index n is the weight's place in the model's sequence, and n itself holds nothing to
        // load. With one residual block per layer, the transposed convolutions sit at 2, 5, 8 and
        // the blocks at 3, 6, 9.
        layer.convtr = StreamingConvTranspose1d::load(m.pp(n + 1), W, W / 2, 2 * r, r, 1, true);
        n += 2;
        for (size_t j = 0; j < R; ++j) {
            // Dilation grows as a power of the base: base 2 gives 1, 2, 4 for successive blocks.
            // The second convolution has kernel 1 and no dilation.
            layer.blocks.push_back(SEANetResnetBlock::load(m.pp(n), W / 2, {c.residual_kernel_size, 1},
                                                           {power(c.dilation_base, j), 1}, c.compress));
            ++n;
        }
        mult /= 2;
        d.layers.push_back(std::move(layer));
    }
    d.last = plain_conv(m.pp(n + 1), F, c.channels, c.last_kernel_size);
    return d;
}

SEANetDecoderState SEANetDecoder::init_state(size_t batch) const {
    SEANetDecoderState s;
    s.first = first.init_state(batch);
    for (const Layer& l : layers) {
        SEANetDecoderLayerState ls{l.convtr.init_state(batch), {}};
        for (const SEANetResnetBlock& b : l.blocks) ls.blocks.push_back(b.init_state(batch));
        s.layers.push_back(std::move(ls));
    }
    s.last = last.init_state(batch);
    return s;
}

// The flag is looked at before each layer, each block and the last convolution, so giving up waits
// for at most the one in progress. A null flag disables the checks.
Tensor SEANetDecoder::forward(const Tensor& x, SEANetDecoderState& state, const std::atomic<bool>* stop) const {
    Tensor y = first.forward(x, state.first);
    for (size_t i = 0; i < layers.size() && i < state.layers.size(); ++i) {
        stop_point(stop);
        y = layers[i].convtr.forward(elu(y), state.layers[i].convtr);
        for (size_t j = 0; j < layers[i].blocks.size() && j < state.layers[i].blocks.size(); ++j) {
            stop_point(stop);
            y = layers[i].blocks[j].forward(y, state.layers[i].blocks[j]);
        }
    }
    stop_point(stop);
    return last.forward_elu(y, state.last);
}

SEANetEncoder SEANetEncoder::load(const WeightPath& path, const MimiConfig& c) {
    const WeightPath m = path.pp("encoder").pp("model");
    const size_t L = c.ratios.size(), R = c.n_residual_layers, F = c.n_filters;
    SEANetEncoder e;
    e.first = plain_conv(m.pp(size_t(0)), c.channels, F, c.kernel_size);
    size_t mult = 1, n = 1;
    for (size_t i = 0; i < L; ++i) {
        // The ratios are listed in decoder order, so {8, 6, 5, 4} is applied here as 4, 5, 6, 8.
        const size_t r = c.ratios[L - 1 - i];
        Layer layer;
        for (size_t j = 0; j < R; ++j) {
            layer.blocks.push_back(SEANetResnetBlock::load(m.pp(n), mult * F, {c.residual_kernel_size, 1},
                                                           {power(c.dilation_base, j), 1}, c.compress));
            ++n;
        }
        // Blocks come before the strided convolution, the reverse of the decoder. With one block
        // per layer, blocks load from 1, 4, 7 and convolutions from 3, 6, 9.
        layer.conv = plain_conv(m.pp(n + 1), mult * F, 2 * mult * F, 2 * r, r);
        n += 2;
        mult *= 2;
        e.layers.push_back(std::move(layer));
    }
    // The layers have doubled F once per ratio, so this input width equals mult * F.
    e.last = plain_conv(m.pp(n + 1), F * power(2, L), c.dimension, c.last_kernel_size);
    return e;
}

SEANetEncoderState SEANetEncoder::init_state(size_t batch) const {
    SEANetEncoderState s;
    s.first = first.init_state(batch);
    for (const Layer& l : layers) {
        SEANetEncoderLayerState ls;
        for (const SEANetResnetBlock& b : l.blocks) ls.blocks.push_back(b.init_state(batch));
        ls.conv = l.conv.init_state(batch);
        s.layers.push_back(std::move(ls));
    }
    s.last = last.init_state(batch);
    return s;
}

Tensor SEANetEncoder::forward(const Tensor& x, SEANetEncoderState& state) const {
    Tensor y = first.forward(x, state.first);
    for (size_t i = 0; i < layers.size() && i < state.layers.size(); ++i) {
        // Blocks run at the layer's incoming rate and width, before its convolution shortens time
        // and doubles the channels.
        for (size_t j = 0; j < layers[i].blocks.size() && j < state.layers[i].blocks.size(); ++j)
            y = layers[i].blocks[j].forward(y, state.layers[i].blocks[j]);
        y = layers[i].conv.forward_elu(y, state.layers[i].conv);
    }
    return last.forward_elu(y, state.last);
}

}  // namespace stts
