// The ears' encoder blocks: RMS norms into the packed layout, the causal short gated convolution,
// windowed attention with normalised and rotated queries and keys, and the gated feed-forward half.
#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "orsek/ears.h"
#include "runtime/per_thread.h"

namespace {

// A worker's attention rows: the scores of one query and its weighted sum.
struct AttentionScratch {
    std::vector<float> scores, acc;
};

// 1 / sqrt(mean of squares + eps) over n values, n a multiple of 32: four 8-lane sums over runs of 32.
inline float rms_inv(const float* x, int32_t n, float eps) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int32_t i = 0; i < n; i += 32) {
        __m256 v0 = _mm256_loadu_ps(x + i), v1 = _mm256_loadu_ps(x + i + 8);
        __m256 v2 = _mm256_loadu_ps(x + i + 16), v3 = _mm256_loadu_ps(x + i + 24);
        a0 = _mm256_fmadd_ps(v0, v0, a0);
        a1 = _mm256_fmadd_ps(v1, v1, a1);
        a2 = _mm256_fmadd_ps(v2, v2, a2);
        a3 = _mm256_fmadd_ps(v3, v3, a3);
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(a2, a3), _mm256_add_ps(a0, a1));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    const float mean = _mm_cvtss_f32(h) / float(n) + eps;
    return 1.0f / std::sqrt(mean);
}

inline float dot(const float* a, const float* b, int32_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    float r = _mm_cvtss_f32(h);
    for (; i < n; ++i) r = std::fma(a[i], b[i], r);
    return r;
}

// Writes 8 row values into a packed block's column run: element k at d[k x 12].
inline void put12(float* d, __m256 v) {
    alignas(32) float t[8];
    _mm256_store_ps(t, v);
    for (int32_t j = 0; j < 8; ++j) d[j * 12] = t[j];
}

// RMS norm of head values in place with weight w, then rotation by the position's cos/sin row.
inline void norm_rotate(float* p, const float* w, const float* cs, int32_t D, float eps) {
    const float inv = rms_inv(p, D, eps);
    for (int32_t k = 0; k < D; ++k) p[k] = (inv * p[k]) * w[k];
    const int32_t half = D / 2;
    for (int32_t i = 0; i < half; ++i) {
        const float a = p[i], b = p[i + half], c = cs[i], s = cs[half + i];
        p[i] = std::fma(a, c, -(b * s));
        p[i + half] = std::fma(a, s, b * c);
    }
}

}  // namespace

void vek_ears::make_rope(int32_t T3) {
    if (head_dim <= 1) return;
    const int32_t D = head_dim, half = D / 2;
    if (int64_t(rope.size()) < int64_t(T3) * D) rope.resize(size_t(T3) * D);
    const float r = float(std::pow(double(rope_base), double(-2.0f / float(D))));
    for (int32_t p = 0; p < T3; ++p) {
        float* row = rope.data() + int64_t(p) * D;
        float angle = float(p);
        for (int32_t i = 0; i < half; ++i) {
            row[i] = std::cos(angle);
            row[half + i] = std::sin(angle);
            angle = angle * r;
        }
    }
}

