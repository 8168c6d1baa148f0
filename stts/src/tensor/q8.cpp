#include "tensor/q8.h"

#include <cmath>
#include <cstring>

#include "runtime/gguf.h"
#include "runtime/tables.h"

namespace stts::tensor {

namespace {
[[noreturn]] void fail(const std::string& why) { throw TensorError::message(why); }
}  // namespace

void quantize_q8_0(const float* x, size_t n, uint8_t* blocks) {
    for (size_t b = 0; b < n / q8_block_values; ++b) {
        const float* v = x + b * q8_block_values;
        float amax = 0;
        for (size_t j = 0; j < q8_block_values; ++j) amax = std::max(amax, std::fabs(v[j]));
        const float d = amax / 127.0f;
        const float id = d != 0 ? 1.0f / d : 0.0f;
        uint8_t* out = blocks + b * q8_block_bytes;
        const uint16_t h = vek_f2h(d);
        std::memcpy(out, &h, 2);
        for (size_t j = 0; j < q8_block_values; ++j) {
            const float q = std::round(v[j] * id);
            out[2 + j] = static_cast<uint8_t>(static_cast<int8_t>(std::max(-127.0f, std::min(127.0f, q))));
        }
    }
}

void dequantize_q8_0(const uint8_t* blocks, size_t n, float* out) {
    for (size_t b = 0; b < n / q8_block_values; ++b) {
        const uint8_t* in = blocks + b * q8_block_bytes;
        uint16_t h;
        std::memcpy(&h, in, 2);
        const float d = vek_h2f(h);
        for (size_t j = 0; j < q8_block_values; ++j) out[b * q8_block_values + j] = d * static_cast<int8_t>(in[2 + j]);
    }
}

Q8Matrix Q8Matrix::quantize(const Tensor& weight) {
    if (weight.rank() != 2) fail("q8_0: the weight needs two axes, not " + shape_text(weight.shape()));
    const size_t rows = weight.shape()[0], cols = weight.shape()[1];
    if (cols % q8_block_values != 0)
        fail("q8_0: the input width " + std::to_string(cols) + " is not a multiple of 32");
    std::vector<uint8_t> blocks(rows * (cols / q8_block_values) * q8_block_bytes);
    const Tensor w = weight.contiguous();
    for (size_t r = 0; r < rows; ++r)
        quantize_q8_0(w.base() + r * cols, cols, blocks.data() + r * (cols / q8_block_values) * q8_block_bytes);
    return from_blocks(rows, cols, std::move(blocks));
}

Q8Matrix Q8Matrix::from_blocks(size_t rows, size_t cols, std::vector<uint8_t> blocks) {
    if (cols % q8_block_values != 0)
        fail("q8_0: the input width " + std::to_string(cols) + " is not a multiple of 32");
    if (rows > INT32_MAX - 8 || cols > INT32_MAX) fail("q8_0: the matrix is too large");
    if (blocks.size() != rows * (cols / q8_block_values) * q8_block_bytes)
        fail("q8_0: " + std::to_string(blocks.size()) + " bytes for " + std::to_string(rows) + " rows of " +
             std::to_string(cols));
    Q8Matrix m;
    m.rows_ = rows;
    m.cols_ = cols;
    m.blocks_ = std::make_shared<const std::vector<uint8_t>>(std::move(blocks));
    if (rows > 0 && cols > 0) {
        vek_tensor table;
        table.type = VEK_TYPE_Q8_0;
        table.n_dims = 2;
        table.ne[0] = static_cast<int64_t>(cols);
        table.ne[1] = static_cast<int64_t>(rows);
        table.nb[0] = q8_block_bytes;
        table.nb[1] = (cols / q8_block_values) * q8_block_bytes;
        table.nb[2] = table.nb[1] * rows;
        table.nb[3] = table.nb[2];
        table.data = const_cast<uint8_t*>(m.blocks_->data());
        vek_rows list;
        list.reserve(rows);
        for (size_t r = 0; r < rows; ++r) list.emplace_back(&table, static_cast<int32_t>(r));
        auto grouped = std::make_shared<vek_q8g>();
        if (!grouped->build(list)) fail("q8_0: cannot lay out " + std::to_string(rows) + " rows for the kernels");
        m.grouped_ = std::move(grouped);
    }
    return m;
}

Tensor Q8Matrix::dequantize() const {
    Tensor out = Tensor::zeros({rows_, cols_});
    if (rows_ && cols_) dequantize_q8_0(blocks_->data(), rows_ * cols_, out.mutable_data());
    return out;
}

Tensor Q8Matrix::linear(const Tensor& x, const std::optional<Tensor>& bias) const {
    if (x.rank() == 0 || x.shape().back() != cols_)
        fail("q8_0 linear: " + shape_text(x.shape()) + " by a weight [" + std::to_string(rows_) + ", " +
             std::to_string(cols_) + "]");
    if (bias && (bias->rank() != 1 || bias->shape()[0] != rows_))
        fail("q8_0 linear: a bias of " + shape_text(bias->shape()) + " for " + std::to_string(rows_) + " outputs");
    Shape shape = x.shape();
    shape.back() = rows_;
    Tensor out = Tensor::zeros(shape);
    const size_t k = cols_ == 0 ? 0 : x.numel() / cols_;
    if (k > 0 && rows_ > 0 && cols_ > 0) {
        if (k > INT32_MAX) fail("q8_0 linear: too many input rows");
        const Tensor xc = x.contiguous();
        // The kernels take the inputs column by column: x[col * k + i].
        std::vector<float> columns;
        const float* in = xc.base();
        if (k > 1) {
            columns.resize(k * cols_);
            for (size_t i = 0; i < k; ++i)
                for (size_t c = 0; c < cols_; ++c) columns[c * k + i] = in[i * cols_ + c];
            in = columns.data();
        }
        std::vector<float> group(k * 8);
        float* o = out.mutable_data();
        const int32_t groups = grouped_->padded_rows / 8;
        for (int32_t g = 0; g < groups; ++g) {
            vek_q8g_group(*grouped_, in, static_cast<int32_t>(k), g, group.data());
            for (size_t i = 0; i < k; ++i)
                for (size_t r = 0; r < 8; ++r) {
                    const size_t row = static_cast<size_t>(g) * 8 + r;
                    if (row < rows_) o[i * rows_ + row] = group[i * 8 + r];
                }
        }
    }
    if (bias && k > 0) {
        const Tensor b = bias->contiguous();
        float* o = out.mutable_data();
        for (size_t i = 0; i < k; ++i)
            for (size_t r = 0; r < rows_; ++r) o[i * rows_ + r] += b.base()[r];
    }
    return out;
}

}  // namespace stts::tensor
