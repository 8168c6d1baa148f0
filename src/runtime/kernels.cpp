// Matrix kernels over the interleaved tables, the input quantisers, the row expanders and the RMS
// normalisation (AVX2, FMA, F16C). Integer sums are exact; float sums run in the documented order.
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "runtime/tables.h"

namespace {

// Upper half onto lower half, then pairs.
inline float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline float hmax8(__m256 v) {
    __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_max_ps(s, _mm_movehl_ps(s, s));
    s = _mm_max_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline int32_t hsum8i(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

inline __m256 halves8(const uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// 8 signed bytes (one column of 8 rows) as floats.
inline __m256 bytes8(const int8_t* p) {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

inline __m256i bcast4(const int8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// Four vectors of 8 int32 (values 0..31 in order) to 32 signed bytes in order, saturating.
inline __m256i pack32(__m256i i0, __m256i i1, __m256i i2, __m256i i3) {
    __m256i a = _mm256_packs_epi32(i0, i1);  // per 128-bit lane: i0 half, i1 half
    __m256i b = _mm256_packs_epi32(i2, i3);
    __m256i c = _mm256_packs_epi16(a, b);
    return _mm256_permutevar8x32_epi32(c, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Per row r of a group: the exact sum over one block's 32 columns of nibble x input byte.
// Chunk n: low nibbles are columns 4n..4n+3, high nibbles columns 4n+16..4n+19.
inline __m256i q4_unit_dot(const uint8_t* unit, const int8_t* xq) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i* u = reinterpret_cast<const __m256i*>(unit);
    __m256i w0 = _mm256_loadu_si256(u), w1 = _mm256_loadu_si256(u + 1);
    __m256i w2 = _mm256_loadu_si256(u + 2), w3 = _mm256_loadu_si256(u + 3);
    __m256i s0 =
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(w0, mask), bcast4(xq)),
                         _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w0, 4), mask), bcast4(xq + 16)));
    __m256i s1 =
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(w1, mask), bcast4(xq + 4)),
                         _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w1, 4), mask), bcast4(xq + 20)));
    __m256i s2 =
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(w2, mask), bcast4(xq + 8)),
                         _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w2, 4), mask), bcast4(xq + 24)));
    __m256i s3 =
        _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_and_si256(w3, mask), bcast4(xq + 12)),
                         _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(w3, 4), mask), bcast4(xq + 28)));
    return _mm256_madd_epi16(_mm256_add_epi16(_mm256_add_epi16(s0, s1), _mm256_add_epi16(s2, s3)),
                             _mm256_set1_epi16(1));
}

// The same over weights already split into nibbles (lo[n], hi[n]).
inline __m256i q4_split_dot(const __m256i* lo, const __m256i* hi, const int8_t* xq) {
    __m256i s0 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[0], bcast4(xq)), _mm256_maddubs_epi16(hi[0], bcast4(xq + 16)));
    __m256i s1 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[1], bcast4(xq + 4)), _mm256_maddubs_epi16(hi[1], bcast4(xq + 20)));
    __m256i s2 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[2], bcast4(xq + 8)), _mm256_maddubs_epi16(hi[2], bcast4(xq + 24)));
    __m256i s3 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[3], bcast4(xq + 12)), _mm256_maddubs_epi16(hi[3], bcast4(xq + 28)));
    return _mm256_madd_epi16(_mm256_add_epi16(_mm256_add_epi16(s0, s1), _mm256_add_epi16(s2, s3)),
                             _mm256_set1_epi16(1));
}

// The same, with each row's two 16-bit halves added by shifts instead of a multiply (same exact sum).
inline __m256i q4_split_dot_sh(const __m256i* lo, const __m256i* hi, const int8_t* xq) {
    __m256i s0 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[0], bcast4(xq)), _mm256_maddubs_epi16(hi[0], bcast4(xq + 16)));
    __m256i s1 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[1], bcast4(xq + 4)), _mm256_maddubs_epi16(hi[1], bcast4(xq + 20)));
    __m256i s2 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[2], bcast4(xq + 8)), _mm256_maddubs_epi16(hi[2], bcast4(xq + 24)));
    __m256i s3 =
        _mm256_add_epi16(_mm256_maddubs_epi16(lo[3], bcast4(xq + 12)), _mm256_maddubs_epi16(hi[3], bcast4(xq + 28)));
    __m256i t = _mm256_add_epi16(_mm256_add_epi16(s0, s1), _mm256_add_epi16(s2, s3));
    return _mm256_add_epi32(_mm256_srai_epi32(t, 16), _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16));
}

// Tables stream from memory: ask for the bytes a few pages ahead, since the processor's own
// prefetchers stop at page boundaries.
// A scale stream that is 1/k the size of its value stream is fetched ahead/k bytes ahead.
// Always inlined: g++ inlines the kernels' always-inlined bodies first, and a prefetch reached through
// an ordinary inline call from one of them has its hint still a variable when it is compiled, and is then
// silently dropped (the two-group 8-bit kernel had none at all).
constexpr size_t ahead = 8192;
[[gnu::always_inline]] inline void fetch_ahead(const void* p, size_t distance = ahead) {
    _mm_prefetch(static_cast<const char*>(p) + distance, _MM_HINT_T1);
}

inline __m256 q4_result(__m256 a, __m256 b, bool has_min) {
    return has_min ? _mm256_add_ps(a, b) : _mm256_fnmadd_ps(_mm256_set1_ps(8.0f), b, a);
}

}  // namespace

// ---- input quantisers ----

