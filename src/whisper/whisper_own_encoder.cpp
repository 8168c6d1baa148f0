// The encoder, shortened to the piece: 2R spectrogram frames from `offset` through the convolution stem
// into R rows, the layers (layer norms written straight into 12-row blocks, queries, keys and values as
// three planes, self-attention over every row of the window, the feed-forward in blocks), the final
// norm, and one product of every decoder layer's cross keys and values into the half cross memory.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/kit.h"
#include "runtime/team.h"
#include "whisper/whisper_own.h"

namespace {

// Query rows per self-attention item: two tiles of six rows.
constexpr int32_t rows_per_item = 12;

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

// One self-attention item: `rows` query rows (q: rows_per_item rows of d scaled values, zeros past
// rows) of one head against its n keys (kt: blocks of 16 keys, zero past n, each d rows of 16) and
// values (v: blocks of 16 columns, and one of 8 when d is an odd number of eights, each n rows; the
// block at column c starts at n x c). Per row: the scores, m = their largest, e_t = e^(score - m) in
// single precision (vek_exp_float8: under 1e-7 relative), sum = the e_t summed in double (sixteen
// running sums, added in a fixed order), inv = 1 / sum as a float, and out = inv x the e-weighted
// values (rows `stride` apart). e is scratch of rows_per_item rows of `keys` floats.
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

}  // namespace

