/*
 * Convolves a signal that arrives in chunks, carrying the samples at a chunk's edge over to the
 * next call. A streaming layer is built by load and then left unchanged by forward; what varies
 * lives in a state from init_state, one per stream, which must see that stream's chunks in order.
 * The plain layers underneath know nothing of chunks: they run the float kernels, or a single
 * matrix product once q8 holds what prepare_q8 returned. The forward convolution saves past
 * inputs, the transposed one saves unfinished outputs.
 */
#include "conv/conv.h"

#include <cmath>

namespace stts {

using tensor::Tensor;
using tensor::TensorError;

namespace {
[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }

// Needed on the int8 paths, where the matrix product knows no bias; the float kernels take theirs
// as an argument. The shape (1, out, 1) broadcasts one value per channel over batch and time.
Tensor add_bias(const Tensor& y, const std::optional<Tensor>& bias) {
    if (!bias) return y;
    return tensor::add(y, bias->reshape({1, bias->numel(), 1}));
}
}  // namespace

// ---- convolution -------------------------------------------------------------------------------------

Tensor Conv1d::forward(const Tensor& x) const {
    // The int8 path below ignores stride and groups, which is why prepare_q8 refuses values other
    // than 1.
    if (!q8) return tensor::conv1d(x, weight, bias, {stride, 0, dilation, groups});
    const size_t batch = x.shape()[0], channels = x.shape()[1], T = x.shape()[2];
    const size_t span = (kernel_size - 1) * dilation;
    // Tested before t_out is computed because the lengths are unsigned and T - span would wrap.
    // With kernel 3 and dilation 2 the span is 4, so 5 samples are the least accepted and give one
    // output.
    if (T < span || T - span == 0) fail("conv input of length " + std::to_string(T) + " is shorter than its kernel");
    const size_t t_out = T - span;
    std::vector<Tensor> taps;
    // Tap i is the input shifted by i x dilation, so position t across the taps holds the samples
    // kernel position i meets at output t.
    for (size_t i = 0; i < kernel_size; ++i) taps.push_back(x.narrow(2, i * dilation, t_out).contiguous());
    // One row per output position, ordered channel first and kernel position second. This must
    // stay the order in which prepare_q8 flattens the weight, or samples would meet the wrong
    // coefficients.
    const Tensor cols = tensor::stack(taps, 3).transpose(1, 2).contiguous().reshape({batch * t_out, channels * kernel_size});
    const Tensor y = q8->forward(cols).reshape({batch, t_out, q8->out_features()}).transpose(1, 2).contiguous();
    return add_bias(y, bias);
}

// Flattens the kernel to (out, in x kernel) and returns the matrix without storing it; forward
// changes path when q8 is set. Q8_0 packs values in blocks of 32, so a row has to fill whole
// blocks: 64 channels with kernel 3 make 192 inputs, or 6 blocks.
Q8Linear Conv1d::prepare_q8() const {
    const size_t inputs = kernel_size * in_channels;
    if (inputs % 32 != 0 || stride != 1 || groups != 1)
        fail("cannot quantize a conv with stride " + std::to_string(stride) + ", " + std::to_string(groups) +
             " groups and " + std::to_string(inputs) + " inputs per output");
    return Q8Linear::make(weight.reshape({weight.shape()[0], inputs}));
}

StreamingConv1d StreamingConv1d::load(const tensor::WeightPath& path, size_t in_channels, size_t out_channels,
                                      size_t kernel_size, size_t stride, size_t dilation, PadMode pad_mode, size_t groups,
                                      bool bias) {
    if (stride == 0 || dilation == 0 || groups == 0 || kernel_size == 0)
        fail("a convolution needs a kernel, stride, dilation and groups of at least 1");
    if (in_channels % groups != 0 || out_channels % groups != 0)
        fail("a convolution of " + std::to_string(in_channels) + " to " + std::to_string(out_channels) +
             " channels cannot have " + std::to_string(groups) + " groups");
    // Keeps the tail length in init_state from going below zero in unsigned arithmetic.
    if ((kernel_size - 1) * dilation + 1 < stride)
        fail("a convolution's kernel span " + std::to_string((kernel_size - 1) * dilation + 1) +
             " is shorter than its stride " + std::to_string(stride));
    StreamingConv1d s;
    const tensor::WeightPath p = path.pp("conv");
    s.conv.weight = p.get("weight", {out_channels, in_channels / groups, kernel_size});
    if (bias) s.conv.bias = p.get("bias", {out_channels});
    s.conv.stride = stride;
    s.conv.dilation = dilation;
    s.conv.kernel_size = kernel_size;
    s.conv.in_channels = in_channels;
    s.conv.groups = groups;
    s.pad_mode = pad_mode;
    return s;
}

// The tail is what the next window still needs after advancing by one stride: kernel 4, stride 2
// and dilation 1 keep 2 samples. Starting from zeros makes the output causal, and a chunk of k
// strides gives k outputs from the first call on.
StreamingConv1dState StreamingConv1d::init_state(size_t batch) const {
    const size_t g = (conv.kernel_size - 1) * conv.dilation + 1 - conv.stride;
    return StreamingConv1dState{Tensor::zeros({batch, conv.in_channels, g}), true};
}

void StreamingConv1d::check_chunk(const Tensor& xs) const {
    // An empty chunk, or a tensor that is not of rank 3, passes this check.
    const size_t n = xs.rank() == 3 ? xs.shape()[2] : 0;
    if (n > 0 && n < conv.stride)
        fail("a chunk of " + std::to_string(n) + " samples is shorter than the stride " + std::to_string(conv.stride));
}

// x must begin with the carried tail, so it holds at least g samples and T - g cannot wrap. The
// state is replaced after the convolution, so a failure there leaves the stream where it was.
Tensor StreamingConv1d::step(const Tensor& x, StreamingConv1dState& state) const {
    const size_t g = state.prev_xs.shape()[2];
    const Tensor y = conv.forward(x);
    const size_t T = x.shape()[2];
    state.prev_xs = x.narrow(2, T - g, g).contiguous();
    // Constant padding never reads the flag, so it stays set there.
    if (pad_mode == PadMode::Replicate) state.first = false;
    return y;
}

Tensor StreamingConv1d::forward(const Tensor& xs, StreamingConv1dState& state) const {
    check_chunk(xs);
    const size_t g = state.prev_xs.shape()[2];
    if (g == 0) return conv.forward(xs);
    // Replaces the initial zeros with g copies of the chunk's first sample, which cannot be done
    // earlier because init_state has not seen the signal.
    if (pad_mode == PadMode::Replicate && state.first) {
        const Tensor f = xs.narrow(2, 0, 1).contiguous();
        std::vector<Tensor> copies(g, f);
        state.prev_xs = g == 1 ? f : tensor::cat(copies, 2);
    }
    return step(tensor::cat(std::vector<Tensor>{state.prev_xs, xs}, 2), state);
}

Tensor StreamingConv1d::forward_elu(const Tensor& xs, StreamingConv1dState& state) const {
    // These cases need the plain route: without a tail there is nothing to join, and replicate
    // padding must copy a sample that has already been through the ELU. In both routes the saved
    // tail holds activated values, so the ELU must not be applied to it again.
    if (state.prev_xs.shape()[2] == 0 || pad_mode == PadMode::Replicate || xs.rank() != 3)
        return forward(tensor::elu(xs, 1.0f), state);
    check_chunk(xs);
    return step(tensor::cat_elu(state.prev_xs, xs, 1.0f), state);
}

// ---- transposed convolution --------------------------------------------------------------------------

Tensor ConvTranspose1d::forward(const Tensor& xs) const {
    if (!q8 && rows) return tensor::conv_transpose1d_by_rows(xs, *rows, kernel_size, bias, {stride, 0, 0, groups});
    if (!q8) return tensor::conv_transpose1d(xs, weight, bias, {stride, 0, 0, groups});
    const size_t batch = xs.shape()[0], in = xs.shape()[1], t = xs.shape()[2], s = stride;
    // This local hides the member of the same name: here the rows are input frames, one per line
    // of the matrix product.
    const Tensor rows = xs.transpose(1, 2).contiguous().reshape({batch * t, in});
    // Each frame yields 2 x stride samples per channel, split into a first and a second half of
    // one stride.
    const Tensor y = q8->forward(rows).reshape({batch, t, out_channels, 2, s});
    std::vector<Tensor> halves;
    for (size_t h = 0; h < 2; ++h)
        halves.push_back(y.narrow(3, h, 1).permute({0, 2, 1, 3, 4}).contiguous().reshape({batch, out_channels, t * s}));
    const Tensor zeros = Tensor::zeros({batch, out_channels, s});
    // Overlap-add: frame f puts its first half at f x stride and its second half one stride later,
    // on top of frame f + 1's first half. With stride 4 and 3 frames, each half is 12 samples and
    // the padded sum is 16.
    const Tensor out = tensor::add(tensor::cat(std::vector<Tensor>{halves[0], zeros}, 2),
                                   tensor::cat(std::vector<Tensor>{zeros, halves[1]}, 2));
    return add_bias(out, bias);
}

// The kernel must be exactly two strides because forward splits the product into two halves. The
// transpose puts the input channels along the row, which is the side that has to fill whole blocks
// of 32.
Q8Linear ConvTranspose1d::prepare_q8() const {
    const size_t in = weight.shape()[0];
    if (groups != 1 || in % 32 != 0 || kernel_size != 2 * stride)
        fail("cannot quantize a transposed conv with kernel " + std::to_string(kernel_size) + ", stride " +
             std::to_string(stride) + ", " + std::to_string(groups) + " groups and " + std::to_string(in) + " inputs");
    return Q8Linear::make(weight.reshape({in, out_channels * kernel_size}).transpose(0, 1).contiguous());
}

StreamingConvTranspose1d StreamingConvTranspose1d::load(const tensor::WeightPath& path, size_t in_channels,
                                                        size_t out_channels, size_t kernel_size, size_t stride,
                                                        size_t groups, bool bias) {
    if (stride == 0 || groups == 0 || kernel_size == 0)
        fail("a transposed convolution needs a kernel, stride and groups of at least 1");
    if (in_channels % groups != 0 || out_channels % groups != 0)
        fail("a transposed convolution of " + std::to_string(in_channels) + " to " + std::to_string(out_channels) +
             " channels cannot have " + std::to_string(groups) + " groups");
    if (kernel_size < stride)
        fail("a transposed convolution's kernel " + std::to_string(kernel_size) + " is shorter than its stride " +
             std::to_string(stride));
    StreamingConvTranspose1d s;
    const tensor::WeightPath p = path.pp("convtr");
    s.convtr.weight = p.get("weight", {in_channels, out_channels / groups, kernel_size});
    s.convtr.rows = tensor::conv_transpose1d_rows(s.convtr.weight, groups);
    if (bias) s.convtr.bias = p.get("bias", {out_channels});
    s.convtr.stride = stride;
    s.convtr.kernel_size = kernel_size;
    s.convtr.out_channels = out_channels;
    s.convtr.groups = groups;
    return s;
}

StreamingConvTr1dState StreamingConvTranspose1d::init_state(size_t batch) const {
    return StreamingConvTr1dState{Tensor::zeros({batch, convtr.out_channels, convtr.kernel_size - convtr.stride})};
}

// The raw output has (t - 1) x stride + kernel samples; the last kernel - stride of them still
// await contributions from the next chunk, so they are held back and t x stride are returned.
Tensor StreamingConvTranspose1d::forward(const Tensor& xs, StreamingConvTr1dState& state) const {
    Tensor y = convtr.forward(xs).contiguous();
    const size_t I = state.prev_ys.shape()[2];
    if (I == 0) return y;
    const Tensor head = tensor::add(y.narrow(2, 0, I).contiguous(), state.prev_ys);
    // Must come before the tail is read, since the two can overlap: kernel 6, stride 2 and one
    // frame give 6 samples, with head 0 to 3 and tail 2 to 5, so samples 2 and 3 carry sums from
    // an earlier chunk onwards.
    y.slice_set(head, 2, 0);
    const size_t W = y.shape()[2];
    Tensor tail = y.narrow(2, W - I, I).contiguous();
    // The next call adds the bias to its whole output, including the samples this tail is added
    // to; left in, it would count twice.
    if (convtr.bias) tail = tensor::sub(tail, convtr.bias->reshape({1, convtr.bias->numel(), 1}));
    state.prev_ys = tail;
    // A view: the next operations read it in place (a copy of the whole signal cost as much as the add).
    return y.narrow(2, 0, W - I);
}

Tensor pad_for_conv1d(const Tensor& xs, size_t kernel_size, size_t stride) {
    const size_t L = xs.shape()[2];
    // Computed in double because L - kernel_size would wrap for a short input. For L 10, kernel 4
    // and stride 4 this gives ceil(2.5) = 3 frames, an ideal length of 12 and 2 zeros of padding.
    const double frames_f = std::ceil((static_cast<double>(L) - static_cast<double>(kernel_size)) / static_cast<double>(stride) + 1.0);
    const uint64_t frames = frames_f <= 0 ? 0 : static_cast<uint64_t>(frames_f);
    const uint64_t ideal = (frames - 1) * stride + kernel_size;  // wrapping, as written
    if (ideal > L) return tensor::pad_zeros(xs, 2, 0, ideal - L);
    return xs;
}

}  // namespace stts
