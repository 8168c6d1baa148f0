// The model kit: small pieces every model shares (row lists, whole characters of written text, norms,
// rotations, exponentials, activations, softmax) and the shape check its loader uses. Where two models
// compute one operation with different arithmetic, each variant keeps its own name here, so no model's
// results change by a bit.
// The numeric helpers are inline: each model's file compiles them under its own floating-point flags.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/model.h"
#include "runtime/printf_like.h"
#include "runtime/tables.h"

// Every row of a table, in order (none for a missing table).
inline vek_rows vek_all_rows(const vek_tensor* t) {
    vek_rows list;
    if (!t) return list;
    list.reserve(size_t(t->ne[1]));
    for (int64_t r = 0; r < t->ne[1]; ++r) list.emplace_back(t, int32_t(r));
    return list;
}

// Word pieces can end inside a character. The length of text[0, len) cut back to whole UTF-8
// characters: an unfinished last character goes; continuation bytes with no lead byte stay as they are.
inline size_t vek_whole_utf8_len(const char* text, size_t len) {
    size_t p = len;
    while (p > 0 && (uint8_t(text[p - 1]) & 0xC0) == 0x80) --p;
    if (p == 0) return len;
    const uint8_t lead = uint8_t(text[p - 1]);
    const size_t need = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return (p - 1) + need <= len ? len : p - 1;
}
inline std::string vek_whole_utf8(std::string s) {
    s.resize(vek_whole_utf8_len(s.data(), s.size()));
    return s;
}

// Formats a model's message, prints it to standard error after the component prefix ("vek-orsek: ")
// and returns it without the prefix.
std::string vek_report(const char* prefix, const char* fmt, va_list ap);

// exp rounded from double precision.
inline float vek_exp_exact(float x) { return float(std::exp(double(x))); }

// exp in double by range reduction to [-ln2/2, ln2/2] and a Taylor polynomial to y^11/11!, highest power
// first; input clamped to [-150, 90]. Orsek's passes use this one.
inline float vek_exp_taylor(float xf) {
    double x = xf;
    if (x < -150.0) x = -150.0;
    if (x > 90.0) x = 90.0;
    const double ln2_hi = 0.6931471805599453094;   // the double nearest ln 2
    const double ln2_lo = 2.3190468138462996e-17;  // ln 2 - ln2_hi
    double k = std::nearbyint(x * 1.4426950408889634074);
    double y = x - k * ln2_hi;
    y = y - k * ln2_lo;
    double p = 1.0 / 39916800.0;
    p = p * y + 1.0 / 3628800.0;
    p = p * y + 1.0 / 362880.0;
    p = p * y + 1.0 / 40320.0;
    p = p * y + 1.0 / 5040.0;
    p = p * y + 1.0 / 720.0;
    p = p * y + 1.0 / 120.0;
    p = p * y + 1.0 / 24.0;
    p = p * y + 1.0 / 6.0;
    p = p * y + 0.5;
    p = p * y + 1.0;
    p = p * y + 1.0;
    uint64_t bits = uint64_t(int64_t(k) + 1023) << 52;
    double scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return float(p * scale);
}

// The same Taylor exponential with the reduction fused (r = fma(-k, ln2_hi, y), then the low part) and
// kept in double, with `minus_one` the e^y - 1 form (2^k (e^r - 1) + (2^k - 1), accurate near 0): the
// variant of Gemma's numerics and of Whisper's softmax and GELU. One value, or four with AVX2 in the same
// operations and order. NaN is taken as -150, as the four lanes' max takes it, so that it never reaches
// the conversion of k to an integer.
inline double vek_exp_parts(double y, bool minus_one) {
    if (!(y >= -150.0)) y = -150.0;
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

// e^x for eight floats, in single precision throughout: x is held to [-87.33654, 88.37626] (results
// from 2^-126 to about 2^127.5, all normal), and x below -87.33654 gives 0; k = round(x log2 e),
// r = x - k ln 2 in two fused steps (|r| <= ln2 / 2), e^r by its Taylor series to r^7 / 7! by fused
// Horner steps, times 2^k from the exponent bits. Within the range the relative error is below 1e-7
// (under one unit in the last place; every float of the range was checked against double precision,
// the worst being 7.9e-8). NaN falls to the bottom of the range (about 1.2e-38), never to NaN.
inline __m256 vek_exp_float8(__m256 x) {
    const __m256 low = _mm256_set1_ps(-87.33654f);
    const __m256 under = _mm256_cmp_ps(x, low, _CMP_LT_OQ);
    x = _mm256_min_ps(_mm256_max_ps(x, low), _mm256_set1_ps(88.37626f));
    const __m256 k =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693147182464599609375f), x);  // the float nearest ln 2
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-1.904654299957768e-09f), r);          // ln 2 minus that float
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(1.0f / 5040.0f), r, _mm256_set1_ps(1.0f / 720.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 24.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f / 6.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.5f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    const __m256i two_k = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    return _mm256_andnot_ps(under, _mm256_mul_ps(p, _mm256_castsi256_ps(two_k)));
}

