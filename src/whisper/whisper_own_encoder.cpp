// The encoder, shortened to the piece: 2R spectrogram frames from `offset` through the convolution stem
// into R rows, the layers (layer norms written straight into 12-row blocks, queries, keys and values as
// three planes, self-attention over every row of the window, the feed-forward in blocks), the final
// norm, and one product of every decoder layer's cross keys and values into the half cross memory.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/kit.h"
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
    std::vector<float> lines(members * SS), scores(members * size_t(whisper_own::rows_per_item) * size_t(R16));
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
        float* e = scores.data() + size_t(w) * size_t(whisper_own::rows_per_item) * size_t(R16);
        const size_t D = size_t(d), keys = size_t(R16);
        const int32_t groups = (R + whisper_own::rows_per_item - 1) / whisper_own::rows_per_item;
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
                const int32_t h = item / groups, r0 = (item % groups) * whisper_own::rows_per_item;
                whisper_own::attend_item(qt + (size_t(h) * size_t(R12) + size_t(r0)) * D, kt + size_t(h) * D * keys,
                            vt + size_t(h) * size_t(R) * D, R, R16, d, std::min(whisper_own::rows_per_item, R - r0), e,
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
