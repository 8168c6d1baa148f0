// The tensor layer's f32 matrix products on AVX2/FMA, with no state outside the call: any number of
// threads multiply at once. Every output element is one chain of multiply-adds over k in order (in
// eight lanes summed in a fixed order for the dot form), whatever tile it falls in, so a row's result
// never depends on how many rows share the call.
#pragma once
#include <cstddef>

namespace stts::tensor {

// C = A B, overwriting C (m x n, rows ldc apart). A(i, p) is a[i * a_row + p * a_col], so a transposed
// A is a matter of strides; B's row p is n contiguous floats at b + p * ldb.
void gemm_nn(size_t m, size_t n, size_t k, const float* a, size_t a_row, size_t a_col, const float* b, size_t ldb,
             float* c, size_t ldc);
// The same with B's row p at b + b_offsets[p]: rows that overlap, such as a signal shifted by each tap
// of a convolution.
void gemm_nn_rows(size_t m, size_t n, size_t k, const float* a, size_t a_row, size_t a_col, const float* b,
                  const size_t* b_offsets, float* c, size_t ldc);
// C = A B^T, overwriting C: C(i, j) is the dot product of A's row i (k floats at a + i * lda) and B's
// row j (k floats at b + j * ldb).
void gemm_nt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb, float* c,
             size_t ldc);

}  // namespace stts::tensor