// SiLU and the logistic function over the Taylor exponential.
inline float vek_silu_taylor(float a) { return a / (1.0f + vek_exp_taylor(-a)); }
inline float vek_sigmoid_taylor(float a) { return 1.0f / (1.0f + vek_exp_taylor(-a)); }
// SiLU over the exact exponential.
inline float vek_silu_exact(float a) { return a / (1.0f + vek_exp_exact(-a)); }

// y[i] = (s x[i]) w[i] with s = 1 / sqrt(sum x^2 / n + eps), summed in order in single precision.
inline void vek_rms_norm(const float* x, const float* w, float* y, int32_t n, float eps) {
    float ss = 0.0f;
    for (int32_t i = 0; i < n; ++i) ss += x[i] * x[i];
    const float s = 1.0f / std::sqrt(ss / float(n) + eps);
    for (int32_t i = 0; i < n; ++i) y[i] = (s * x[i]) * w[i];
}

// The same norm with the sum of squares fused (fma) and y[i] = (x[i] s) w[i]: Orsek's variant.
inline void vek_rms_norm_fma(const float* v, const float* w, float* out, int32_t n, float eps) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum = std::fma(v[i], v[i], sum);
    const float inv = 1.0f / std::sqrt(sum / float(n) + eps);
    for (int32_t i = 0; i < n; ++i) out[i] = v[i] * inv * w[i];
}

// Rotates the two halves of a head against each other: (a, b) -> (a c - b s, a s + b c) with the angles'
// cosines cs and sines sn.
inline void vek_rotate_half(float* v, int32_t half, const float* cs, const float* sn) {
    for (int32_t i = 0; i < half; ++i) {
        const float a = v[i], b = v[i + half];
        v[i] = a * cs[i] - b * sn[i];
        v[i + half] = a * sn[i] + b * cs[i];
    }
}

// Softmax in place over n scores with the exact exponential; scores at -inf (or below -FLT_MAX) get 0.
// Returns the sum of the exponentials.
inline float vek_softmax_exact(float* s, int32_t n) {
    float mx = -INFINITY;
    for (int32_t i = 0; i < n; ++i) mx = s[i] > mx ? s[i] : mx;
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        s[i] = s[i] < -3.40282347e38f ? 0.0f : vek_exp_exact(s[i] - mx);
        sum += s[i];
    }
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int32_t i = 0; i < n; ++i) s[i] *= inv;
    return sum;
}

// A model loader's shape check: each check returns whether the table fits, and the first reason a file
// breaks the layout is kept in `error` (always a reason, naming the table).
struct vek_shape_check {
    std::string error;
    int64_t dim_max = int64_t(1) << 24;  // largest dimension any table may have

    // Records a reason (the first one is kept) and returns false.
    bool fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }
    bool ok() const { return error.empty(); }
    // A table that must be there.
    bool present(const vek_tensor* t, const std::string& name) { return t ? true : fail("missing table " + name); }
    // A table of the given type.
    bool type(const vek_tensor* t, int32_t type, const char* type_name) {
        if (!t) return fail("a table is missing");
        return t->type == type ? true : fail(t->name + " is not " + type_name);
    }
    // A 32-bit float table of exactly n values.
    bool f32(const vek_tensor* t, int64_t n) {
        if (!t) return fail("a table is missing");
        if (t->type != VEK_TYPE_F32) return fail(t->name + " is not 32-bit float");
        if (t->nelements() != n)
            return fail(t->name + " has " + std::to_string(t->nelements()) + " values, not " + std::to_string(n));
        return true;
    }
    // A matrix of `rows` rows of `cols` values (-1: any), one plane.
    bool mat(const vek_tensor* t, int64_t cols, int64_t rows) {
        if (!t) return fail("a table is missing");
        if (t->ne[2] != 1 || t->ne[3] != 1 || t->ne[0] < 1 || t->ne[1] < 1 || t->ne[0] > dim_max || t->ne[1] > dim_max)
            return fail(t->name + " has a bad shape");
        if ((cols >= 0 && t->ne[0] != cols) || (rows >= 0 && t->ne[1] != rows))
            return fail(t->name + " is " + std::to_string(t->ne[0]) + " x " + std::to_string(t->ne[1]) + ", not " +
                        std::to_string(cols) + " x " + std::to_string(rows));
        return true;
    }
    // The same size in every layer that has it (0: not seen yet).
    bool same(int32_t& field, int64_t v, const std::string& what) {
        if (field != 0 && field != v) return fail(what + " differs between layers");
        field = int32_t(v);
        return true;
    }
};

// Keeps the first reason a load failed in `error` (without a trailing newline) and prints
// "tag: reason" on standard error.
void vek_load_fail(std::string& error, const char* tag, const char* fmt, ...) VEK_PRINTF_LIKE(3, 4);

// Why a model file's own reading failed: the reader's reason, else the first required table that was
// missing, else empty.
std::string vek_file_reason(const vek_file& f);
