// The ears' vector kernels: norms into the packed layout, the gated short convolution, the windowed
// attention's row, the front end's convolution cell and band sums, the products' finishing, and the
// exponential and SiLU every part of the ears shares.
#include "orsek/ears_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "runtime/tables.h"

namespace {

// e^x in double for x already clamped to [-150, 90]: x = n ln2 + r, |r| <= ln2/2, e^r by its Taylor
// series to r^13 (error well under one double ulp), scaled by 2^n through the exponent bits.
inline __m256d exp_pd(__m256d x) {
    // For x = 1, n is 1 and r is about 0.307; the series gives about 1.359, and doubling it gives
    // e.
    const __m256d log2e = _mm256_set1_pd(1.4426950408889634);
    const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
    // ln2 is split in two so that n times the high part is exact; the low part then restores the
    // digits it lacks. A single constant would lose accuracy in r as n grows.
    const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
    __m256d n = _mm256_round_pd(_mm256_mul_pd(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(n, ln2_hi, x);
    r = _mm256_fnmadd_pd(n, ln2_lo, r);
    // 1/k! for k = 13 down to 2
    __m256d p = _mm256_set1_pd(1.0 / 6227020800.0);
    // Horner's scheme: each step multiplies by r and adds the next larger coefficient, ending with
    // the two ones for r and the constant.
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 479001600.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 39916800.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 3628800.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 362880.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 40320.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 5040.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 720.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 120.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 24.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0 / 6.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(0.5));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
    p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(1.0));
    // 2^n: n sits in the low mantissa bits after adding 1.5 x 2^52; |n| <= 217 keeps 2^n normal.
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    // Subtracting the bit patterns leaves n as an integer. For n = -1 the biased exponent is 1022,
    // which shifted into place reads as 0.5.
    __m256i ni = _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(n, magic)), _mm256_castpd_si256(magic));
    __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(ni, _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(bits));
}

// (float)e^x of 4 floats given as doubles, x clamped first.
inline __m128 exp4(__m256d x) {
    // The bounds do not change the float result: e^90 is about 1.2e39 and becomes infinity, and
    // e^-150 becomes zero. They do keep n small enough for the exponent step in exp_pd.
    x = _mm256_max_pd(_mm256_min_pd(x, _mm256_set1_pd(90.0)), _mm256_set1_pd(-150.0));
    return _mm256_cvtpd_ps(exp_pd(x));
}

// x / ((float)e^(-x) + 1) on 8 floats; every SiLU of the ears goes through it.
inline __m256 silu8(__m256 x) {
    // The extremes need no special case. For x = -100 the exponential is infinite and the quotient
    // is a negative zero; for a large positive x it vanishes and x comes back unchanged.
    __m256 neg = _mm256_sub_ps(_mm256_setzero_ps(), x);
    __m128 lo = exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(neg)));
    __m128 hi = exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(neg, 1)));
    __m256 e = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    return _mm256_div_ps(x, _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

// Takes 16 floats a step in two sums, then 8, then single ones: n = 28 is 16 + 8 + 4. The grouping
// decides how the result rounds, so changing it can alter the last bits of the scores.
inline float dot(const float* a, const float* b, int32_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    __m256 s = _mm256_add_ps(s0, s1);
    // Folds the eight partial sums to four, two and then one.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    float r = _mm_cvtss_f32(h);
    for (; i < n; ++i) r = std::fma(a[i], b[i], r);
    return r;
}

// Writes 8 row values into a packed block's column run: element k at d[k x 12].
inline void put12(float* d, __m256 v) {
    // AVX2 has no scatter store, so the values pass through a small aligned array.
    alignas(32) float t[8];
    _mm256_store_ps(t, v);
    for (int32_t j = 0; j < 8; ++j) d[j * 12] = t[j];
}

}  // namespace

// Goes through the same vector code as silu8 and reads one lane, so a single value and a vector
// lane give the same bits.
float vek_ears_exp(float x) {
    __m128 e = exp4(_mm256_set1_pd(double(x)));
    return _mm_cvtss_f32(e);
}

float vek_ears_silu(float x) { return _mm256_cvtss_f32(silu8(_mm256_set1_ps(x))); }

