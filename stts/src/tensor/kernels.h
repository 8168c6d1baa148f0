// The tensor layer's vector kernels apart from its operations: runs of floats added, interleaved,
// multiplied into a sum or a scaled sum, and the ELU. They live in kernels.cpp, a kernel file (built so
// that every multiply and add is rounded as written), except add_run: it only adds, so it is the same
// inline in any file, and it runs per row of a convolution.
#pragma once
#include <immintrin.h>

#include <cstddef>

namespace stts::tensor {

// y[i] += x[i] over n contiguous floats (eight at a time, the last ones under a mask).
inline void add_run(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(y + i), _mm256_loadu_ps(x + i)));
    if (i < n) {
        const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(y + i, mask, _mm256_add_ps(_mm256_maskload_ps(y + i, mask), _mm256_maskload_ps(x + i, mask)));
    }
}

// Sum of a[i] * b[i] over n contiguous floats: two sets of eight fused lanes, then the last n mod 8
// products added one by one.
float dot(const float* a, const float* b, size_t n);

// y[i] += w * x[i] over n contiguous floats (fused eight at a time, the last n mod 8 as written).
void axpy(float w, const float* x, float* y, size_t n);

// ELU over n contiguous floats: in[i] where it is at least 0, else alpha (e^in[i] - 1) with e^x by a
// polynomial of relative error near 2e-7 (exactly the scalar form in the last n mod 8 values).
void elu_run(const float* in, float* o, size_t n, float alpha);

// out[t s + r] += rows[r ld + t] for t < n and r < s: s rows of steps interleaved into one run (four
// rows transposed in registers, eight steps at a time).
void interleave_add(size_t s, float* out, const float* rows, size_t ld, size_t n);

}  // namespace stts::tensor