float vek_cut32(const float* x, int8_t* q, int32_t* sum) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 v0 = _mm256_loadu_ps(x), v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16), v3 = _mm256_loadu_ps(x + 24);
    __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                             _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
    float d = hmax8(m) / 127.0f;
    float id = d != 0.0f ? 1.0f / d : 0.0f;
    __m256 idv = _mm256_set1_ps(id);
    constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    __m256i i0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v0, idv), nearest));
    __m256i i1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v1, idv), nearest));
    __m256i i2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v2, idv), nearest));
    __m256i i3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(v3, idv), nearest));
    *sum = hsum8i(_mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), pack32(i0, i1, i2, i3));
    return d;
}

void vek_q8::from(const float* x, int32_t count) {
    n = std::max(count, 0);
    int32_t blocks = n / 32;
    if (q.size() < size_t(n)) q.resize(size_t(n));
    if (d.size() < size_t(blocks)) d.resize(size_t(blocks)), ds.resize(size_t(blocks));
    for (int32_t b = 0; b < blocks; ++b) {
        int32_t s;
        d[b] = vek_cut32(x + size_t(b) * 32, q.data() + size_t(b) * 32, &s);
        ds[b] = d[b] * float(s);
    }
}

void vek_q8b::shape(int32_t rows_, int32_t cols_) {
    rows = std::max(rows_, 0);
    cols = std::max(cols_, 0);
    blocks = cols / 32;
    size_t values = size_t(rows) * size_t(blocks) * 32;
    if (q.size() < values) q.resize(values);
    size_t scales = size_t(rows) * size_t(blocks);
    if (d.size() < scales) d.resize(scales), ds.resize(scales);
}

void vek_q8b::set(int32_t row, const float* x) { set(row, x, cols); }

void vek_q8b::set(int32_t row, const float* x, int32_t n) {
    const int32_t count = std::min(n, cols) / 32;
    for (int32_t b = 0; b < count; ++b) {
        size_t at = size_t(b) * rows + size_t(row);
        int32_t s;
        d[at] = vek_cut32(x + size_t(b) * 32, q.data() + at * 32, &s);
        ds[at] = d[at] * float(s);
    }
}

void vek_q8k::from(const float* x, int32_t count) {
    n = std::max(count, 0);
    int32_t supers = n / 256;
    if (q.size() < size_t(n)) q.resize(size_t(n));
    if (d.size() < size_t(supers)) d.resize(size_t(supers));
    if (bsums.size() < size_t(supers) * 16) bsums.resize(size_t(supers) * 16);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int32_t s = 0; s < supers; ++s) {
        const float* xs = x + size_t(s) * 256;
        __m256 m = _mm256_setzero_ps();
        for (int i = 0; i < 256; i += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(xs + i)));
        float ds_ = hmax8(m) / 127.0f;
        float id = ds_ != 0.0f ? 1.0f / ds_ : 0.0f;
        d[s] = ds_;
        __m256 idv = _mm256_set1_ps(id);
        int8_t* qs = q.data() + size_t(s) * 256;
        for (int i = 0; i < 256; i += 32) {
            // cvtps rounds in the processor's current mode (nearest-even unless changed).
            __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xs + i), idv));
            __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xs + i + 8), idv));
            __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xs + i + 16), idv));
            __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xs + i + 24), idv));
            bsums[size_t(s) * 16 + i / 16] = int16_t(hsum8i(_mm256_add_epi32(i0, i1)));
            bsums[size_t(s) * 16 + i / 16 + 1] = int16_t(hsum8i(_mm256_add_epi32(i2, i3)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(qs + i), pack32(i0, i1, i2, i3));
        }
    }
}

// ---- 4-bit group kernels ----

namespace {

template <bool has_min>
void group_avx2(const vek_q4& w, const vek_q8& x, int32_t g, float* out) {
    const size_t u0 = size_t(g) * size_t(w.blocks);
    const uint8_t* unit = w.quants + u0 * 128;
    const uint16_t* sc = w.scales + u0 * 8;
    const uint16_t* mn = has_min ? w.mins + u0 * 8 : nullptr;
    const int8_t* xq = x.q.data();
    __m256 A = _mm256_setzero_ps(), B = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int32_t b = 0; b < w.blocks; ++b) {
        fetch_ahead(unit + size_t(b) * 128);
        fetch_ahead(unit + size_t(b) * 128 + 64);
        if ((b & 3) == 0) fetch_ahead(sc + size_t(b) * 8, ahead / 8);
        __m256 p = _mm256_cvtepi32_ps(q4_unit_dot(unit + size_t(b) * 128, xq + size_t(b) * 32));
        __m256 s = halves8(sc + size_t(b) * 8);
        A = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(x.d[b]), s), p, A);
        B = _mm256_fmadd_ps(has_min ? halves8(mn + size_t(b) * 8) : s, _mm256_set1_ps(x.ds[b]), B);
    }
    _mm256_storeu_ps(out, q4_result(A, B, has_min));
}

template <bool has_min>
void group2_avx2(const vek_q4& w, const vek_q8& x0, const vek_q8& x1, int32_t g, float* out0, float* out1) {
    const size_t u0 = size_t(g) * size_t(w.blocks);
    const uint8_t* unit = w.quants + u0 * 128;
    const uint16_t* sc = w.scales + u0 * 8;
    const uint16_t* mn = has_min ? w.mins + u0 * 8 : nullptr;
    const __m256i mask = _mm256_set1_epi8(0x0F);
    __m256 A0 = _mm256_setzero_ps(), B0 = _mm256_setzero_ps();
    __m256 A1 = _mm256_setzero_ps(), B1 = _mm256_setzero_ps();
    for (int32_t b = 0; b < w.blocks; ++b) {
        fetch_ahead(unit + size_t(b) * 128);
        fetch_ahead(unit + size_t(b) * 128 + 64);
        if ((b & 3) == 0) fetch_ahead(sc + size_t(b) * 8, ahead / 8);
        __m256i lo[4], hi[4];
#pragma GCC unroll 4
        for (int n = 0; n < 4; ++n) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit + size_t(b) * 128 + 32 * n));
            lo[n] = _mm256_and_si256(v, mask);
            hi[n] = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
        }
        __m256 p0 = _mm256_cvtepi32_ps(q4_split_dot(lo, hi, x0.q.data() + size_t(b) * 32));
        __m256 p1 = _mm256_cvtepi32_ps(q4_split_dot(lo, hi, x1.q.data() + size_t(b) * 32));
        __m256 s = halves8(sc + size_t(b) * 8);
        __m256 bw = has_min ? halves8(mn + size_t(b) * 8) : s;
        A0 = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(x0.d[b]), s), p0, A0);
        B0 = _mm256_fmadd_ps(bw, _mm256_set1_ps(x0.ds[b]), B0);
        A1 = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(x1.d[b]), s), p1, A1);
        B1 = _mm256_fmadd_ps(bw, _mm256_set1_ps(x1.ds[b]), B1);
    }
    _mm256_storeu_ps(out0, q4_result(A0, B0, has_min));
    _mm256_storeu_ps(out1, q4_result(A1, B1, has_min));
}

}  // namespace

