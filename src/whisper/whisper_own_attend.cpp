// The recogniser's attention and norm kernels: one head's attention for the decoder (over the float
// memory of earlier positions, and over the encoder's half cross memory), the encoder's self-attention
// in items of twelve query rows, the weighted sum of value rows, the layer norm and the softmax's
// exponential.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "runtime/kit.h"
#include "whisper/whisper_own.h"

namespace {

inline __m256 halves8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline float sum8(__m256 v) {
    float l[8];
    _mm256_storeu_ps(l, v);
    return ((l[0] + l[4]) + (l[2] + l[6])) + ((l[1] + l[5]) + (l[3] + l[7]));
}

// A head's slice of a memory row (`bytes` from p) on its way to the cache. The rows of one head lie a
// whole state apart, a stride the processor's own prefetchers follow only after several misses, and
// each head reads only a few hundred of them, so without this the attention waits on every row.
inline void fetch_slice(const void* p, size_t bytes) {
    const char* c = static_cast<const char*>(p);
    for (size_t at = 0; at < bytes; at += 64) _mm_prefetch(c + at, _MM_HINT_T0);
    _mm_prefetch(c + bytes - 1, _MM_HINT_T0);
}

// Rows ahead of the one being read that are asked for: far enough to cover the memory's wait.
constexpr int32_t rows_ahead = 8;

inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t* p) { return halves8(p); }

template <class T>
void weigh(const float* w, const T* V, int32_t n, size_t stride, int32_t d, float* out) {
    int32_t s = 0;
    for (; s + 64 <= d; s += 64) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
        const T* v = V + s;
        for (int32_t t = 0; t < n; ++t, v += stride) {
            const __m256 b = _mm256_set1_ps(w[t]);
            a0 = _mm256_fmadd_ps(b, load8(v), a0);
            a1 = _mm256_fmadd_ps(b, load8(v + 8), a1);
            a2 = _mm256_fmadd_ps(b, load8(v + 16), a2);
            a3 = _mm256_fmadd_ps(b, load8(v + 24), a3);
            a4 = _mm256_fmadd_ps(b, load8(v + 32), a4);
            a5 = _mm256_fmadd_ps(b, load8(v + 40), a5);
            a6 = _mm256_fmadd_ps(b, load8(v + 48), a6);
            a7 = _mm256_fmadd_ps(b, load8(v + 56), a7);
        }
        _mm256_storeu_ps(out + s, a0);
        _mm256_storeu_ps(out + s + 8, a1);
        _mm256_storeu_ps(out + s + 16, a2);
        _mm256_storeu_ps(out + s + 24, a3);
        _mm256_storeu_ps(out + s + 32, a4);
        _mm256_storeu_ps(out + s + 40, a5);
        _mm256_storeu_ps(out + s + 48, a6);
        _mm256_storeu_ps(out + s + 56, a7);
    }
    for (; s < d; s += 8) {
        __m256 a = _mm256_setzero_ps();
        for (int32_t t = 0; t < n; ++t) a = _mm256_fmadd_ps(_mm256_set1_ps(w[t]), load8(V + size_t(t) * stride + s), a);
        _mm256_storeu_ps(out + s, a);
    }
}

// Scores of six query rows (q: d scaled values each) against one block of 16 keys (kt: the keys
// transposed, d rows of 16 floats): six rows of 16 into e (rows `keys` apart). Each score's products are
// fused-multiply-added in column order from zero; every key row that is loaded serves all six queries.
void score_tile(const float* q, int32_t d, const float* kt, size_t keys, float* e) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    __m256 a6 = a0, a7 = a0, a8 = a0, a9 = a0, a10 = a0, a11 = a0;
    const size_t D = size_t(d);
    for (size_t s = 0; s < D; ++s) {
        const __m256 k0 = _mm256_loadu_ps(kt + 16 * s), k1 = _mm256_loadu_ps(kt + 16 * s + 8);
        __m256 b = _mm256_broadcast_ss(q + s);
        a0 = _mm256_fmadd_ps(b, k0, a0);
        a1 = _mm256_fmadd_ps(b, k1, a1);
        b = _mm256_broadcast_ss(q + D + s);
        a2 = _mm256_fmadd_ps(b, k0, a2);
        a3 = _mm256_fmadd_ps(b, k1, a3);
        b = _mm256_broadcast_ss(q + 2 * D + s);
        a4 = _mm256_fmadd_ps(b, k0, a4);
        a5 = _mm256_fmadd_ps(b, k1, a5);
        b = _mm256_broadcast_ss(q + 3 * D + s);
        a6 = _mm256_fmadd_ps(b, k0, a6);
        a7 = _mm256_fmadd_ps(b, k1, a7);
        b = _mm256_broadcast_ss(q + 4 * D + s);
        a8 = _mm256_fmadd_ps(b, k0, a8);
        a9 = _mm256_fmadd_ps(b, k1, a9);
        b = _mm256_broadcast_ss(q + 5 * D + s);
        a10 = _mm256_fmadd_ps(b, k0, a10);
        a11 = _mm256_fmadd_ps(b, k1, a11);
    }
    const __m256 rows[12] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    for (size_t j = 0; j < 6; ++j) {
        _mm256_storeu_ps(e + j * keys, rows[2 * j]);
        _mm256_storeu_ps(e + j * keys + 8, rows[2 * j + 1]);
    }
}

