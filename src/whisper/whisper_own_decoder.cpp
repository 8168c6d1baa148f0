// The text decoder: a few new tokens at the memory position through every layer (self-attention over the
// float memory of earlier positions, cross-attention over the encoder's half cross memory, the
// feed-forward), then the word scores of the last token.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "runtime/kit.h"
#include "runtime/team.h"
#include "whisper/whisper_own.h"

namespace {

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
    const int32_t members = std::max(team->members(), team->active());
    const size_t TS = size_t(T) * SS, E = size_t(std::max(N, R)) + 8;
    // The rows live in areas kept between passes, cleared as fresh vectors would be: the residual stream
    // x, the norms' rows, the queries, keys and values, the attention output, the cross queries, the
    // feed-forward's rows, each member's scores, and the last row's norm with its split's scales.
    decode_work.assign(11 * TS + size_t(members) * E + SS + SS / 32, 0.0f);
    decode_cut.assign(2 * SS, 0);
    float* const x = decode_work.data();
    float* const normed = x + TS;
    float* const qkv = normed + TS;
    float* const att = qkv + 3 * TS;
    float* const cq = att + TS;
    float* const hidden = cq + TS;
    float* const scores = hidden + 4 * TS;
    float* const h = scores + size_t(members) * E;
    float* const hs = h + SS;
    for (int32_t t = 0; t < T; ++t) {
        float* row = x + size_t(t) * SS;
        table_row(token_table, tokens[t], row);
        const float* pos = dec_pos.data() + size_t(n_past + t) * SS;
        for (int32_t s = 0; s < S; ++s) row[s] += pos[s];
    }
    const size_t pack = std::max(pack_floats(S, T, false), pack_floats(4 * S, T, false));
    if (scratch.size() < pack) scratch.resize(pack);
    logits.resize(size_t(n_vocab));
    const whisper_own::row16 hq{decode_cut.data(), decode_cut.data() + SS, hs};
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
                whisper_own::layernorm(x + size_t(t) * SS, wt.data(), b.data(), normed + size_t(t) * SS, S);
            });
        };
        float* e = scores + size_t(w) * E;
        for (int32_t L = 0; L < n_audio_layer; ++L) {
            const dec_layer& l = dec[size_t(L)];
            norm_all(l.attn_ln_w, l.attn_ln_b);
            mm_opt store;
            store.scale = l.qkv_scale.data();
            mm_phases(w, walk, l.qkv, normed, T, qkv, l.qkv_b.data(), store);
            float* K = self_k.data() + size_t(L) * size_t(N) * SS;
            float* V = self_v.data() + size_t(L) * size_t(N) * SS;
            rows([&](int32_t t) {
                const float* row = qkv + size_t(t) * 3 * SS;
                std::copy(row + S, row + 2 * S, K + size_t(n_past + t) * SS);
                std::copy(row + 2 * S, row + 3 * S, V + size_t(n_past + t) * SS);
            });
            auto t_att = std::chrono::steady_clock::now();
            walk.items(T * H, 1, [] {}, [&](int32_t item, int32_t) {
                const int32_t t = item / H, h = item % H;
                whisper_own::self_head(qkv + size_t(t) * 3 * SS + size_t(h * d), K + size_t(h * d), V + size_t(h * d),
                          n_past + t, SS, d, e, att + size_t(t) * SS + size_t(h * d));
            });
            if (w == 0) attend += whisper_own::ms_since(t_att);
            mm_opt add;
            add.mode = 1;
            mm_phases(w, walk, l.out, att, T, x, l.out_b.data(), add);
            norm_all(l.cross_ln_w, l.cross_ln_b);
            mm_phases(w, walk, l.cross_q, normed, T, cq, l.cross_q_b.data(), mm_opt{});
            t_att = std::chrono::steady_clock::now();
            const uint16_t* CK = cross_kv.data() + size_t(2 * L) * size_t(R) * SS;
            const uint16_t* CV = cross_kv.data() + size_t(2 * L + 1) * size_t(R) * SS;
            walk.items(T * H, 1, [] {}, [&](int32_t item, int32_t) {
                const int32_t t = item / H, h = item % H;
                whisper_own::attend_h(cq + size_t(t) * SS + size_t(h * d), CK + size_t(h * d),
                                      CV + size_t(h * d), R, S, d, key_scale, e,
                                      att + size_t(t) * SS + size_t(h * d));
            });
            if (w == 0) attend += whisper_own::ms_since(t_att);
            mm_phases(w, walk, l.cross_out, att, T, x, l.cross_out_b.data(), add);
            norm_all(l.mlp_ln_w, l.mlp_ln_b);
            mm_opt gelu;
            gelu.mode = 2;
            mm_phases(w, walk, l.mlp0, normed, T, hidden, l.mlp0_b.data(), gelu);
            mm_phases(w, walk, l.mlp2, hidden, T, x, l.mlp2_b.data(), add);
        }
        walk.items(1, 1, [] {}, [&](int32_t, int32_t) {
            t_logits = std::chrono::steady_clock::now();
            whisper_own::layernorm(x + size_t(T - 1) * SS, dec_ln_w.data(), dec_ln_b.data(), h, S);
            hq.cut(h, S);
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
            // and a run of a few kilobytes spends much of its time getting its stream going.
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
                whisper_own::self_head(q, K - size_t(n_past) * SS + at, V - size_t(n_past) * SS + at, n_past, SS, d, e, att + at);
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