void vek_q4_group(const vek_q4& w, const vek_q8& x, int32_t g, float* out) {
    if (w.has_min)
        group_avx2<true>(w, x, g, out);
    else
        group_avx2<false>(w, x, g, out);
}

void vek_q4_group2(const vek_q4& w, const vek_q8& x0, const vek_q8& x1, int32_t g, float* out0, float* out1) {
    if (w.has_min)
        group2_avx2<true>(w, x0, x1, g, out0, out1);
    else
        group2_avx2<false>(w, x0, x1, g, out0, out1);
}

namespace {

// Per batch row j and block b the 8 row sums are exact, so only the float steps fix the order: every
// row's A and B take the blocks in increasing order. The weights of one block are split into nibbles
// once and stay in registers while all batch rows run over them; the rows' sums live in two stack
// arrays (a register set per row would not fit).
template <bool has_min>
void group_batch_avx2(const vek_q4& w, const vek_q8b& x, int32_t g, float* out) {
    const int32_t J = std::min(x.rows, 64);
    const size_t u0 = size_t(g) * size_t(w.blocks);
    const uint8_t* units = w.quants + u0 * 128;
    const uint16_t* sc = w.scales + u0 * 8;
    const uint16_t* mn = has_min ? w.mins + u0 * 8 : nullptr;
    const __m256i mask = _mm256_set1_epi8(0x0F);
    alignas(32) float A[64 * 8], B[64 * 8];
    for (int32_t j = 0; j < J; ++j) {
        _mm256_store_ps(A + 8 * j, _mm256_setzero_ps());
        _mm256_store_ps(B + 8 * j, _mm256_setzero_ps());
    }
    for (int32_t b = 0; b < w.blocks; ++b) {
        const uint8_t* unit = units + size_t(b) * 128;
        __m256i lo[4], hi[4];
#pragma GCC unroll 4
        for (int n = 0; n < 4; ++n) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(unit + 32 * n));
            lo[n] = _mm256_and_si256(v, mask);
            hi[n] = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
        }
        const __m256 s = halves8(sc + size_t(b) * 8);
        const __m256 bw = has_min ? halves8(mn + size_t(b) * 8) : s;
        const size_t at0 = size_t(b) * size_t(x.rows);
        const int8_t* xq = x.q.data() + at0 * 32;
        const float* xd = x.d.data() + at0;
        const float* xds = x.ds.data() + at0;
        auto take = [&](int32_t j, __m256i pi) {
            __m256 p = _mm256_cvtepi32_ps(pi);
            __m256 a = _mm256_load_ps(A + 8 * j), bb = _mm256_load_ps(B + 8 * j);
            _mm256_store_ps(A + 8 * j, _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(xd[j]), s), p, a));
            _mm256_store_ps(B + 8 * j, _mm256_fmadd_ps(bw, _mm256_set1_ps(xds[j]), bb));
        };
        // Rows in pairs: one pair-sum by multiply, one by shifts, which spreads the work over more of
        // the processor's ports (the byte products and the float steps all want the multipliers).
        int32_t j = 0;
        for (; j + 1 < J; j += 2) {
            take(j, q4_split_dot(lo, hi, xq + size_t(j) * 32));
            take(j + 1, q4_split_dot_sh(lo, hi, xq + size_t(j + 1) * 32));
        }
        if (j < J) take(j, q4_split_dot_sh(lo, hi, xq + size_t(j) * 32));
    }
    for (int32_t j = 0; j < J; ++j)
        _mm256_storeu_ps(out + size_t(j) * 8, q4_result(_mm256_load_ps(A + 8 * j), _mm256_load_ps(B + 8 * j), has_min));
}

}  // namespace

void vek_q4_group_batch(const vek_q4& w, const vek_q8b& x, int32_t g, float* out) {
    if (w.has_min)
        group_batch_avx2<true>(w, x, g, out);
    else
        group_batch_avx2<false>(w, x, g, out);
}

// ---- 8-bit and float group kernels ----