// The weighted values of six rows of weights (e: rows `keys` apart) over one block of 8W value columns
// (v: n rows of 8W floats): out[j][c] = sum over t of e[j][t] v[t][c], each sum fused-multiply-added in
// key order from zero, then times inv[j]; rows j < rows are stored (rows `stride` apart). Every value
// row that is loaded serves all six rows of weights.
template <int W>
void weigh_tile(const float* e, size_t keys, const float* v, int32_t n, const float* inv, int32_t rows, float* out,
                size_t stride) {
    static_assert(W == 1 || W == 2);
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    __m256 a6 = a0, a7 = a0, a8 = a0, a9 = a0, a10 = a0, a11 = a0;
    for (int32_t t = 0; t < n; ++t) {
        const float* vt = v + size_t(t) * 8 * W;
        const __m256 v0 = _mm256_loadu_ps(vt);
        const __m256 v1 = W == 2 ? _mm256_loadu_ps(vt + 8) : v0;
        __m256 b = _mm256_broadcast_ss(e + size_t(t));
        a0 = _mm256_fmadd_ps(b, v0, a0);
        if constexpr (W == 2) a1 = _mm256_fmadd_ps(b, v1, a1);
        b = _mm256_broadcast_ss(e + keys + size_t(t));
        a2 = _mm256_fmadd_ps(b, v0, a2);
        if constexpr (W == 2) a3 = _mm256_fmadd_ps(b, v1, a3);
        b = _mm256_broadcast_ss(e + 2 * keys + size_t(t));
        a4 = _mm256_fmadd_ps(b, v0, a4);
        if constexpr (W == 2) a5 = _mm256_fmadd_ps(b, v1, a5);
        b = _mm256_broadcast_ss(e + 3 * keys + size_t(t));
        a6 = _mm256_fmadd_ps(b, v0, a6);
        if constexpr (W == 2) a7 = _mm256_fmadd_ps(b, v1, a7);
        b = _mm256_broadcast_ss(e + 4 * keys + size_t(t));
        a8 = _mm256_fmadd_ps(b, v0, a8);
        if constexpr (W == 2) a9 = _mm256_fmadd_ps(b, v1, a9);
        b = _mm256_broadcast_ss(e + 5 * keys + size_t(t));
        a10 = _mm256_fmadd_ps(b, v0, a10);
        if constexpr (W == 2) a11 = _mm256_fmadd_ps(b, v1, a11);
    }
    const __m256 sums[12] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11};
    for (int32_t j = 0; j < rows; ++j) {
        const __m256 f = _mm256_set1_ps(inv[j]);
        _mm256_storeu_ps(out + size_t(j) * stride, _mm256_mul_ps(sums[2 * j], f));
        if constexpr (W == 2) _mm256_storeu_ps(out + size_t(j) * stride + 8, _mm256_mul_ps(sums[2 * j + 1], f));
    }
}

}  // namespace

void vek_exp_sub(float* x, int32_t n, float m) {
    auto eight = [m](__m256 v) {
        const __m256 a = _mm256_sub_ps(v, _mm256_set1_ps(m));
        const __m256d lo = vek_exp_parts4(_mm256_cvtps_pd(_mm256_castps256_ps128(a)), false);
        const __m256d hi = vek_exp_parts4(_mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)), false);
        return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
    };
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, eight(_mm256_loadu_ps(x + i)));
    if (i < n) {  // the last n mod 8 values, padded with m (the padding is never stored)
        alignas(32) float v[8];
        const int32_t c = n - i;
        for (int32_t j = 0; j < 8; ++j) v[j] = j < c ? x[i + j] : m;
        _mm256_store_ps(v, eight(_mm256_load_ps(v)));
        for (int32_t j = 0; j < c; ++j) x[i + j] = v[j];
    }
}

