// The voice engine's tensor layer: a tensor is a handle to shared, reference-counted f32 storage plus a
// shape, strides and an offset. Copying a handle shares the data; views (narrow, select, transpose,
// permute, broadcast, unsqueeze/squeeze, reshape of contiguous data) share it too; reshaping a tensor
// that is not contiguous copies. Zero-length axes work everywhere. Every fault is a TensorError.
//
// Sharing rules instead of locks: the storage has no lock. The engine's rules make none necessary: a
// buffer has one writer at a time; writes into a shared key/value buffer only go past the filled prefix
// its readers see (slice_set), and codec states are replaced, never written. Operations never write into
// their inputs; only slice_set and mutable_data write, and only into the tensor they are called on.
// Loaded weights are only read, by any number of threads at once; nothing here keeps global mutable
// scratch (per-call or per-thread buffers only).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tensor/tensor_error.h"

namespace stts::tensor {

using Shape = std::vector<size_t>;
// In reshape: the one axis whose size follows from the others.
inline constexpr size_t infer = SIZE_MAX;

std::string shape_text(const Shape& s);  // "[2, 3]"

class Tensor {
public:
    // An empty one-axis tensor of length 0.
    Tensor();

    static Tensor zeros(const Shape& shape);
    // Contents undefined until written: for a result that is written whole.
    static Tensor uninitialized(const Shape& shape);
    static Tensor full(const Shape& shape, float value);
    // The values in row-major order; their count must be the shape's product.
    static Tensor from_vector(std::vector<float> values, const Shape& shape);

    const Shape& shape() const { return shape_; }
    size_t rank() const { return shape_.size(); }
    size_t dim(size_t axis) const;
    size_t numel() const;
    const std::vector<int64_t>& strides() const { return strides_; }
    size_t offset() const { return offset_; }
    bool is_contiguous() const;
    bool shares_storage(const Tensor& other) const { return storage_ == other.storage_; }

    // ---- views ----
    Tensor narrow(size_t axis, size_t start, size_t length) const;
    Tensor select(size_t axis, size_t index) const;  // the axis removed
    Tensor transpose(size_t a, size_t b) const;
    Tensor permute(std::span<const size_t> order) const;
    Tensor permute(std::initializer_list<size_t> order) const { return permute(std::span(order.begin(), order.size())); }
    // Axes of size 1 (or missing in front) repeat with stride 0.
    Tensor broadcast_as(const Shape& shape) const;
    Tensor unsqueeze(size_t axis) const;
    Tensor squeeze(size_t axis) const;  // the axis must have size 1
    // A view when contiguous, else a contiguous copy; one axis may be `infer`.
    Tensor reshape(Shape shape) const;

    // The same handle when contiguous, else a contiguous copy.
    Tensor contiguous() const;
    // A contiguous copy that shares nothing.
    Tensor copy() const;
    std::vector<float> to_vector() const;
    float at(std::initializer_list<size_t> index) const;

    // Contiguous tensors only.
    const float* data() const;
    float* mutable_data();

    // Writes src into this tensor at `start` along `axis`, in place (the storage is shared with every
    // view of it). Every other axis must match and the slice must fit, checked before anything is
    // written.
    void slice_set(const Tensor& src, size_t axis, size_t start);

    // Raw access for kernels: element i of a contiguous tensor is base()[i].
    const float* base() const { return storage_.get() + offset_; }

private:
    Tensor(std::shared_ptr<float[]> storage, Shape shape, std::vector<int64_t> strides, size_t offset);
    std::shared_ptr<float[]> storage_;
    Shape shape_;
    std::vector<int64_t> strides_;
    size_t offset_ = 0;
};

// ---- shapes ----
Tensor cat(std::span<const Tensor> parts, size_t axis);
Tensor stack(std::span<const Tensor> parts, size_t axis);
Tensor pad_zeros(const Tensor& x, size_t axis, size_t left, size_t right);
// Rows of `x` along `axis` picked by index (each checked against the axis).
Tensor index_select(const Tensor& x, std::span<const int64_t> indices, size_t axis);

// ---- element-wise (binary ones broadcast) ----
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor affine(const Tensor& x, float mul, float add);  // x * mul + add
Tensor add_scalar(const Tensor& x, float v);
Tensor mul_scalar(const Tensor& x, float v);
Tensor sqr(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor rsqrt(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor cos(const Tensor& x);
Tensor sin(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor silu(const Tensor& x);
Tensor elu(const Tensor& x, float alpha);
// head (batch, channels, g) followed along the last axis by elu(x) for x (batch, channels, n): the input
// of a convolution after an ELU with its carried-over tail, in one pass.
Tensor cat_elu(const Tensor& head, const Tensor& x, float alpha);
Tensor gelu_erf(const Tensor& x);
Tensor neg(const Tensor& x);

// ---- reductions and norms ----
Tensor sum(const Tensor& x, size_t axis, bool keepdim);
Tensor softmax_last(const Tensor& x);
// Over the last axis: (x - mean) / sqrt(var + eps) * weight + bias (weight and bias of that length).
Tensor layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);
// x / sqrt(mean(x^2) + eps) * weight over the last axis.
Tensor rms_norm(const Tensor& x, const Tensor& weight, float eps);

// ---- products ----
// a (..., m, k) times b (..., k, n), or b (..., n, k) transposed; b's leading axes are those of a, or
// none (the same matrix for every batch).
Tensor matmul(const Tensor& a, const Tensor& b, bool transpose_b = false);
// x (..., in) times weight (out, in) transposed, plus bias (out) when given.
Tensor linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias = std::nullopt);

// ---- convolutions, over (batch, channels, time) ----
struct Conv1dSpec {
    size_t stride = 1, padding = 0, dilation = 1, groups = 1;
};
// weight (out, in / groups, kernel); output length (L + 2 padding - dilation (kernel - 1) - 1) / stride + 1.
Tensor conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias, Conv1dSpec spec);
struct ConvTranspose1dSpec {
    size_t stride = 1, padding = 0, output_padding = 0, groups = 1;
};
// weight (in, out / groups, kernel); output length (L - 1) stride + kernel - 2 padding + output padding.
Tensor conv_transpose1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                        ConvTranspose1dSpec spec);
// The same weight in the form the product below reads, each group's part transposed: (groups,
// out / groups x kernel, in / groups), row o x kernel + k holding output channel o's tap k. A layer makes
// it once; the product then reads the weight in order, with no copy at every call.
Tensor conv_transpose1d_rows(const Tensor& weight, size_t groups);
// conv_transpose1d with its weight in that form, `kernel` taps per output channel: the same values.
Tensor conv_transpose1d_by_rows(const Tensor& x, const Tensor& rows, size_t kernel, const std::optional<Tensor>& bias,
                                ConvTranspose1dSpec spec);

// ---- attention ----
// x (b, h, t, d); cos and sin (rows >= t, d / 2): pairs (x[2i], x[2i+1]) rotated by row p's angle.
Tensor rope_interleaved(const Tensor& x, const Tensor& cos, const Tensor& sin);
// q (b, 1, h, d), k and v (b, F, h, d); mask (F) added to the scores when given; result (b, 1, h d).
Tensor decode_attention(const Tensor& q, const Tensor& k, const Tensor& v, const std::optional<Tensor>& mask,
                        float scale);

}  // namespace stts::tensor