namespace {

// k = 12 and k = 6: v = w x q per column, then every input's sum takes v x x fused. The sums sit in
// named registers (an array of vectors gets written back to memory on every column).
template <int K>
void q8g_group_k(const vek_q8g& w, const float* x, int32_t g, float* out) {
    static_assert(K == 6 || K == 12);
    const int8_t* q = w.quants + size_t(g) * size_t(w.cols) * 8;
    const uint16_t* sc = w.scales + size_t(g) * size_t(w.blocks) * 8;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    __m256 a6 = a0, a7 = a0, a8 = a0, a9 = a0, a10 = a0, a11 = a0;
    for (int32_t b = 0; b < w.blocks; ++b) {
        __m256 ws = halves8(sc + size_t(b) * 8);
        for (int c = 0; c < 32; ++c) {
            size_t col = size_t(b) * 32 + size_t(c);
            __m256 v = _mm256_mul_ps(ws, bytes8(q + col * 8));
            const float* xc = x + col * K;
            a0 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 0), a0);
            a1 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 1), a1);
            a2 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 2), a2);
            a3 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 3), a3);
            a4 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 4), a4);
            a5 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 5), a5);
            if constexpr (K == 12) {
                a6 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 6), a6);
                a7 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 7), a7);
                a8 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 8), a8);
                a9 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 9), a9);
                a10 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 10), a10);
                a11 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 11), a11);
            }
        }
    }
    _mm256_storeu_ps(out + 0, a0);
    _mm256_storeu_ps(out + 8, a1);
    _mm256_storeu_ps(out + 16, a2);
    _mm256_storeu_ps(out + 24, a3);
    _mm256_storeu_ps(out + 32, a4);
    _mm256_storeu_ps(out + 40, a5);
    if constexpr (K == 12) {
        _mm256_storeu_ps(out + 48, a6);
        _mm256_storeu_ps(out + 56, a7);
        _mm256_storeu_ps(out + 64, a8);
        _mm256_storeu_ps(out + 72, a9);
        _mm256_storeu_ps(out + 80, a10);
        _mm256_storeu_ps(out + 88, a11);
    }
}

// k = 1: one multiply and one fused multiply-add per column, the columns going to four sums in turn.
// Four chains of a 4-cycle FMA and two FMA pipes both allow one column per cycle, which this loop
// reaches from cache; more speed needs more independent sums (another order, or two groups per call).
void q8g_group_1(const vek_q8g& w, const float* x, int32_t g, float* out) {
    const int8_t* q = w.quants + size_t(g) * size_t(w.cols) * 8;
    const uint16_t* sc = w.scales + size_t(g) * size_t(w.blocks) * 8;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t b = 0; b < w.blocks; ++b) {
        __m256 ws = halves8(sc + size_t(b) * 8);
        const int8_t* qb = q + size_t(b) * 256;
        const float* xb = x + size_t(b) * 32;
        for (int l = 0; l < 256; l += 64) fetch_ahead(qb + l);
        if ((b & 3) == 0) fetch_ahead(sc + size_t(b) * 8, ahead / 16);
        for (int c = 0; c < 32; c += 4) {
            a0 = _mm256_fmadd_ps(_mm256_mul_ps(ws, _mm256_broadcast_ss(xb + c)), bytes8(qb + c * 8), a0);
            a1 = _mm256_fmadd_ps(_mm256_mul_ps(ws, _mm256_broadcast_ss(xb + c + 1)), bytes8(qb + c * 8 + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_mul_ps(ws, _mm256_broadcast_ss(xb + c + 2)), bytes8(qb + c * 8 + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_mul_ps(ws, _mm256_broadcast_ss(xb + c + 3)), bytes8(qb + c * 8 + 24), a3);
        }
    }
    _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
}

void q8g_group_any(const vek_q8g& w, const float* x, int32_t k, int32_t g, float* out) {
    const int8_t* q = w.quants + size_t(g) * size_t(w.cols) * 8;
    const uint16_t* sc = w.scales + size_t(g) * size_t(w.blocks) * 8;
    // The sums grow in the output itself (k x 8 floats), so no count needs a working array: a kernel
    // never allocates.
    float* acc = out;
    std::fill(acc, acc + size_t(k) * 8, 0.0f);
    __m256 qf[32];
    for (int32_t b = 0; b < w.blocks; ++b) {
        __m256 ws = halves8(sc + size_t(b) * 8);
        for (int c = 0; c < 32; ++c) qf[c] = bytes8(q + (size_t(b) * 32 + size_t(c)) * 8);
        const float* xb = x + size_t(b) * 32 * size_t(k);
        // Inputs taken n at a time: n independent sums, so the adds do not wait on each other.
        auto run = [&]<int n>(int32_t i, std::integral_constant<int, n>) {
            __m256 t[n];
#pragma GCC unroll 8
            for (int j = 0; j < n; ++j) t[j] = _mm256_setzero_ps();
            for (int c = 0; c < 32; ++c) {
                const float* xc = xb + size_t(c) * size_t(k) + size_t(i);
#pragma GCC unroll 8
                for (int j = 0; j < n; ++j) t[j] = _mm256_fmadd_ps(qf[c], _mm256_broadcast_ss(xc + j), t[j]);
            }
#pragma GCC unroll 8
            for (int j = 0; j < n; ++j) {
                float* a = acc + size_t(i + j) * 8;
                _mm256_storeu_ps(a, _mm256_fmadd_ps(ws, t[j], _mm256_loadu_ps(a)));
            }
        };
        int32_t i = 0;
        for (; i + 8 <= k; i += 8) run(i, std::integral_constant<int, 8>{});
        for (; i + 4 <= k; i += 4) run(i, std::integral_constant<int, 4>{});
        for (; i < k; ++i) run(i, std::integral_constant<int, 1>{});
    }
}

}  // namespace

void vek_q8g_group(const vek_q8g& w, const float* x, int32_t k, int32_t g, float* out) {
    if (k <= 0) return;
    if (k == 1)
        q8g_group_1(w, x, g, out);
    else if (k == 12)
        q8g_group_k<12>(w, x, g, out);
    else if (k == 6)
        q8g_group_k<6>(w, x, g, out);
    else
        q8g_group_any(w, x, k, g, out);
}

void vek_q8g_panel(const vek_q8g& w, int32_t g, float* panel) {
    const int8_t* q = w.quants + size_t(g) * size_t(w.cols) * 8;
    const uint16_t* sc = w.scales + size_t(g) * size_t(w.blocks) * 8;
    for (int32_t b = 0; b < w.blocks; ++b) {
        const __m256 ws = halves8(sc + size_t(b) * 8);
        for (int c = 0; c < 32; ++c) {
            const size_t col = size_t(b) * 32 + size_t(c);
            _mm256_store_ps(panel + col * 8, _mm256_mul_ps(ws, bytes8(q + col * 8)));
        }
    }
}

