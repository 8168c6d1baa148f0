// The tensor layer's kernels: the dot product and the scaled sum of attention heads, the ELU and the
// interleaving of a transposed convolution's rows.
#include "tensor/kernels.h"

#include <cmath>

namespace stts::tensor {

namespace {

// e^x for 8 floats (Cephes' polynomial after splitting off a power of two; relative error near 2e-7).
inline __m256 exp8(__m256 x) {
    // The clamp keeps the exponent built below in the normal range: -87.3 gives fx = -126 and a
    // biased exponent of 1, 88.3 gives fx = 127 and 254. Beyond these the shifted bits would no
    // longer form a valid power of two.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.3f)), _mm256_set1_ps(88.3f));
    __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
    fx = _mm256_floor_ps(fx);
    // Takes fx times ln 2 off in two parts, a short constant and a small correction, so the
    // remainder keeps low bits that one rounded constant would lose. For x = 1, fx is 1 and about
    // 0.3069 remains.
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
    x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_fmadd_ps(y, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
    // Builds 2^fx directly in the float's exponent bits. For x = 1 this is 2, times a polynomial
    // value of about 1.3591, giving 2.7183.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// out[t * S + r] += rows[r * ld + t] for t < n and r < S: S rows of steps interleaved into one run.
template <size_t S>
void interleave_add_of(float* out, const float* rows, size_t ld, size_t n) {
    size_t t = 0;
    if constexpr (S == 4) {  // eight steps of four rows at a time, a transposition in registers
        for (; t + 8 <= n; t += 8) {
            const __m256 a0 = _mm256_loadu_ps(rows + t), a1 = _mm256_loadu_ps(rows + ld + t);
            const __m256 a2 = _mm256_loadu_ps(rows + 2 * ld + t), a3 = _mm256_loadu_ps(rows + 3 * ld + t);
            const __m256 t0 = _mm256_unpacklo_ps(a0, a1), t1 = _mm256_unpackhi_ps(a0, a1);
            const __m256 t2 = _mm256_unpacklo_ps(a2, a3), t3 = _mm256_unpackhi_ps(a2, a3);
            // Each 128-bit half now gathers one step's four rows: u0 holds steps 0 and 4, u1 steps
            // 1 and 5, u2 steps 2 and 6, u3 steps 3 and 7. The permutes then pair the halves into
            // steps 0-1, 2-3, 4-5 and 6-7, the order in which out stores them.
            const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
            const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
            const __m256 v[4] = {_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u2, u3, 0x20),
                                 _mm256_permute2f128_ps(u0, u1, 0x31), _mm256_permute2f128_ps(u2, u3, 0x31)};
            float* o = out + t * 4;
            for (size_t i = 0; i < 4; ++i) _mm256_storeu_ps(o + 8 * i, _mm256_add_ps(_mm256_loadu_ps(o + 8 * i), v[i]));
        }
    }
    // Takes the up to seven steps left over when S is 4, and all steps for the other widths.
    for (; t < n; ++t)
        for (size_t r = 0; r < S; ++r) out[t * S + r] += rows[r * ld + t];
}

}  // namespace

// Two accumulators let multiply-adds overlap instead of each waiting for the last. With n = 29, 16
// elements go through the pair, 8 through acc0 and 5 through the scalar loop; n = 0 gives 0. The
// lanes are added in a different order from gemm_nt's, so the two may differ in the last bits.
float dot(const float* a, const float* b, size_t n) {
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

// Adds into y, so y must already hold values.
void axpy(float w, const float* x, float* y, size_t n) {
    const __m256 wv = _mm256_set1_ps(w);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i) y[i] += w * x[i];
}

void elu_run(const float* in, float* o, size_t n, float alpha) {
    const __m256 a = _mm256_set1_ps(alpha), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        // Lanes at or above zero are computed too, with their exponent input held at 0, and then
        // dropped by the blend. A NaN fails the less-than test and so passes through unchanged.
        const __m256 neg = _mm256_mul_ps(a, _mm256_sub_ps(exp8(_mm256_min_ps(v, zero)), one));
        _mm256_storeu_ps(o + i, _mm256_blendv_ps(v, neg, _mm256_cmp_ps(v, zero, _CMP_LT_OQ)));
    }
    // The tail uses the library's exp, so a negative input may differ in its last bits from the
    // same value in a full group of eight.
    for (; i < n; ++i) o[i] = in[i] >= 0 ? in[i] : alpha * (std::exp(in[i]) - 1.0f);
}

// The listed widths get an inner loop of constant length; any other s takes the plain loop with
// the same result. The call accumulates, so out must hold s * n initialised floats.
void interleave_add(size_t s, float* out, const float* rows, size_t ld, size_t n) {
    switch (s) {
        case 4:
            return interleave_add_of<4>(out, rows, ld, n);
        case 5:
            return interleave_add_of<5>(out, rows, ld, n);
        case 6:
            return interleave_add_of<6>(out, rows, ld, n);
        case 8:
            return interleave_add_of<8>(out, rows, ld, n);
        default:
            for (size_t t = 0; t < n; ++t)
                for (size_t r = 0; r < s; ++r) out[t * s + r] += rows[r * ld + t];
    }
}

}  // namespace stts::tensor