// The tail uses the one-value form of the same kernel, so a value's result does not depend on
// where the 16384-float pieces of its callers begin.
void vek_ears_silu_n(float* x, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, silu8(_mm256_loadu_ps(x + i)));
    for (; i < n; ++i) x[i] = vek_ears_silu(x[i]);
}

// Scales a row by inv and then by the weights, writing it to one lane of a packed block; d already
// points at that lane. Reads and writes go in eights, so n must be a multiple of 8: n = 12 would
// touch elements 12 to 15.
void vek_ears_norm_put12(const float* x, const float* w, float inv, int32_t n, float* d) {
    const __m256 iv = _mm256_set1_ps(inv);
    for (int32_t k = 0; k < n; k += 8)
        put12(d + int64_t(k) * 12, _mm256_mul_ps(_mm256_mul_ps(iv, _mm256_loadu_ps(x + k)), _mm256_loadu_ps(w + k)));
}

// A row holds three runs of n floats. The first and third are multiplied together and filtered
// over time, and the sum is scaled by the second run of row t alone. n must be a multiple of 8.
void vek_ears_gated_conv_put12(const float* rows, int64_t stride, int32_t n, int64_t t, int32_t taps,
                               const float* tap_w, float* d) {
    const float* C = rows + t * stride + n;
    for (int32_t k = 0; k < n; k += 8) {
        __m256 x = _mm256_setzero_ps();
        for (int32_t m = 0; m < taps; ++m) {
            // The last tap falls on row t itself, so no later row is read. With 3 taps and t = 1,
            // l runs over -1, 0 and 1, and the -1 is skipped as if that row were zero.
            const int64_t l = t - taps + 1 + m;
            if (l < 0) continue;
            const float* row = rows + l * stride;
            const __m256 bx = _mm256_mul_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(row + 2 * n + k));
            x = _mm256_fmadd_ps(bx, _mm256_loadu_ps(tap_w + int64_t(m) * n + k), x);
        }
        put12(d + int64_t(k) * 12, _mm256_mul_ps(x, _mm256_loadu_ps(C + k)));
    }
}

// Works in place: RMS norm, weights, then a rotation of each pair (i, i + half) by the angle whose
// cosine and sine are in cs. With D = 1 half is 0 and cs is never read, which is why make_rope can
// skip that case.
void vek_ears_norm_rotate(float* p, const float* w, const float* cs, int32_t D, float eps) {
    const float inv = vek_rms_inv(p, D, eps);
    for (int32_t k = 0; k < D; ++k) p[k] = (inv * p[k]) * w[k];
    const int32_t half = D / 2;
    for (int32_t i = 0; i < half; ++i) {
        // Both old values are copied first, since each output needs both of them.
        const float a = p[i], b = p[i + half], c = cs[i], s = cs[half + i];
        p[i] = std::fma(a, c, -(b * s));
        p[i + half] = std::fma(a, s, b * c);
    }
}

// Softmax attention for one query and head. The weights are applied unnormalised and acc is
// divided by their sum at the end. count must be at least 1, which run_block ensures by including
// the query's own row, and D must be a multiple of 8 because acc is handled in eights.
void vek_ears_attend_put12(const float* q, const float* keys, const float* values, int64_t stride, int64_t count,
                           int32_t D, float scale, float* scores, float* acc, float* d) {
    float mx = -INFINITY;
    for (int64_t j = 0; j < count; ++j) {
        scores[j] = dot(q, keys + j * stride, D) * scale;
        mx = std::max(mx, scores[j]);
    }
    float sum = 0.0f;
    std::fill(acc, acc + D, 0.0f);
    for (int64_t j = 0; j < count; ++j) {
        // Subtracting the maximum makes the largest weight exactly 1, so the exponentials cannot
        // overflow and sum is at least 1. Scores 2 and 0 give 1 and about 0.135, or shares of 0.88
        // and 0.12.
        const float e = vek_ears_exp(scores[j] - mx);
        sum += e;
        const float* v = values + j * stride;
        const __m256 ve = _mm256_set1_ps(e);
        for (int32_t c = 0; c < D; c += 8)
            _mm256_storeu_ps(acc + c, _mm256_fmadd_ps(ve, _mm256_loadu_ps(v + c), _mm256_loadu_ps(acc + c)));
    }
    const __m256 vs = _mm256_set1_ps(sum);
    for (int32_t c = 0; c < D; c += 8) put12(d + int64_t(c) * 12, _mm256_div_ps(_mm256_loadu_ps(acc + c), vs));
}