namespace whisper_own {

void weigh_rows(const float* w, const float* V, int32_t n, size_t stride, int32_t d, float* out) {
    weigh(w, V, n, stride, d, out);
}

void weigh_rows(const float* w, const uint16_t* V, int32_t n, size_t stride, int32_t d, float* out) {
    weigh(w, V, n, stride, d, out);
}

void layernorm(const float* x, const float* w, const float* b, float* out, int32_t n) {
    // The double sums eight lanes at a time (one long chain of dependent additions took longer than the
    // rest of the norm); a sum of a row of floats in double is exact or nearly so in any order.
    auto wide = [](__m256 v, __m256d& lo, __m256d& hi) {
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v)));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
    };
    auto total = [](__m256d lo, __m256d hi) {
        alignas(32) double part[4];
        _mm256_store_pd(part, _mm256_add_pd(lo, hi));
        return (part[0] + part[2]) + (part[1] + part[3]);
    };
    const int32_t whole = n / 8 * 8;
    __m256d lo = _mm256_setzero_pd(), hi = lo;
    for (int32_t i = 0; i < whole; i += 8) wide(_mm256_loadu_ps(x + i), lo, hi);
    double sum = total(lo, hi);
    for (int32_t i = whole; i < n; ++i) sum += double(x[i]);
    const float mean = float(sum / double(n));
    const __m256 m8 = _mm256_set1_ps(mean);
    lo = hi = _mm256_setzero_pd();
    for (int32_t i = 0; i < whole; i += 8) {
        const __m256 dv = _mm256_sub_ps(_mm256_loadu_ps(x + i), m8);
        wide(_mm256_mul_ps(dv, dv), lo, hi);
    }
    double sq = total(lo, hi);
    for (int32_t i = whole; i < n; ++i) {
        const float dv = x[i] - mean;
        sq += double(dv * dv);
    }
    const float var = float(sq / double(n));
    const float r = 1.0f / std::sqrt(var + 1e-5f);
    const __m256 r8 = _mm256_set1_ps(r);
    for (int32_t i = 0; i < whole; i += 8)
        _mm256_storeu_ps(out + i, _mm256_fmadd_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), m8), r8),
                                                  _mm256_loadu_ps(w + i), _mm256_loadu_ps(b + i)));
    for (int32_t i = whole; i < n; ++i) out[i] = std::fma((x[i] - mean) * r, w[i], b[i]);
}

void attend_h(const float* q, const uint16_t* K, const uint16_t* V, int32_t n, int32_t stride, int32_t d, float factor,
              float* s, float* out) {
    const size_t row_bytes = size_t(d) * sizeof(uint16_t);
    for (int32_t t = 0; t < std::min(n, rows_ahead); ++t) fetch_slice(K + size_t(t) * size_t(stride), row_bytes);
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        const uint16_t* k0 = K + size_t(j) * size_t(stride);
        // The keys ahead, and the values this block's weights will scale once the scores are done.
        for (int32_t t = j + rows_ahead; t < std::min(n, j + rows_ahead + 4); ++t)
            fetch_slice(K + size_t(t) * size_t(stride), row_bytes);
        for (int32_t t = j; t < j + 4; ++t) fetch_slice(V + size_t(t) * size_t(stride), row_bytes);
        for (int32_t i = 0; i < d; i += 8) {
            const __m256 qv = _mm256_loadu_ps(q + i);
            a0 = _mm256_fmadd_ps(qv, halves8(k0 + i), a0);
            a1 = _mm256_fmadd_ps(qv, halves8(k0 + stride + i), a1);
            a2 = _mm256_fmadd_ps(qv, halves8(k0 + 2 * size_t(stride) + i), a2);
            a3 = _mm256_fmadd_ps(qv, halves8(k0 + 3 * size_t(stride) + i), a3);
        }
        s[j] = sum8(a0) * factor;
        s[j + 1] = sum8(a1) * factor;
        s[j + 2] = sum8(a2) * factor;
        s[j + 3] = sum8(a3) * factor;
    }
    for (; j < n; ++j) {
        __m256 a = _mm256_setzero_ps();
        for (int32_t i = 0; i < d; i += 8)
            a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), halves8(K + size_t(j) * size_t(stride) + i), a);
        s[j] = sum8(a) * factor;
    }
    float m = s[0];
    for (int32_t t = 1; t < n; ++t) m = std::max(m, s[t]);
    vek_exp_sub(s, n, m);
    float Z = 0.0f;
    for (int32_t t = 0; t < n; ++t) Z += s[t];
    const __m256 inv = _mm256_set1_ps(1.0f / Z);
    weigh_rows(s, V, n, size_t(stride), d, out);
    for (int32_t i = 0; i < d; i += 8) _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_loadu_ps(out + i), inv));
}