namespace {

// Inputs R0 ... R0 + 5 of a 12-input block against two panels: twelve sums in registers, each input
// loaded once per column for both panels.
template <int R0>
void panels_x6(const float* p0, const float* p1, const float* x, int32_t K, float* out0, float* out1) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0, b4 = a0, b5 = a0;
    for (int32_t c = 0; c < K; ++c) {
        const __m256 w0 = _mm256_load_ps(p0 + size_t(c) * 8), w1 = _mm256_load_ps(p1 + size_t(c) * 8);
        const float* xc = x + size_t(c) * 12 + R0;
        __m256 t = _mm256_broadcast_ss(xc);
        a0 = _mm256_fmadd_ps(w0, t, a0);
        b0 = _mm256_fmadd_ps(w1, t, b0);
        t = _mm256_broadcast_ss(xc + 1);
        a1 = _mm256_fmadd_ps(w0, t, a1);
        b1 = _mm256_fmadd_ps(w1, t, b1);
        t = _mm256_broadcast_ss(xc + 2);
        a2 = _mm256_fmadd_ps(w0, t, a2);
        b2 = _mm256_fmadd_ps(w1, t, b2);
        t = _mm256_broadcast_ss(xc + 3);
        a3 = _mm256_fmadd_ps(w0, t, a3);
        b3 = _mm256_fmadd_ps(w1, t, b3);
        t = _mm256_broadcast_ss(xc + 4);
        a4 = _mm256_fmadd_ps(w0, t, a4);
        b4 = _mm256_fmadd_ps(w1, t, b4);
        t = _mm256_broadcast_ss(xc + 5);
        a5 = _mm256_fmadd_ps(w0, t, a5);
        b5 = _mm256_fmadd_ps(w1, t, b5);
    }
    const __m256 a[6] = {a0, a1, a2, a3, a4, a5}, b[6] = {b0, b1, b2, b3, b4, b5};
    for (int i = 0; i < 6; ++i) {
        _mm256_store_ps(out0 + (R0 + i) * 8, a[i]);
        _mm256_store_ps(out1 + (R0 + i) * 8, b[i]);
    }
}

}  // namespace

void vek_panels_x12(const float* p0, const float* p1, const float* x, int32_t K, float* out0, float* out1) {
    panels_x6<0>(p0, p1, x, K, out0, out1);
    panels_x6<6>(p0, p1, x, K, out0, out1);
}

void vek_cut16(const float* x, int32_t n, int16_t* hi, int16_t* lo, float* scales) {
    const __m256 abs = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int32_t b = 0; b < n / 32; ++b, x += 32, hi += 32, lo += 32) {
        __m256 v[4], m = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) m = _mm256_max_ps(m, _mm256_and_ps(abs, v[i] = _mm256_loadu_ps(x + 8 * i)));
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        const float top = _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
        scales[b] = top / 32767.0f;
        const __m256 inv = _mm256_set1_ps(top > 0.0f ? 32767.0f / top : 0.0f);
        __m256i H[4], L[4];
        for (int i = 0; i < 4; ++i) {
            // v = hi + lo / 32768: hi the nearest integer, lo the rest (exact in float) in 15 more bits.
            const __m256 s = _mm256_mul_ps(v[i], inv);
            const __m256 r = _mm256_round_ps(s, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            // Within each four columns the order 0, 2, 1, 3.
            H[i] = _mm256_shuffle_epi32(_mm256_cvtps_epi32(r), 0xD8);
            L[i] = _mm256_shuffle_epi32(
                _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_sub_ps(s, r), _mm256_set1_ps(32768.0f))), 0xD8);
        }
        for (int i = 0; i < 4; i += 2) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + 8 * i),
                                _mm256_permute4x64_epi64(_mm256_packs_epi32(H[i], H[i + 1]), 0xD8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + 8 * i),
                                _mm256_permute4x64_epi64(_mm256_packs_epi32(L[i], L[i + 1]), 0xD8));
        }
    }
}

namespace {

// The pairwise products of the table's widened bytes with the input's 16-bit parts, added to 32-bit
// sums: AVX2 multiplies pairs to 32 bits and adds; AVX-VNNI does both in one instruction. Every pair
// is at most 2 x 128 x 32767 in size, so both forms give the same exact sums.
struct q8g16_madd {
    [[gnu::always_inline]] __m256i operator()(__m256i acc, __m256i w, __m256i x) const {
        return _mm256_add_epi32(acc, _mm256_madd_epi16(w, x));
    }
};

struct q8g16_vnni {
    [[gnu::target("avx2,fma,f16c,avxvnni")]] __m256i operator()(__m256i acc, __m256i w, __m256i x) const {
        return _mm256_dpwssd_avx_epi32(acc, w, x);
    }
};

// Four columns of 8 table rows (32 bytes at qb) against the input's split values: columns c, c + 2 and
// c + 1, c + 3 side by side per row (the bytes of two columns interleaved, widened to 16 bits, and
// multiplied pairwise with the input's two values), summed into h (the high parts) and l (the low).
struct q8g16_sums {
    __m256i h0 = _mm256_setzero_si256(), h1 = h0, l0 = h0, l1 = h0;

