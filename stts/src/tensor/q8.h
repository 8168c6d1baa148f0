// Q8_0 weights in the GGUF block form (32 values: an f16 scale d and 32 signed bytes; value = d x q),
// and the quantised linear layer. Its product quantises each input row to 8 bits per 32 values too and
// sums whole blocks in integers (AVX2), scaling each block's sum by both scales.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tensor/tensor.h"

namespace stts::tensor {

inline constexpr size_t q8_block_values = 32;
inline constexpr size_t q8_block_bytes = 34;

// One row of n values (a multiple of 32) into n / 32 blocks: d = max |x| / 127 stored as the nearest
// half, q = x / d rounded half away from zero.
void quantize_q8_0(const float* x, size_t n, uint8_t* blocks);
void dequantize_q8_0(const uint8_t* blocks, size_t n, float* out);

// The integer kernels of the quantised products: AVX2, and AVX-VNNI where the processor has it (the
// same exact block sums, so the same results, in fewer instructions). Products use the best available.
enum class Q8Kernel { Avx2, AvxVnni };
bool q8_kernel_available(Q8Kernel kernel);

class Q8Matrix {
public:
    Q8Matrix() = default;
    // A (rows, cols) float matrix; cols must be a multiple of 32.
    static Q8Matrix quantize(const Tensor& weight);
    // Stored blocks: rows x cols / 32 blocks of 34 bytes.
    static Q8Matrix from_blocks(size_t rows, size_t cols, const std::vector<uint8_t>& blocks);

    size_t rows() const { return rows_; }
    size_t cols() const { return cols_; }
    // The blocks in the stored form.
    std::vector<uint8_t> blocks() const;
    size_t bytes() const { return rows_ * cols_ / q8_block_values * q8_block_bytes; }
    Tensor dequantize() const;
    // x (..., cols) times this matrix transposed: (..., rows); plus bias (rows) when given.
    Tensor linear(const Tensor& x, const std::optional<Tensor>& bias = std::nullopt) const;
    // The same on the given kernel; fails when the processor lacks it.
    Tensor linear_with(Q8Kernel kernel, const Tensor& x, const std::optional<Tensor>& bias = std::nullopt) const;

private:
    // Laid out for the kernels as one stream: rows in groups of eight (the last group padded with zero
    // rows); for group g and block b a chunk of 288 bytes: the eight rows' scales as floats, then the
    // block's 32 values as eight slices of four, slice s holding values 4s to 4s + 3 of each row in turn.
    // One product of a slice with the input's four values broadcast gives every row's sum over them in its
    // own lane, so a block's eight row sums need no folding across lanes.
    static constexpr size_t group_rows = 8;
    static constexpr size_t chunk_bytes = group_rows * 4 + group_rows * q8_block_values;
    const uint8_t* chunk(size_t group, size_t block) const {
        return packed_.get() + (group * (cols_ / q8_block_values) + block) * chunk_bytes;
    }
    // Where row r's quant j (0 to 31) of a block sits in its chunk.
    static size_t quant_offset(size_t r, size_t j) { return group_rows * 4 + (j / 4) * 32 + (r % group_rows) * 4 + j % 4; }
    float scale(size_t row, size_t block) const;
    int8_t quant(size_t row, size_t col) const;

    size_t rows_ = 0, cols_ = 0;
    std::shared_ptr<const uint8_t[]> packed_;  // in 2 MiB-aligned memory (large pages where the system gives them)
};

}  // namespace stts::tensor