bool vek_whisper::encode(int32_t offset) {
    if (scripted_encode) {
        if (!scripted_encode(offset)) return false;
        encoded_at = offset;
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const int32_t R = std::max(1, audio_rows), S = n_audio_state, M = n_mels, H = n_audio_head, d = S / H;
    const int32_t R12 = (R + 11) / 12 * 12, R16 = (R + 15) / 16 * 16;
    const size_t SS = size_t(S);
    // The working rows, in one area kept between encodes (fresh memory costs a page fault per page): the
    // residual stream x, the layer norm's and the feed-forward's rows in 12-row blocks,
    // the query, key and value planes, the attention output, and the stem's first input. The stem's
    // other two inputs use `hidden` and `qkv`, and the attention's gathered queries, keys and values
    // use `hidden`: both are done before the feed-forward writes it.
    const size_t sizes[] = {size_t(R) * SS,     size_t(R12) * SS, size_t(R12) * 4 * SS,
                            size_t(3 * R) * SS, size_t(R) * SS,   size_t(2 * R) * size_t(3 * M)};
    size_t total = 0;
    for (size_t n : sizes) total += n;
    if (enc_work.size() < total) enc_work.resize(total);
    float* const x = enc_work.data();
    float* const normed = x + sizes[0];
    float* const hidden = normed + sizes[1];
    float* const qkv = hidden + sizes[2];
    float* const att = qkv + sizes[3];
    float* const in1 = att + sizes[4];
    float* const c1 = hidden;                 // 2R rows of S, stem only
    float* const in2 = qkv;                   // R rows of 3S, stem only
    float* const qt = hidden;                 // per head R12 rows of d, attention only
    float* const kt = qt + size_t(R12) * SS;  // per head R16 / 16 blocks of d x 16
    float* const vt = kt + size_t(R16) * SS;  // per head R rows of d in column blocks
    const float scale = 1.0f / std::sqrt(float(d));
    // Every row is written before it is read, except the padding rows of the layer norm's last block,
    // which the products read with the block (their outputs are dropped): they are cleared, so that rows
    // an earlier, longer encode left there never enter a product.
    for (int32_t r = R; r < R12; ++r)
        for (size_t k = 0; k < SS; ++k) normed[size_t(R12 - 12) * SS + 12 * k + size_t(r % 12)] = 0.0f;
    // Room made before the job: the packed blocks of the stem's and the attention outputs' products, the
    // members' own lines (a layer norm's row) and scores, and the cross memory.
    size_t pack = std::max(pack_floats(conv1.cols, 2 * R, true), pack_floats(conv2.cols, R, true));
    for (const enc_layer& l : enc) pack = std::max(pack, pack_floats(l.out.cols, R, false));
    if (scratch.size() < pack) scratch.resize(pack);
    const size_t members = size_t(std::max(team->members(), team->active()));
    std::vector<float> lines(members * SS), scores(members * size_t(rows_per_item) * size_t(R16));
    cross_kv.resize(size_t(n_audio_layer) * 2 * size_t(R) * SS);  // every value is written below
    // The whole encoder is one job: its steps hand out their items by claims, and a member goes on to a
    // step once the step before is finished, whoever finished it, so a member the machine keeps from
    // running holds the others up only while it holds an item. Eight steps a layer (nine where a
    // product packs its input), seven for the stem, the final norm and the cross memory.
    enc_claims.reset(size_t(9 + 9 * n_audio_layer));
    team->run([&](int32_t w) {
        vek_phase_walk walk(*team, enc_claims, "vek-whisper");
        auto since = [](std::chrono::steady_clock::time_point t) { return whisper_own::ms_since(t); };
        // Rows in claims of four.
        auto rows = [&](int32_t count, auto&& body) {
            walk.items(count, 4, [] {}, [&](int32_t t0, int32_t t1) {
                for (int32_t t = t0; t < t1; ++t) body(t);
            });
        };
        // Stem input 1: three taps of every band around each frame; the window's own edges are zero.
        rows(2 * R, [&](int32_t t) {
            for (int32_t b = 0; b < M; ++b)
                for (int32_t q = 0; q < 3; ++q) {
                    const int32_t at = t + q - 1;
                    float v = 0.0f;
                    if (at >= 0 && at < 2 * R) {
                        const int64_t f = int64_t(offset) + at;
                        v = f < mel_frames ? mel[size_t(b) * size_t(mel_frames) + size_t(f)]
                            : f < mel_len  ? mel_pad
                                           : 0.0f;
                    }
                    in1[size_t(t) * size_t(3 * M) + size_t(3 * b + q)] = v;
                }
        });
        mmf_phases(walk, conv1, in1, 2 * R, c1, conv1_b.data(), 2);
        // Stem input 2: stride 2, padding 1.
        rows(R, [&](int32_t t) {
            for (int32_t q = 0; q < 3; ++q) {
                const int32_t src = 2 * t - 1 + q;
                for (int32_t s = 0; s < S; ++s)
                    in2[size_t(t) * 3 * SS + size_t(3 * s + q)] =
                        src >= 0 && src < 2 * R ? c1[size_t(src) * SS + size_t(s)] : 0.0f;
            }
        });
        mmf_phases(walk, conv2, in2, R, x, conv2_b.data(), 2);
        rows(R, [&](int32_t t) {
            for (int32_t s = 0; s < S; ++s) x[size_t(t) * SS + size_t(s)] += enc_pos[size_t(t) * SS + size_t(s)];
        });
        if (w == 0) stem_ms += since(start);

        // Layer norm of every row of x into normed's 12-row blocks (through the member's own line).
        float* line = lines.data() + size_t(w) * SS;
        auto norm_rows = [&](const std::vector<float>& w8, const std::vector<float>& b8) {
            rows(R, [&](int32_t t) {
                whisper_own::layernorm(x + size_t(t) * SS, w8.data(), b8.data(), line, S);
                float* dest = normed + size_t(t / 12) * 12 * SS + size_t(t % 12);
                for (int32_t s = 0; s < S; ++s) dest[size_t(s) * 12] = line[size_t(s)];
            });
        };
        float* e = scores.data() + size_t(w) * size_t(rows_per_item) * size_t(R16);
        const size_t D = size_t(d), keys = size_t(R16);
        const int32_t groups = (R + rows_per_item - 1) / rows_per_item;
        for (const enc_layer& l : enc) {
            norm_rows(l.attn_ln_w, l.attn_ln_b);
            mm_opt planes;
            planes.plane = S;
            planes.in_blocked = true;
            mm_phases(w, walk, l.qkv, normed, R, qkv, l.qkv_b.data(), planes);
            // Self-attention: each head's queries scaled, keys transposed and values gathered (a head per
            // claim), then (head, 12 query rows) items.
            const auto t_att = std::chrono::steady_clock::now();
            const float* Q = qkv;  // the query plane, then the key and value planes
            const float* Kp = qkv + size_t(R) * SS;
            const float* V = qkv + 2 * size_t(R) * SS;
            walk.items(H, 1, [] {}, [&](int32_t h, int32_t) {
                float* qh = qt + size_t(h) * size_t(R12) * D;
                float* kh = kt + size_t(h) * D * keys;
                float* vh = vt + size_t(h) * size_t(R) * D;
                for (size_t t = 0; t < size_t(std::max(R12, R16)); ++t) {  // rows and keys past R: zeros
                    const size_t at = t * SS + size_t(h) * D;
                    const bool real = t < size_t(R);
                    for (size_t s = 0; s < D; ++s) {
                        if (t < size_t(R12)) qh[t * D + s] = real ? Q[at + s] * scale : 0.0f;
                        if (t < size_t(R16)) kh[(t / 16 * D + s) * 16 + t % 16] = real ? Kp[at + s] : 0.0f;
                    }
                    if (!real) continue;
                    for (size_t c = 0; c < D; c += 16) {
                        const size_t width = std::min<size_t>(16, D - c);
                        std::copy_n(V + at + c, width, vh + size_t(R) * c + t * width);
                    }
                }
            });
            walk.items(H * groups, 1, [] {}, [&](int32_t item, int32_t) {
                const int32_t h = item / groups, r0 = (item % groups) * rows_per_item;
                attend_item(qt + (size_t(h) * size_t(R12) + size_t(r0)) * D, kt + size_t(h) * D * keys,
                            vt + size_t(h) * size_t(R) * D, R, R16, d, std::min(rows_per_item, R - r0), e,
                            att + size_t(r0) * SS + size_t(h) * D, SS);
            });
            if (w == 0) attend_ms += since(t_att);
            mm_opt add;
            add.mode = 1;
            mm_phases(w, walk, l.out, att, R, x, l.out_b.data(), add);
            norm_rows(l.mlp_ln_w, l.mlp_ln_b);
            mm_opt up;
            up.mode = 2;
            up.in_blocked = true;
            up.out_blocked = true;
            mm_phases(w, walk, l.mlp0, normed, R, hidden, l.mlp0_b.data(), up);
            mm_opt down;
            down.mode = 1;
            down.in_blocked = true;
            mm_phases(w, walk, l.mlp2, hidden, R, x, l.mlp2_b.data(), down);
        }
        norm_rows(ln_post_w, ln_post_b);
        const auto t_cross = std::chrono::steady_clock::now();
        mm_opt cross;
        cross.scale = cross_scale.data();
        cross.plane = S;
        cross.out16 = cross_kv.data();
        cross.in_blocked = true;
        mm_phases(w, walk, cross_table, normed, R, nullptr, cross_bias.data(), cross);
        if (w == 0) cross_ms += since(t_cross);
    });
    encoded_at = offset;
    ++encodes;
    encode_ms += whisper_own::ms_since(start);
    return true;
}
