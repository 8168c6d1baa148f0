// The encoder, shortened to the piece: 2R spectrogram frames from `offset` through the convolution stem
// into R rows, the layers (layer norms written straight into 12-row blocks, queries, keys and values as
// three planes, self-attention over every row of the window, the feed-forward in blocks), the final
// norm, and one product of every decoder layer's cross keys and values into the half cross memory.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/team.h"
#include "whisper/whisper_own.h"

bool vek_whisper::encode(int32_t offset) {
    if (scripted_encode) {
        if (!scripted_encode(offset)) return false;
        encoded_at = offset;
        return true;
    }
    const auto start = std::chrono::steady_clock::now();
    const int32_t R = std::max(1, audio_rows), S = n_audio_state, M = n_mels, H = n_audio_head, d = S / H;
    const int32_t R12 = (R + 11) / 12 * 12, R8 = (R + 7) / 8 * 8;
    const size_t SS = size_t(S);
    std::vector<float> in1(size_t(2 * R) * size_t(3 * M), 0.0f), c1(size_t(2 * R) * SS, 0.0f);
    std::vector<float> in2(size_t(R) * 3 * SS, 0.0f), x(size_t(R) * SS, 0.0f);
    std::vector<float> normed(size_t(R12) * SS, 0.0f), hidden(size_t(R12) * 4 * SS, 0.0f);
    std::vector<float> qkv(size_t(3 * R) * SS, 0.0f), att(size_t(R) * SS, 0.0f),
        kt(size_t(H) * size_t(d) * size_t(R8), 0.0f);
    const float scale = 1.0f / std::sqrt(float(d));
    auto run = [&](auto&& job) { team->run([&](int32_t w) { job(w, std::max(1, team->run_active)); }); };

    // Stem input 1: three taps of every band around each frame; the window's own edges are zero.
    run([&](int32_t w, int32_t k) {
        for (int32_t t = w; t < 2 * R; t += k)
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
    mmf(conv1, in1.data(), 2 * R, c1.data(), conv1_b.data(), 2);
    // Stem input 2: stride 2, padding 1.
    run([&](int32_t w, int32_t k) {
        for (int32_t t = w; t < R; t += k)
            for (int32_t q = 0; q < 3; ++q) {
                const int32_t src = 2 * t - 1 + q;
                for (int32_t s = 0; s < S; ++s)
                    in2[size_t(t) * 3 * SS + size_t(3 * s + q)] =
                        src >= 0 && src < 2 * R ? c1[size_t(src) * SS + size_t(s)] : 0.0f;
            }
    });
    mmf(conv2, in2.data(), R, x.data(), conv2_b.data(), 2);
    run([&](int32_t w, int32_t k) {
        for (int32_t t = w; t < R; t += k)
            for (int32_t s = 0; s < S; ++s) x[size_t(t) * SS + size_t(s)] += enc_pos[size_t(t) * SS + size_t(s)];
    });
    stem_ms += whisper_own::ms_since(start);

    // Layer norm of every row of x into normed's 12-row blocks.
    auto norm_rows = [&](const std::vector<float>& w8, const std::vector<float>& b8) {
        run([&](int32_t w, int32_t k) {
            std::vector<float> out(SS);
            for (int32_t t = w; t < R; t += k) {
                whisper_own::layernorm(x.data() + size_t(t) * SS, w8.data(), b8.data(), out.data(), S);
                float* dest = normed.data() + size_t(t / 12) * 12 * SS + size_t(t % 12);
                for (int32_t s = 0; s < S; ++s) dest[size_t(s) * 12] = out[size_t(s)];
            }
        });
    };

    for (const enc_layer& l : enc) {
        norm_rows(l.attn_ln_w, l.attn_ln_b);
        mm_opt planes;
        planes.plane = S;
        planes.in_blocked = true;
        mm(l.qkv, normed.data(), R, qkv.data(), l.qkv_b.data(), planes);
        // Self-attention: keys transposed per head, then (head, 4 query rows) items.
        const auto t_att = std::chrono::steady_clock::now();
        const float* Q = qkv.data();
        const float* Kp = qkv.data() + size_t(R) * SS;
        const float* V = qkv.data() + 2 * size_t(R) * SS;
        const int32_t groups = (R + 3) / 4;
        team->run([&](int32_t w) {
            const int32_t k = std::max(1, team->run_active);
            for (int32_t h = w; h < H; h += k)
                for (int32_t s = 0; s < d; ++s) {
                    float* dest = kt.data() + (size_t(h) * size_t(d) + size_t(s)) * size_t(R8);
                    for (int32_t t = 0; t < R; ++t) dest[t] = Kp[size_t(t) * SS + size_t(h * d + s)];
                }
            team->sync();
            std::vector<float> q(size_t(4) * size_t(d)), score(size_t(4) * size_t(R8));
            for (int32_t item = w; item < H * groups; item += k) {
                const int32_t h = item / groups, r0 = (item % groups) * 4;
                for (int32_t j = 0; j < 4; ++j)
                    for (int32_t s = 0; s < d; ++s)
                        q[size_t(j * d + s)] = r0 + j < R ? Q[size_t(r0 + j) * SS + size_t(h * d + s)] * scale : 0.0f;
                const float* kh = kt.data() + size_t(h) * size_t(d) * size_t(R8);
                for (int32_t t = 0; t < R8; t += 8) {
                    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
                    for (int32_t s = 0; s < d; ++s) {
                        const __m256 kv = _mm256_loadu_ps(kh + size_t(s) * size_t(R8) + size_t(t));
                        a0 = _mm256_fmadd_ps(_mm256_set1_ps(q[size_t(s)]), kv, a0);
                        a1 = _mm256_fmadd_ps(_mm256_set1_ps(q[size_t(d + s)]), kv, a1);
                        a2 = _mm256_fmadd_ps(_mm256_set1_ps(q[size_t(2 * d + s)]), kv, a2);
                        a3 = _mm256_fmadd_ps(_mm256_set1_ps(q[size_t(3 * d + s)]), kv, a3);
                    }
                    _mm256_storeu_ps(score.data() + t, a0);
                    _mm256_storeu_ps(score.data() + R8 + t, a1);
                    _mm256_storeu_ps(score.data() + 2 * R8 + t, a2);
                    _mm256_storeu_ps(score.data() + 3 * R8 + t, a3);
                }
                for (int32_t j = 0; j < 4 && r0 + j < R; ++j) {
                    float* e = score.data() + size_t(j) * size_t(R8);
                    float m = e[0];
                    for (int32_t t = 1; t < R; ++t) m = std::max(m, e[t]);
                    vek_exp_sub(e, R, m);
                    double sum = 0.0;
                    for (int32_t t = 0; t < R; ++t) sum += double(e[t]);
                    const float inv = float(1.0 / sum);
                    float* dest = att.data() + size_t(r0 + j) * SS + size_t(h * d);
                    whisper_own::weigh_rows(e, V + size_t(h * d), R, SS, d, dest);
                    for (int32_t s = 0; s < d; s += 8)
                        _mm256_storeu_ps(dest + s, _mm256_mul_ps(_mm256_loadu_ps(dest + s), _mm256_set1_ps(inv)));
                }
            }
        });
        attend_ms += whisper_own::ms_since(t_att);
        mm_opt add;
        add.mode = 1;
        mm(l.out, att.data(), R, x.data(), l.out_b.data(), add);
        norm_rows(l.mlp_ln_w, l.mlp_ln_b);
        mm_opt up;
        up.mode = 2;
        up.in_blocked = true;
        up.out_blocked = true;
        mm(l.mlp0, normed.data(), R, hidden.data(), l.mlp0_b.data(), up);
        mm_opt down;
        down.mode = 1;
        down.in_blocked = true;
        mm(l.mlp2, hidden.data(), R, x.data(), l.mlp2_b.data(), down);
    }
    norm_rows(ln_post_w, ln_post_b);
    const auto t_cross = std::chrono::steady_clock::now();
    cross_kv.assign(size_t(n_audio_layer) * 2 * size_t(R) * SS, 0);
    mm_opt cross;
    cross.scale = cross_scale.data();
    cross.plane = S;
    cross.out16 = cross_kv.data();
    cross.in_blocked = true;
    mm(cross_table, normed.data(), R, nullptr, cross_bias.data(), cross);
    cross_ms += whisper_own::ms_since(t_cross);
    encoded_at = offset;
    ++encodes;
    encode_ms += whisper_own::ms_since(start);
    return true;
}