    template <class Pairs>
    [[gnu::always_inline]] void add4(const Pairs& pairs, const int8_t* qb, __m256i x02, __m256i x13, __m256i r02,
                                     __m256i r13) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qb));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qb + 16));
        const __m256i p02 = _mm256_cvtepi8_epi16(_mm_unpacklo_epi8(a, d));
        const __m256i p13 = _mm256_cvtepi8_epi16(_mm_unpackhi_epi8(a, d));
        h0 = pairs(h0, p02, x02);
        h1 = pairs(h1, p13, x13);
        l0 = pairs(l0, p02, r02);
        l1 = pairs(l1, p13, r13);
    }
    // The block's total into acc: (lo sum / 32768 + hi sum) x the rows' scales x the input's scale.
    __m256 total(__m256 acc, const uint16_t* scales, __m256 xs) const {
        const __m256 t = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(l0, l1)), _mm256_set1_ps(1.0f / 32768.0f),
                                         _mm256_cvtepi32_ps(_mm256_add_epi32(h0, h1)));
        return _mm256_fmadd_ps(_mm256_mul_ps(halves8(scales), xs), t, acc);
    }
};

// The input's split values of columns c ... c + 3 of block b, each pair broadcast.
struct q8g16_input {
    __m256i x02, x13, r02, r13;
    q8g16_input(const int16_t* xh, const int16_t* xl, int c) {
        int32_t v[4];
        std::memcpy(&v[0], xh + c, 4);
        std::memcpy(&v[1], xh + c + 2, 4);
        std::memcpy(&v[2], xl + c, 4);
        std::memcpy(&v[3], xl + c + 2, 4);
        x02 = _mm256_set1_epi32(v[0]);
        x13 = _mm256_set1_epi32(v[1]);
        r02 = _mm256_set1_epi32(v[2]);
        r13 = _mm256_set1_epi32(v[3]);
    }
};

// Group g alone.
template <class Pairs>
[[gnu::always_inline]] inline void q8g_groups16_one(const Pairs& pairs, const vek_q8g& w, const int16_t* hi,
                                                    const int16_t* lo, const float* xs, int32_t g, float* out) {
    const int8_t* q = w.quants + size_t(g) * size_t(w.cols) * 8;
    const uint16_t* sc = w.scales + size_t(g) * size_t(w.blocks) * 8;
    __m256 acc = _mm256_setzero_ps();
    for (int32_t b = 0; b < w.blocks; ++b) {
        const int8_t* qb = q + size_t(b) * 256;
        for (int l = 0; l < 256; l += 64) fetch_ahead(qb + l);
        if ((b & 3) == 0) fetch_ahead(sc + size_t(b) * 8, ahead / 16);
        q8g16_sums s;
        for (int c = 0; c < 32; c += 4) {
            const q8g16_input in(hi + size_t(b) * 32, lo + size_t(b) * 32, c);
            s.add4(pairs, qb + c * 8, in.x02, in.x13, in.r02, in.r13);
        }
        acc = s.total(acc, sc + size_t(b) * 8, _mm256_set1_ps(xs[b]));
    }
    _mm256_storeu_ps(out, acc);
}

// Groups g and g + 1 side by side: two streams of the table in flight at once keep the memory busy
// while the integer sums run (one stream at a time leaves it idle between requests), and each pair of
// input values is broadcast once for both. Each group's sums are those it gets alone, bit for bit.
template <class Pairs>
[[gnu::always_inline]] inline void q8g_groups16_two(const Pairs& pairs, const vek_q8g& w, const int16_t* hi,
                                                    const int16_t* lo, const float* xs, int32_t g, float* out) {
    const size_t span = size_t(w.cols) * 8;
    const int8_t* q = w.quants + size_t(g) * span;
    const uint16_t* sc = w.scales + size_t(g) * size_t(w.blocks) * 8;
    const uint16_t* sc2 = sc + size_t(w.blocks) * 8;
    __m256 acc = _mm256_setzero_ps(), acc2 = acc;
    for (int32_t b = 0; b < w.blocks; ++b) {
        const int8_t* qb = q + size_t(b) * 256;
        const int8_t* qb2 = qb + span;
        for (int l = 0; l < 256; l += 64) {
            fetch_ahead(qb + l);
            fetch_ahead(qb2 + l);
        }
        if ((b & 3) == 0) {
            fetch_ahead(sc + size_t(b) * 8, ahead / 16);
            fetch_ahead(sc2 + size_t(b) * 8, ahead / 16);
        }
        q8g16_sums s, s2;
#pragma GCC unroll 8
        for (int c = 0; c < 32; c += 4) {
            const q8g16_input in(hi + size_t(b) * 32, lo + size_t(b) * 32, c);
            s.add4(pairs, qb + c * 8, in.x02, in.x13, in.r02, in.r13);
            s2.add4(pairs, qb2 + c * 8, in.x02, in.x13, in.r02, in.r13);
        }
        const __m256 xsb = _mm256_set1_ps(xs[b]);
        acc = s.total(acc, sc + size_t(b) * 8, xsb);
        acc2 = s2.total(acc2, sc2 + size_t(b) * 8, xsb);
    }
    _mm256_storeu_ps(out, acc);
    _mm256_storeu_ps(out + 8, acc2);
}

template <class Pairs>
[[gnu::always_inline]] inline void q8g_groups16_range(const Pairs& pairs, const vek_q8g& w, const int16_t* hi,
                                                      const int16_t* lo, const float* xs, int32_t g0, int32_t g1,
                                                      float* out) {
    int32_t g = g0;
    for (; g + 2 <= g1; g += 2, out += 16) q8g_groups16_two(pairs, w, hi, lo, xs, g, out);
    if (g < g1) q8g_groups16_one(pairs, w, hi, lo, xs, g, out);
}

void q8g_groups16_avx2(const vek_q8g& w, const int16_t* hi, const int16_t* lo, const float* xs, int32_t g0, int32_t g1,
                       float* out) {
    q8g_groups16_range(q8g16_madd{}, w, hi, lo, xs, g0, g1, out);
}

[[gnu::target("avx2,fma,f16c,avxvnni"), gnu::flatten]] void q8g_groups16_vnni(const vek_q8g& w, const int16_t* hi,
                                                                            const int16_t* lo, const float* xs,
                                                                            int32_t g0, int32_t g1, float* out) {
    q8g_groups16_range(q8g16_vnni{}, w, hi, lo, xs, g0, g1, out);
}

}  // namespace