void self_head(const float* q, const float* K, const float* V, int32_t p, size_t stride, int32_t d, float* e,
               float* out) {
    const size_t row_bytes = size_t(d) * sizeof(float);
    for (int32_t t = 0; t < std::min(p + 1, rows_ahead); ++t) fetch_slice(K + size_t(t) * stride, row_bytes);
    for (int32_t j = 0; j <= p; ++j) {
        const float* k = K + size_t(j) * stride;
        if (j + rows_ahead <= p) fetch_slice(K + size_t(j + rows_ahead) * stride, row_bytes);
        fetch_slice(V + size_t(j) * stride, row_bytes);
        __m256 a = _mm256_setzero_ps();
        for (int32_t i = 0; i < d; i += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), _mm256_loadu_ps(k + i), a);
        e[j] = sum8(a);
    }
    float m = e[0];
    for (int32_t j = 1; j <= p; ++j) m = std::max(m, e[j]);
    vek_exp_sub(e, p + 1, m);
    double Z = 0.0;
    for (int32_t j = 0; j <= p; ++j) Z += double(e[j]);
    weigh_rows(e, V, p + 1, stride, d, out);
    for (int32_t i = 0; i < d; i += 8)
        _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(out + i), _mm256_set1_ps(float(Z))));
}

void attend_item(const float* q, const float* kt, const float* v, int32_t n, int32_t keys, int32_t d, int32_t rows,
                 float* e, float* out, size_t stride) {
    const size_t K = size_t(keys);
    const int32_t whole = n / 8 * 8;
    for (int32_t half = 0; half < rows_per_item / 6; ++half) {
        const int32_t here = std::min(6, rows - 6 * half);
        if (here <= 0) break;
        const float* qh = q + size_t(6 * half) * size_t(d);
        float* eh = e + size_t(6 * half) * K;
        for (int32_t t = 0; t < keys; t += 16) score_tile(qh, d, kt + size_t(t) * size_t(d), K, eh + t);
        float inv[6];
        for (int32_t j = 0; j < 6; ++j) {
            float* row = eh + size_t(j) * K;
            __m256 mv = _mm256_set1_ps(row[0]);
            for (int32_t t = 0; t < whole; t += 8) mv = _mm256_max_ps(mv, _mm256_loadu_ps(row + t));
            alignas(32) float lanes[8];
            _mm256_store_ps(lanes, mv);
            float m = lanes[0];
            for (int32_t l = 1; l < 8; ++l) m = std::max(m, lanes[l]);
            for (int32_t t = whole; t < n; ++t) m = std::max(m, row[t]);
            const __m256 mm = _mm256_set1_ps(m);
            const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            auto weights = [&](int32_t t) {
                __m256 x = vek_exp_float8(_mm256_sub_ps(_mm256_loadu_ps(row + t), mm));
                if (t + 8 > n) {  // keys past n are padding: their weight is 0
                    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - t), lane);
                    x = _mm256_and_ps(x, _mm256_castsi256_ps(keep));
                }
                _mm256_storeu_ps(row + t, x);
                return x;
            };
            __m256d s0 = _mm256_setzero_pd(), s1 = s0, s2 = s0, s3 = s0;
            for (int32_t t = 0; t < keys; t += 16) {
                const __m256 x = weights(t), y = weights(t + 8);
                s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
                s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
                s2 = _mm256_add_pd(s2, _mm256_cvtps_pd(_mm256_castps256_ps128(y)));
                s3 = _mm256_add_pd(s3, _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1)));
            }
            alignas(32) double part[4];
            _mm256_store_pd(part, _mm256_add_pd(_mm256_add_pd(s0, s2), _mm256_add_pd(s1, s3)));
            inv[j] = float(1.0 / ((part[0] + part[2]) + (part[1] + part[3])));
        }
        float* oh = out + size_t(6 * half) * stride;
        int32_t c = 0;
        for (; c + 16 <= d; c += 16) weigh_tile<2>(eh, K, v + size_t(n) * size_t(c), n, inv, here, oh + c, stride);
        if (c < d) weigh_tile<1>(eh, K, v + size_t(n) * size_t(c), n, inv, here, oh + c, stride);
    }
}

}  // namespace whisper_own
