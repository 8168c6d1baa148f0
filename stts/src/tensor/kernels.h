// The tensor layer's vector kernels apart from its operations: runs of floats added, interleaved,
// multiplied into a sum or a scaled sum, and the ELU. The short ones are inline: they run per row of a
// convolution or per head of an attention.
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

// Sum of a[i] * b[i] over n contiguous floats.
inline float dot(const float* a, const float* b, size_t n) {
    __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0;
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc0 = _mm256_add_ps(acc0, acc1);
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    float total = _mm_cvtss_f32(s);
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

// y[i] += w * x[i] over n contiguous floats.
inline void axpy(float w, const float* x, float* y, size_t n) {
    const __m256 wv = _mm256_set1_ps(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += w * x[i];
}

// ELU over n contiguous floats: in[i] where it is at least 0, else alpha (e^in[i] - 1) with e^x by a
// polynomial of relative error near 2e-7 (exactly the scalar form in the last n mod 8 values).
void elu_run(const float* in, float* o, size_t n, float alpha);

// out[t s + r] += rows[r ld + t] for t < n and r < s: s rows of steps interleaved into one run (four
// rows transposed in registers, eight steps at a time).
void interleave_add(size_t s, float* out, const float* rows, size_t ld, size_t n);

}  // namespace stts::tensor