bool vek_has_avx_vnni() {
    // Leaf 7, sub-leaf 1: EAX bit 4 is AVX-VNNI (its 256-bit form, on the AVX state AVX2 already needs).
    static const bool has = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        return __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a >> 4 & 1u) != 0;
    }();
    return has;
}

void vek_q8g_groups16(const vek_q8g& w, const int16_t* hi, const int16_t* lo, const float* xs, int32_t g0, int32_t g1,
                      float* out) {
    (vek_has_avx_vnni() ? q8g_groups16_vnni : q8g_groups16_avx2)(w, hi, lo, xs, g0, g1, out);
}

bool vek_q8g_groups16_on(vek_int_kernel kernel, const vek_q8g& w, const int16_t* hi, const int16_t* lo,
                         const float* xs, int32_t g0, int32_t g1, float* out) {
    if (kernel == vek_int_kernel::avx_vnni) {
        if (!vek_has_avx_vnni()) return false;
        q8g_groups16_vnni(w, hi, lo, xs, g0, g1, out);
    } else {
        q8g_groups16_avx2(w, hi, lo, xs, g0, g1, out);
    }
    return true;
}

namespace {

// Twelve sums in named registers (an array of vectors gets written back to memory every column).
template <bool f32>
inline void wg_twelve(const void* data, int32_t cols, const float* x, float* out) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0;
    __m256 a6 = a0, a7 = a0, a8 = a0, a9 = a0, a10 = a0, a11 = a0;
    for (int32_t col = 0; col < cols; ++col) {
        __m256 v = f32 ? _mm256_loadu_ps(static_cast<const float*>(data) + size_t(col) * 8)
                       : halves8(static_cast<const uint16_t*>(data) + size_t(col) * 8);
        const float* xc = x + size_t(col) * 12;
        a0 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 0), a0);
        a1 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 1), a1);
        a2 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 2), a2);
        a3 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 3), a3);
        a4 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 4), a4);
        a5 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 5), a5);
        a6 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 6), a6);
        a7 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 7), a7);
        a8 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 8), a8);
        a9 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 9), a9);
        a10 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 10), a10);
        a11 = _mm256_fmadd_ps(v, _mm256_broadcast_ss(xc + 11), a11);
    }
    _mm256_storeu_ps(out + 0, a0);
    _mm256_storeu_ps(out + 8, a1);
    _mm256_storeu_ps(out + 16, a2);
    _mm256_storeu_ps(out + 24, a3);
    _mm256_storeu_ps(out + 32, a4);
    _mm256_storeu_ps(out + 40, a5);
    _mm256_storeu_ps(out + 48, a6);
    _mm256_storeu_ps(out + 56, a7);
    _mm256_storeu_ps(out + 64, a8);
    _mm256_storeu_ps(out + 72, a9);
    _mm256_storeu_ps(out + 80, a10);
    _mm256_storeu_ps(out + 88, a11);
}

}  // namespace

void vek_wg_group12(const vek_wg& w, const float* x, int32_t g, float* out) {
    const size_t base = size_t(g) * size_t(w.cols) * 8;
    if (w.is_f32)
        wg_twelve<true>(static_cast<const float*>(w.data) + base, w.cols, x, out);
    else
        wg_twelve<false>(static_cast<const uint16_t*>(w.data) + base, w.cols, x, out);
}

// ---- Q6_K rows ----

namespace {

// One half (128 values) of a Q6_K super-block against its 128 input bytes: adds into isum, per 32-bit lane,
// the scaled sums of that lane's bytes of each 32-value run. scales holds the half's 8 sub-block scales
// as 16-bit values in both 128-bit lanes.
inline __m256i q6k_half(const uint8_t* ql, const uint8_t* qh_, const int8_t* xq, __m256i scales, __m256i isum) {
    const __m256i m4 = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30);
    // Shuffles that spread 16-bit scale 2j over the low lane and 2j+1 over the high lane.
    const __m256i pick0 = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3,
                                           2, 3, 2, 3, 2, 3);
    const __m256i pick1 = _mm256_add_epi8(pick0, _mm256_set1_epi8(4));
    const __m256i pick2 = _mm256_add_epi8(pick0, _mm256_set1_epi8(8));
    const __m256i pick3 = _mm256_add_epi8(pick0, _mm256_set1_epi8(12));
    const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
    const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
    const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qh_));
    // The two high bits of each value land on bits 4-5: shift qh so they sit there, then mask.
    const __m256i q0 = _mm256_or_si256(_mm256_and_si256(ql0, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 4), m30));
    const __m256i q1 = _mm256_or_si256(_mm256_and_si256(ql1, m4), _mm256_and_si256(_mm256_slli_epi16(qh, 2), m30));
    const __m256i q2 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4), _mm256_and_si256(qh, m30));
    const __m256i q3 = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
                                       _mm256_and_si256(_mm256_srli_epi16(qh, 2), m30));
    // 32 values = two sub-blocks of 16; the products of pairs are summed in 16 bits, then scaled.
    const __m256i* x = reinterpret_cast<const __m256i*>(xq);
    __m256i p0 = _mm256_madd_epi16(_mm256_maddubs_epi16(q0, _mm256_loadu_si256(x)), _mm256_shuffle_epi8(scales, pick0));
    __m256i p1 =
        _mm256_madd_epi16(_mm256_maddubs_epi16(q1, _mm256_loadu_si256(x + 1)), _mm256_shuffle_epi8(scales, pick1));
    __m256i p2 =
        _mm256_madd_epi16(_mm256_maddubs_epi16(q2, _mm256_loadu_si256(x + 2)), _mm256_shuffle_epi8(scales, pick2));
    __m256i p3 =
        _mm256_madd_epi16(_mm256_maddubs_epi16(q3, _mm256_loadu_si256(x + 3)), _mm256_shuffle_epi8(scales, pick3));
    return _mm256_add_epi32(isum, _mm256_add_epi32(_mm256_add_epi32(p0, p1), _mm256_add_epi32(p2, p3)));
}

}  // namespace

