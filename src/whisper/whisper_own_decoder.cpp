// The text decoder: a few new tokens at the memory position through every layer (self-attention over the
// float memory of earlier positions, cross-attention over the encoder's half cross memory, the
// feed-forward), then the word scores of the last token. Also the helpers the decoding side shares:
// the layer norm, one head's attention over half keys and values, and the softmax's exponential.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/kit.h"
#include "runtime/team.h"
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

// Row `row` of an 8-bit row-group table as floats.
void table_row(const vek_q8g& t, int32_t row, float* out) {
    const size_t g = size_t(row / 8), r = size_t(row % 8);
    for (int32_t b = 0; b < t.blocks; ++b) {
        const float d = vek_h2f(t.scales[(g * size_t(t.blocks) + size_t(b)) * 8 + r]);
        const int8_t* q = t.quants + (g * size_t(t.cols) + size_t(b) * 32) * 8 + r;
        for (int32_t j = 0; j < 32; ++j) out[b * 32 + j] = float(q[j * 8]) * d;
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

namespace {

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

}  // namespace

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

}  // namespace whisper_own

namespace {

// One head of self-attention at position p: the query against the memory's keys of positions 0 ... p
// (rows `stride` apart, already offset to the head), softmax, the weighted values into out (d values).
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
    whisper_own::weigh_rows(e, V, p + 1, stride, d, out);
    for (int32_t i = 0; i < d; i += 8)
        _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(out + i), _mm256_set1_ps(float(Z))));
}

}  // namespace

