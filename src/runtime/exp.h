// The exponential the models' softmaxes and GELUs use: in double, the argument clamped to [-150, 90],
// reduced by ln 2 in two parts, e^r by its Taylor series to r^11 / 11!, and 2^k from its exponent bits;
// with `minus_one` the e^y - 1 form, accurate near 0. One value, or four at a time with AVX2.
#pragma once
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

inline double vek_exp_parts(double y, bool minus_one) {
    if (y < -150.0) y = -150.0;
    if (y > 90.0) y = 90.0;
    const double k = std::nearbyint(y * 1.4426950408889634);
    double r = std::fma(-k, 0.6931471805599453, y);
    r = std::fma(-k, 2.3190468138462996e-17, r);
    double p = 1.0 / 39916800.0;
    for (double c : {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0,
                     1.0 / 6.0, 0.5, 1.0})
        p = p * r + c;
    const double em1 = p * r;  // e^r - 1
    const uint64_t bits = uint64_t(int64_t(k) + 1023) << 52;
    double two_k;
    std::memcpy(&two_k, &bits, sizeof two_k);
    return minus_one ? two_k * em1 + (two_k - 1.0) : two_k * (em1 + 1.0);
}

// Four lanes of vek_exp_parts, the same operations in the same order.
inline __m256d vek_exp_parts4(__m256d y, bool minus_one) {
    y = _mm256_min_pd(_mm256_max_pd(y, _mm256_set1_pd(-150.0)), _mm256_set1_pd(90.0));
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(y, _mm256_set1_pd(1.4426950408889634)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(0.6931471805599453), y);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(2.3190468138462996e-17), r);
    __m256d p = _mm256_set1_pd(1.0 / 39916800.0);
    for (double c : {1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0,
                     1.0 / 6.0, 0.5, 1.0})
        p = _mm256_add_pd(_mm256_mul_pd(p, r), _mm256_set1_pd(c));
    const __m256d em1 = _mm256_mul_pd(p, r);
    // k + 1.5 x 2^52 holds k in its low bits; (k + 1023) << 52 is 2^k.
    const __m256i kb = _mm256_castpd_si256(_mm256_add_pd(k, _mm256_set1_pd(6755399441055744.0)));
    const __m256d two_k = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(kb, _mm256_set1_epi64x(1023)), 52));
    if (minus_one) return _mm256_add_pd(_mm256_mul_pd(two_k, em1), _mm256_sub_pd(two_k, _mm256_set1_pd(1.0)));
    return _mm256_mul_pd(two_k, _mm256_add_pd(em1, _mm256_set1_pd(1.0)));
}