float vek_q6k_row(const void* row, const vek_q8k& x, int32_t super_blocks) {
    const auto* blk = static_cast<const vek_block_q6_k*>(row);
    const int8_t* xq = x.q.data();
    const int16_t* bsums = x.bsums.data();
    const float* xd = x.d.data();
    __m256 acc = _mm256_setzero_ps();
    for (int32_t s = 0; s < super_blocks; ++s) {
        const vek_block_q6_k& b = blk[s];
        const char* bytes = reinterpret_cast<const char*>(&b);
        fetch_ahead(bytes), fetch_ahead(bytes + 64), fetch_ahead(bytes + 128), fetch_ahead(bytes + 192);
        // The 16 sub-block scales as 16-bit values; each half's 8 copied to both 128-bit lanes.
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b.scales)));
        const __m256i sc_lo = _mm256_permute4x64_epi64(sc16, 0x44), sc_hi = _mm256_permute4x64_epi64(sc16, 0xEE);
        // The stored values carry an offset of 32: start from -32 x sum(scale x bsum).
        __m256i bs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bsums + size_t(s) * 16));
        __m256i isum = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(_mm256_madd_epi16(bs, sc16), 5));
        isum = q6k_half(b.ql, b.qh, xq + size_t(s) * 256, sc_lo, isum);
        isum = q6k_half(b.ql + 64, b.qh + 32, xq + size_t(s) * 256 + 128, sc_hi, isum);
        // d as float, exactly (the processor's conversion of a half is exact).
        const float d = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(b.d)));
        acc = _mm256_fmadd_ps(_mm256_set1_ps(d * xd[s]), _mm256_cvtepi32_ps(isum), acc);
    }
    return hsum8(acc);
}

void vek_q6k_dequant_row(const void* row, float* out, int32_t super_blocks) {
    const auto* blk = static_cast<const vek_block_q6_k*>(row);
    for (int32_t s = 0; s < super_blocks; ++s) {
        const vek_block_q6_k& b = blk[s];
        float d = vek_h2f(b.d);
        float* y = out + size_t(s) * 256;
        for (int h = 0; h < 2; ++h) {
            const uint8_t* ql = b.ql + 64 * h;
            const uint8_t* qh = b.qh + 32 * h;
            const int8_t* sc = b.scales + 8 * h;
            for (int l = 0; l < 32; ++l) {
                int is = l / 16;
                int q1 = int((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
                int q2 = int((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
                int q3 = int((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
                int q4 = int((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
                y[128 * h + l] = d * float(sc[is + 0]) * float(q1);
                y[128 * h + l + 32] = d * float(sc[is + 2]) * float(q2);
                y[128 * h + l + 64] = d * float(sc[is + 4]) * float(q3);
                y[128 * h + l + 96] = d * float(sc[is + 6]) * float(q4);
            }
        }
    }
}

void vek_q8_0_dequant_row(const void* row, float* out, int32_t n) {
    const auto* blk = static_cast<const vek_block_q8_0*>(row);
    for (int32_t b = 0; b < n / 32; ++b) {
        __m256 d = _mm256_set1_ps(vek_h2f(blk[b].d));
        for (int i = 0; i < 32; i += 8)
            _mm256_storeu_ps(out + size_t(b) * 32 + i, _mm256_mul_ps(d, bytes8(blk[b].qs + i)));
    }
}

// ---- RMS normalisation ----

float vek_rms_inv(const float* x, int32_t n, float eps) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (int32_t i = 0; i + 32 <= n; i += 32) {
        __m256 a = _mm256_loadu_ps(x + i), b = _mm256_loadu_ps(x + i + 8);
        __m256 c = _mm256_loadu_ps(x + i + 16), e = _mm256_loadu_ps(x + i + 24);
        s0 = _mm256_fmadd_ps(a, a, s0);
        s1 = _mm256_fmadd_ps(b, b, s1);
        s2 = _mm256_fmadd_ps(c, c, s2);
        s3 = _mm256_fmadd_ps(e, e, s3);
    }
    float sum = hsum8(_mm256_add_ps(_mm256_add_ps(s2, s3), _mm256_add_ps(s0, s1)));
    float mean = sum / float(n) + eps;
    return 1.0f / std::sqrt(mean);
}

void vek_norm_mul(const float* x, const float* w, float* out, int32_t n, float eps) {
    const float inv = vek_rms_inv(x, n, eps);
    __m256 iv = _mm256_set1_ps(inv);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_mul_ps(iv, _mm256_loadu_ps(x + i)), _mm256_loadu_ps(w + i)));
    for (; i < n; ++i) out[i] = (inv * x[i]) * w[i];
}

float vek_dot_half(const float* q, const uint16_t* k, int32_t n) {
    __m256 acc = _mm256_setzero_ps();
    int32_t d = 0;
    for (; d + 8 <= n; d += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + d), halves8(k + d), acc);
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    float r = _mm_cvtss_f32(s);
    for (; d < n; ++d) r = std::fma(q[d], vek_h2f(k[d]), r);
    return r;
}

void vek_add_half(float* o, float w, const uint16_t* v, int32_t n) {
    const __m256 wv = _mm256_set1_ps(w);
    int32_t d = 0;
    for (; d + 8 <= n; d += 8) _mm256_storeu_ps(o + d, _mm256_fmadd_ps(wv, halves8(v + d), _mm256_loadu_ps(o + d)));
    for (; d < n; ++d) o[d] = std::fma(w, vek_h2f(v[d]), o[d]);
}