void vek_whisper::decode(const int32_t* tokens, int32_t T, std::vector<float>& logits) {
    if (scripted_decode) {
        logits.assign(size_t(n_vocab), 0.0f);
        scripted_decode(tokens, T, logits);
        n_past += T;
        return;
    }
    if (T == 1) {
        step(tokens[0], logits);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const int32_t S = n_audio_state, H = n_audio_head, d = S / H, N = n_text_ctx, R = std::max(1, audio_rows);
    const size_t SS = size_t(S);
    std::vector<float> x(size_t(T) * SS), normed(size_t(T) * SS), qkv(size_t(T) * 3 * SS), att(size_t(T) * SS),
        cq(size_t(T) * SS), hidden(size_t(T) * 4 * SS);
    for (int32_t t = 0; t < T; ++t) {
        float* row = x.data() + size_t(t) * SS;
        table_row(token_table, tokens[t], row);
        const float* pos = dec_pos.data() + size_t(n_past + t) * SS;
        for (int32_t s = 0; s < S; ++s) row[s] += pos[s];
    }
    const int32_t members = std::max(team->members(), team->active());
    std::vector<std::vector<float>> scores(size_t(members), std::vector<float>(size_t(std::max(N, R)) + 8));
    const size_t pack = std::max(pack_floats(S, T, false), pack_floats(4 * S, T, false));
    if (scratch.size() < pack) scratch.resize(pack);
    logits.resize(size_t(n_vocab));
    std::vector<float> h(SS);
    std::vector<int16_t> hq16(2 * SS);
    std::vector<float> hs(SS / 32);
    const whisper_own::row16 hq{hq16.data(), hq16.data() + SS, hs.data()};
    const int32_t G = token_table.padded_rows / 8, runs = (G + 63) / 64;
    // The whole pass is one job whose steps wait for the step before to be finished, not for every
    // member: per layer the three norms, the key and value rows, the two attentions (a (token, head) per
    // claim) and six products of two steps each (packing, then the groups); then the last row's norm and
    // the word scores in runs of 64 groups.
    dec_claims.reset(size_t(18 * n_audio_layer + 2));
    double attend = 0.0;
    std::chrono::steady_clock::time_point t_logits;
    team->run([&](int32_t w) {
        vek_phase_walk walk(*team, dec_claims, "vek-whisper");
        auto rows = [&](auto&& body) { walk.items(T, 1, [] {}, [&](int32_t t, int32_t) { body(t); }); };
        auto norm_all = [&](const std::vector<float>& wt, const std::vector<float>& b) {
            rows([&](int32_t t) {
                whisper_own::layernorm(x.data() + size_t(t) * SS, wt.data(), b.data(), normed.data() + size_t(t) * SS, S);
            });
        };
        float* e = scores[size_t(w)].data();
        for (int32_t L = 0; L < n_audio_layer; ++L) {
            const dec_layer& l = dec[size_t(L)];
            norm_all(l.attn_ln_w, l.attn_ln_b);
            mm_opt store;
            store.scale = l.qkv_scale.data();
            mm_phases(w, walk, l.qkv, normed.data(), T, qkv.data(), l.qkv_b.data(), store);
            float* K = self_k.data() + size_t(L) * size_t(N) * SS;
            float* V = self_v.data() + size_t(L) * size_t(N) * SS;
            rows([&](int32_t t) {
                const float* row = qkv.data() + size_t(t) * 3 * SS;
                std::copy(row + S, row + 2 * S, K + size_t(n_past + t) * SS);
                std::copy(row + 2 * S, row + 3 * S, V + size_t(n_past + t) * SS);
            });
            auto t_att = std::chrono::steady_clock::now();
            walk.items(T * H, 1, [] {}, [&](int32_t item, int32_t) {
                const int32_t t = item / H, h = item % H;
                self_head(qkv.data() + size_t(t) * 3 * SS + size_t(h * d), K + size_t(h * d), V + size_t(h * d),
                          n_past + t, SS, d, e, att.data() + size_t(t) * SS + size_t(h * d));
            });
            if (w == 0) attend += whisper_own::ms_since(t_att);
            mm_opt add;
            add.mode = 1;
            mm_phases(w, walk, l.out, att.data(), T, x.data(), l.out_b.data(), add);
            norm_all(l.cross_ln_w, l.cross_ln_b);
            mm_phases(w, walk, l.cross_q, normed.data(), T, cq.data(), l.cross_q_b.data(), mm_opt{});
            t_att = std::chrono::steady_clock::now();
            const uint16_t* CK = cross_kv.data() + size_t(2 * L) * size_t(R) * SS;
            const uint16_t* CV = cross_kv.data() + size_t(2 * L + 1) * size_t(R) * SS;
            walk.items(T * H, 1, [] {}, [&](int32_t item, int32_t) {
                const int32_t t = item / H, h = item % H;
                whisper_own::attend_h(cq.data() + size_t(t) * SS + size_t(h * d), CK + size_t(h * d),
                                      CV + size_t(h * d), R, S, d, key_scale, e,
                                      att.data() + size_t(t) * SS + size_t(h * d));
            });
            if (w == 0) attend += whisper_own::ms_since(t_att);
            mm_phases(w, walk, l.cross_out, att.data(), T, x.data(), l.cross_out_b.data(), add);
            norm_all(l.mlp_ln_w, l.mlp_ln_b);
            mm_opt gelu;
            gelu.mode = 2;
            mm_phases(w, walk, l.mlp0, normed.data(), T, hidden.data(), l.mlp0_b.data(), gelu);
            mm_phases(w, walk, l.mlp2, hidden.data(), T, x.data(), l.mlp2_b.data(), add);
        }
        walk.items(1, 1, [] {}, [&](int32_t, int32_t) {
            t_logits = std::chrono::steady_clock::now();
            whisper_own::layernorm(x.data() + size_t(T - 1) * SS, dec_ln_w.data(), dec_ln_b.data(), h.data(), S);
            hq.cut(h.data(), S);
        });
        walk.items(runs, 1, [] {}, [&](int32_t run, int32_t) {
            const int32_t g0 = 64 * run, g1 = std::min(G, g0 + 64);
            whisper_own::row_groups(token_table, hq, g0, g1, logits.data() + 8 * size_t(g0), nullptr, nullptr, 0);
        });
    });
    logits_ms += whisper_own::ms_since(t_logits);
    n_past += T;
    dec_attend_ms += attend;
    decode_ms += whisper_own::ms_since(start);
    ++decodes;
}

// One token through every layer as a single team job whose phases hand out their work in items
// (vek_claims): the heads of an attention one at a time, a product's row groups a few at a time. A
// member that claims a head computes the head's query, key and value columns itself and attends with
// them at once, and the same for the cross queries and cross-attention, so no wait separates a product
// from its attention. A member computes the phase's input (a layer norm, a split row) for itself when
// it has claimed its first item of the phase. Between phases a member waits for the items of the phase
// before to be finished, not for the other members: one the machine keeps from running holds nobody up
// unless it holds an item, and a member held up by its memory reads takes fewer. Each value comes from
// the same kernel and order whichever member takes it and whatever the member count.
void vek_whisper::step(int32_t token, std::vector<float>& logits) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t S = n_audio_state, H = n_audio_head, d = S / H, N = n_text_ctx, R = std::max(1, audio_rows);
    const size_t SS = size_t(S), E = (size_t(std::max(N, R)) + 15) / 8 * 8;
    const int32_t members = std::max(team->members(), team->active());
    const size_t shared = 6 * SS, per = SS + size_t(d) + E + 4 * SS / 32;
    if (step_work.size() < shared + size_t(members) * per) step_work.resize(shared + size_t(members) * per);
    if (step_cut.size() < size_t(members) * 8 * SS) step_cut.resize(size_t(members) * 8 * SS);
    float* x = step_work.data();
    float* att = x + SS;
    float* hidden = att + SS;
    table_row(token_table, token, x);
    const float* pos = dec_pos.data() + size_t(n_past) * SS;
    for (int32_t s = 0; s < S; ++s) x[s] += pos[s];
    logits.resize(size_t(n_vocab));
    const int32_t hg = d / 8;  // groups of one head
    step_claims.reset(6 * size_t(n_audio_layer) + 1);  // six phases a layer, then the word scores
    double attend = 0.0;
    std::chrono::steady_clock::time_point t_logits;
    team->run([&](int32_t w) {
        const int32_t A = std::max(1, team->run_members());
        float* normed = step_work.data() + shared + size_t(w) * per;
        float* q = normed + SS;
        float* e = q + d;
        // This member's split input row (each member splits the rows it reads itself).
        int16_t* cut = step_cut.data() + size_t(w) * 8 * SS;
        const whisper_own::row16 in{cut, cut + 4 * SS, e + E};
        // Claims `step` items at a time of a phase of `total` once the phase before is finished, computing
        // the input first.
        vek_phase_walk walk(*team, step_claims, "vek-whisper");
        auto items = [&](int32_t total, int32_t step, auto&& input, auto&& item) { walk.items(total, step, input, item); };
        auto share = [&](const vek_q8g& t, auto&& input, float* out, const float* bias, int32_t mode) {
            // About four claims a member: each claim is a run of the table that streams from its start,
            // and a run of a few kilobytes spends much of its time getting its stream going (sixteen
            // claims a member made the step a tenth slower on AMD).
            const int32_t G = t.padded_rows / 8;
            items(G, std::max(2, G / (4 * A)), input, [&](int32_t g0, int32_t g1) {
                whisper_own::row_groups(t, in, g0, g1, out + 8 * size_t(g0), bias, nullptr, mode);
            });
        };
        auto norm = [&](const std::vector<float>& wt, const std::vector<float>& b) {
            return [&] {
                whisper_own::layernorm(x, wt.data(), b.data(), normed, S);
                in.cut(normed, S);
            };
        };
        auto split = [&](const float* row, int32_t n) { return [&, row, n] { in.cut(row, n); }; };
        for (int32_t L = 0; L < n_audio_layer; ++L) {
            const dec_layer& l = dec[size_t(L)];
            float* K = self_k.data() + (size_t(L) * size_t(N) + size_t(n_past)) * SS;
            float* V = self_v.data() + (size_t(L) * size_t(N) + size_t(n_past)) * SS;
            items(H, 1, norm(l.attn_ln_w, l.attn_ln_b), [&](int32_t h, int32_t) {
                const int32_t g = h * hg;
                const size_t at = size_t(h * d);
                const float *b = l.qkv_b.data(), *sc = l.qkv_scale.data();
                whisper_own::row_groups(l.qkv, in, g, g + hg, q, b, sc, 0);
                whisper_own::row_groups(l.qkv, in, S / 8 + g, S / 8 + g + hg, K + at, b, sc, 0);
                whisper_own::row_groups(l.qkv, in, 2 * S / 8 + g, 2 * S / 8 + g + hg, V + at, b, sc, 0);
                const auto t0 = std::chrono::steady_clock::now();
                self_head(q, K - size_t(n_past) * SS + at, V - size_t(n_past) * SS + at, n_past, SS, d, e, att + at);
                if (w == 0) attend += whisper_own::ms_since(t0);
            });
            share(l.out, split(att, S), x, l.out_b.data(), 1);
            const uint16_t* CK = cross_kv.data() + size_t(2 * L) * size_t(R) * SS;
            const uint16_t* CV = cross_kv.data() + size_t(2 * L + 1) * size_t(R) * SS;
            items(H, 1, norm(l.cross_ln_w, l.cross_ln_b), [&](int32_t h, int32_t) {
                const size_t at = size_t(h * d);
                whisper_own::row_groups(l.cross_q, in, h * hg, (h + 1) * hg, q, l.cross_q_b.data(), nullptr, 0);
                const auto t0 = std::chrono::steady_clock::now();
                whisper_own::attend_h(q, CK + at, CV + at, R, S, d, key_scale, e, att + at);
                if (w == 0) attend += whisper_own::ms_since(t0);
            });
            share(l.cross_out, split(att, S), x, l.cross_out_b.data(), 1);
            share(l.mlp0, norm(l.mlp_ln_w, l.mlp_ln_b), hidden, l.mlp0_b.data(), 2);
            share(l.mlp2, split(hidden, 4 * S), x, l.mlp2_b.data(), 1);
        }
        if (w == 0) t_logits = std::chrono::steady_clock::now();
        share(token_table, norm(dec_ln_w, dec_ln_b), logits.data(), nullptr, 0);
    });
    logits_ms += whisper_own::ms_since(t_logits);
    n_past += 1;
    dec_attend_ms += attend;
    decode_ms += whisper_own::ms_since(start);
    ++decodes;
}