void vek_ears::run_block(const layer& L, int32_t T3) {
    const int32_t E = n_embd;
    const int32_t blocks = (T3 + 11) / 12;

    auto norm_into_packed = [&](const std::vector<float>& w) {
        par_each(blocks, [&](int32_t b) {
            float* d = packed.data() + int64_t(b) * E * 12;
            for (int32_t i = 0; i < 12; ++i) {
                const int64_t r = int64_t(b) * 12 + i;
                if (r >= T3) {
                    for (int32_t k = 0; k < E; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                    continue;
                }
                const float* x = hidden.data() + r * E;
                const __m256 inv = _mm256_set1_ps(rms_inv(x, E, eps));
                for (int32_t k = 0; k < E; k += 8) {
                    __m256 v = _mm256_mul_ps(_mm256_mul_ps(inv, _mm256_loadu_ps(x + k)), _mm256_loadu_ps(w.data() + k));
                    put12(d + int64_t(k) * 12 + i, v);
                }
            }
        });
    };

    // Mixing half.
    norm_into_packed(L.norm1);
    const int32_t S = L.in_proj.rows;
    table(L.in_proj, packed.data(), T3, products.data(), S, nullptr, false);
    if (!L.attention) {
        const int32_t K = conv_len;
        par_each(blocks, [&](int32_t b) {
            float* d = packed.data() + int64_t(b) * E * 12;
            for (int32_t i = 0; i < 12; ++i) {
                const int64_t t = int64_t(b) * 12 + i;
                if (t >= T3) {
                    for (int32_t k = 0; k < E; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                    continue;
                }
                const float* C = products.data() + t * S + E;
                for (int32_t k = 0; k < E; k += 8) {
                    __m256 x = _mm256_setzero_ps();
                    for (int32_t m = 0; m < K; ++m) {
                        const int64_t l = t - K + 1 + m;
                        if (l < 0) continue;
                        const float* row = products.data() + l * S;
                        const __m256 bx = _mm256_mul_ps(_mm256_loadu_ps(row + k), _mm256_loadu_ps(row + 2 * E + k));
                        x = _mm256_fmadd_ps(bx, _mm256_loadu_ps(L.conv_taps.data() + int64_t(m) * E + k), x);
                    }
                    put12(d + int64_t(k) * 12 + i, _mm256_mul_ps(x, _mm256_loadu_ps(C + k)));
                }
            }
        });
    } else {
        const int32_t H = n_heads, KV = kv_heads, D = head_dim;
        par_each(T3, [&](int32_t t) {
            float* row = products.data() + int64_t(t) * S;
            const float* cs = rope.data() + int64_t(t) * D;
            for (int32_t h = 0; h < H; ++h) norm_rotate(row + int64_t(h) * D, L.q_norm.data(), cs, D, eps);
            for (int32_t g = 0; g < KV; ++g) norm_rotate(row + int64_t(H + g) * D, L.k_norm.data(), cs, D, eps);
        });
        const int32_t HD = H * D;
        const int32_t per_kv = H / KV;
        const float scale = 1.0f / std::sqrt(float(D));
        par_each(blocks, [&](int32_t b) {
            AttentionScratch& scratch = vek_per_thread<AttentionScratch>();
            std::vector<float>& scores = scratch.scores;
            std::vector<float>& acc = scratch.acc;
            float* d = packed.data() + int64_t(b) * HD * 12;
            for (int32_t i = 0; i < 12; ++i) {
                const int64_t t = int64_t(b) * 12 + i;
                if (t >= T3) {
                    for (int32_t k = 0; k < HD; ++k) d[int64_t(k) * 12 + i] = 0.0f;
                    continue;
                }
                const int64_t start = std::max<int64_t>(0, t - window + 1);
                const int64_t count = t - start + 1;
                if (int64_t(scores.size()) < count) scores.resize(size_t(count));
                if (int32_t(acc.size()) < D) acc.resize(size_t(D));
                for (int32_t h = 0; h < H; ++h) {
                    const int32_t g = h / per_kv;
                    const float* q = products.data() + t * S + int64_t(h) * D;
                    float mx = -INFINITY;
                    for (int64_t j = 0; j < count; ++j) {
                        const float* k = products.data() + (start + j) * S + int64_t(H + g) * D;
                        scores[j] = dot(q, k, D) * scale;
                        mx = std::max(mx, scores[j]);
                    }
                    float sum = 0.0f;
                    std::fill(acc.begin(), acc.begin() + D, 0.0f);
                    for (int64_t j = 0; j < count; ++j) {
                        const float e = vek_ears_exp(scores[j] - mx);
                        sum += e;
                        const float* v = products.data() + (start + j) * S + int64_t(H + KV + g) * D;
                        const __m256 ve = _mm256_set1_ps(e);
                        for (int32_t c = 0; c < D; c += 8)
                            _mm256_storeu_ps(acc.data() + c, _mm256_fmadd_ps(ve, _mm256_loadu_ps(v + c),
                                                                             _mm256_loadu_ps(acc.data() + c)));
                    }
                    const __m256 vs = _mm256_set1_ps(sum);
                    for (int32_t c = 0; c < D; c += 8)
                        put12(d + (int64_t(h) * D + c) * 12 + i, _mm256_div_ps(_mm256_loadu_ps(acc.data() + c), vs));
                }
            }
        });
    }
    table(L.out_proj, packed.data(), T3, hidden.data(), E, nullptr, true);

    // Feed-forward half.
    norm_into_packed(L.norm2);
    table_glu(L.gate_up, packed.data(), T3, products.data());
    pack(products.data(), T3, n_ff, n_ff, packed.data());
    table(L.down, packed.data(), T3, hidden.data(), E, nullptr, true);
}
