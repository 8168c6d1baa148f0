// Gemma 4's vector kernels: products of floats with halves, eight lanes at a time.
#include "gemma/gemma4_kernels.h"

#include <immintrin.h>

#include <cmath>

#include "runtime/tables.h"

namespace gemma4 {

namespace {

// Eight lanes of a sum added as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)).
float lanes_sum(__m256 acc) {
    float l[8];
    _mm256_storeu_ps(l, acc);
    return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// Eight halves widened to floats.
__m256 halves8(const uint16_t* h) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h))); }

}  // namespace

float dot_half(const float* q, const uint16_t* k, int n) {
    __m256 acc = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), halves8(k + i), acc);
    float lanes[8];
    _mm256_storeu_ps(lanes, acc);
    float s = ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    for (; i < n; ++i) s = std::fma(q[i], vek_h2f(k[i]), s);
    return s;
}

void ad_a(const vek_gemma4::lora& part, const float* x, float* t, int n) {
    for (int j = 0; j < n; ++j) {
        const uint16_t* a = part.a.data() + size_t(j) * size_t(part.in);
        __m256 acc = _mm256_setzero_ps();
        for (int i = 0; i < part.in; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), halves8(a + i), acc);
        t[j] = lanes_sum(acc);
    }
}

void ad_b8(const vek_gemma4::lora& part, int row, const float* t, float* y, int rank, float scale) {
    for (int j = 0; j < 8; ++j) {
        const uint16_t* b = part.b.data() + size_t(row + j) * size_t(rank);
        __m256 acc = _mm256_setzero_ps();
        for (int r = 0; r < rank; r += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(t + r), halves8(b + r), acc);
        y[j] = std::fma(scale, lanes_sum(acc), y[j]);
    }
}

}  // namespace gemma4