// Computes W output channels for one position, each with its own nine taps, stored as nine runs of
// W. Inputs come from rows, one value per channel, or, when rows is null, from scalar, one value
// shared by all channels.
void vek_ears_conv_cell(const float* const* rows, const float* scalar, const bool* use, const float* taps,
                        const float* bias, float* out, int32_t W) {
    int32_t c = 0;
    // Four registers carry 32 channels through all nine taps, so out is written once per channel.
    for (; c + 32 <= W; c += 32) {
        __m256 a0 = _mm256_loadu_ps(bias + c), a1 = _mm256_loadu_ps(bias + c + 8);
        __m256 a2 = _mm256_loadu_ps(bias + c + 16), a3 = _mm256_loadu_ps(bias + c + 24);
        for (int32_t j = 0; j < 9; ++j) {
            // Cells outside the grid count as zero. The skip is required as well, because
            // depthwise_row leaves their row pointers null.
            if (!use[j]) continue;
            const float* w = taps + int64_t(j) * W + c;
            __m256 x0, x1, x2, x3;
            if (rows) {
                x0 = _mm256_loadu_ps(rows[j] + c);
                x1 = _mm256_loadu_ps(rows[j] + c + 8);
                x2 = _mm256_loadu_ps(rows[j] + c + 16);
                x3 = _mm256_loadu_ps(rows[j] + c + 24);
            } else {
                x0 = x1 = x2 = x3 = _mm256_set1_ps(scalar[j]);
            }
            a0 = _mm256_fmadd_ps(x0, _mm256_loadu_ps(w), a0);
            a1 = _mm256_fmadd_ps(x1, _mm256_loadu_ps(w + 8), a1);
            a2 = _mm256_fmadd_ps(x2, _mm256_loadu_ps(w + 16), a2);
            a3 = _mm256_fmadd_ps(x3, _mm256_loadu_ps(w + 24), a3);
        }
        _mm256_storeu_ps(out + c, a0);
        _mm256_storeu_ps(out + c + 8, a1);
        _mm256_storeu_ps(out + c + 16, a2);
        _mm256_storeu_ps(out + c + 24, a3);
    }
    // Leftover channels add the taps in the same order with the same fused step, so they round as
    // the vector part does.
    for (; c < W; ++c) {
        float v = bias[c];
        for (int32_t j = 0; j < 9; ++j)
            if (use[j]) v = std::fma(rows ? rows[j][c] : scalar[j], taps[int64_t(j) * W + c], v);
        out[c] = v;
    }
}

// Sums weight times power over the bins for 12 frames at once. power must be 32-byte aligned; each
// bin takes 12 doubles, or 96 bytes, so every row keeps that alignment. s may be unaligned.
void vek_ears_band12(const float* w, const double* power, int32_t bins, double* s) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0;
    for (int32_t k = 0; k < bins; ++k) {
        const __m256d wk = _mm256_set1_pd(double(w[k]));
        s0 = _mm256_fmadd_pd(wk, _mm256_load_pd(power + k * 12), s0);
        s1 = _mm256_fmadd_pd(wk, _mm256_load_pd(power + k * 12 + 4), s1);
        s2 = _mm256_fmadd_pd(wk, _mm256_load_pd(power + k * 12 + 8), s2);
    }
    _mm256_storeu_pd(s, s0);
    _mm256_storeu_pd(s + 4, s1);
    _mm256_storeu_pd(s + 8, s2);
}

// Adds bias first and the old y second, the same order as the scalar tail in table, so full and
// partial groups round alike. Without add, y is not read and may hold anything.
void vek_ears_finish8(const float* p, const float* bias, bool add, float* y) {
    __m256 v = _mm256_loadu_ps(p);
    if (bias) v = _mm256_add_ps(_mm256_loadu_ps(bias), v);
    if (add) v = _mm256_add_ps(v, _mm256_loadu_ps(y));
    _mm256_storeu_ps(y, v);
}

// g and u must be 32-byte aligned, as table_glu's local arrays are at every step of 8 floats. y is
// stored unaligned, since it points into the middle of a row.
void vek_ears_glu8(const float* g, const float* u, float* y) {
    _mm256_storeu_ps(y, _mm256_mul_ps(silu8(_mm256_load_ps(g)), _mm256_load_ps(u)));
}
