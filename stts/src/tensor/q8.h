// Q8_0 weights in the GGUF block form (32 values: an f16 scale d and 32 signed bytes; value = d x q),
// and the quantised linear layer that runs them on the model runtime's AVX2 kernels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tensor/tensor.h"

struct vek_q8g;

namespace stts::tensor {

inline constexpr size_t q8_block_values = 32;
inline constexpr size_t q8_block_bytes = 34;

// One row of n values (a multiple of 32) into n / 32 blocks: d = max |x| / 127 stored as the nearest
// half, q = x / d rounded half away from zero.
void quantize_q8_0(const float* x, size_t n, uint8_t* blocks);
void dequantize_q8_0(const uint8_t* blocks, size_t n, float* out);

class Q8Matrix {
public:
    Q8Matrix() = default;
    // A (rows, cols) float matrix; cols must be a multiple of 32.
    static Q8Matrix quantize(const Tensor& weight);
    // Stored blocks: rows x cols / 32 blocks of 34 bytes.
    static Q8Matrix from_blocks(size_t rows, size_t cols, std::vector<uint8_t> blocks);

    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    const std::vector<uint8_t>& blocks() const { return *blocks_; }
    Tensor dequantize() const;
    // x (..., cols) times this matrix transposed: (..., rows); plus bias (rows) when given.
    Tensor linear(const Tensor& x, const std::optional<Tensor>& bias = std::nullopt) const;

private:
    size_t rows_ = 0, cols_ = 0;
    std::shared_ptr<const std::vector<uint8_t>> blocks_;
    std::shared_ptr<const vek_q8g> grouped_;  // the blocks regrouped for the kernels (null when empty)
};

}  // namespace stts::tensor
